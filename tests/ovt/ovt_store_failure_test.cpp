// SPDX-License-Identifier: Apache-2.0
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <map>

#include "ovt_cli_test_util.h"
#include "ovt_runner.h"

namespace ovt::testing {
namespace {

// Drives ovt commands into stores and files that cannot be opened, read, created or written, and
// checks that each failure is reported with its cause. The tests prepare the obstacle first, with
// a damaged file, a file size limit, an impossible home or read-only permissions, and then run the
// command. Commands that fail outright go through expectFailure, while a scan that loses only some
// of its readings is checked by adding up what was stored and what was not. Where a store can
// still be used, a later command without the obstacle shows what it holds.
void writeFile(const std::filesystem::path& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary);
  out << bytes;
}

// The one line a failed command prints, without -v, and its exit status 1.
void expectFailure(const OvtRun& run, const std::string& cause) {
  EXPECT_EQ(run.status, 1) << run.err;
  // ASSERT leaves only this helper, so the calling test goes on with its next command after a
  // failure.
  ASSERT_EQ(run.errLines().size(), 1u) << run.err;
  EXPECT_NE(run.err.find(cause), std::string::npos) << run.err;
  // Even a scan must print no reading before it fails.
  EXPECT_EQ(run.out, "");
}

TEST(OvtStoreFailure, EveryStoreCommandOnARefusedStoreFailsNamingTheCause) {
  Ovt ovt;
  const auto store = ovt.home() / "ServiceModel.sqlite";
  // The 4096 bytes lack the header that starts a SQLite database, so the file exists but cannot be
  // taken for one.
  writeFile(store, std::string(4096, 'z'));
  const std::string cause = store.string() + " was not opened: it is damaged or not a SQLite database";
  const std::vector<std::vector<std::string>> commands{
      {"log", "count"},        {"log", "show"},  {"log", "export"},
      {"log", "delete"},       {"tag", "get", "k"}, {"tag", "set", "k", "--hex", "01"},
      {"tag", "list"},         {"tag", "clear"},
      {"scan", "--source", "replay:" + shippedCapture("sensors.jsonl").string(), "--fast", "--log", "--format", "jsonl"},
  };
  for (const auto& command : commands) {
    SCOPED_TRACE(command[0] + " " + command[1]);
    expectFailure(ovt(command), cause);
    // The option goes before the command name. With it, log lines may come ahead of the error, so
    // only the last line is searched for the cause.
    std::vector<std::string> verbose{"-v"};
    verbose.insert(verbose.end(), command.begin(), command.end());
    const OvtRun withLog = ovt(verbose);
    EXPECT_EQ(withLog.status, 1);
    ASSERT_FALSE(withLog.errLines().empty());
    EXPECT_NE(withLog.errLines().back().find(cause), std::string::npos) << withLog.err;
  }
  // Read after all nine commands have run twice, including those that delete, clear or set, so
  // none of them may have replaced or repaired the file.
  EXPECT_EQ(std::string(4096, 'z'), [&] {
    std::ifstream in(store, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }()) << "the refused file is left as it was";
}

TEST(OvtStoreFailure, ATagWhoseSaveFailedIsAnError) {
  Ovt ovt;
  // Saved without a limit, so the store exists and holds one tag before the failing save.
  ASSERT_EQ(ovt({"tag", "set", "small", "--hex", "01"}).status, 0);
  const auto big = ovt.home() / "big.bin";
  // The data is 1 MiB, four times the 256 KiB limit of the next command, so the store cannot take
  // it in.
  writeFile(big, std::string(1 << 20, 'x'));
  expectFailure(ovt.withFileSizeLimit(256 * 1024, {"tag", "set", "big", "--file", big.string()}),
                "ovt tag set: the tag was not stored: saving failed: ");
  EXPECT_EQ(ovt({"tag", "list"}).outLines().size(), 1u) << "only the small tag was stored";
}

TEST(OvtStoreFailure, TagDataFromADirectoryIsAClearError) {
  Ovt ovt;
  expectFailure(ovt({"tag", "set", "k", "--file", ovt.home().string()}),
                "ovt tag set: cannot read " + ovt.home().string() + ": Is a directory");
}

TEST(OvtStoreFailure, AScanWhoseSavesFailWarnsAndCountsTheReadingsNotStored) {
  Ovt ovt;
  ASSERT_EQ(ovt({"log", "count"}).out, "0\n");  // the store exists before the limit
  // 128 KiB: the log keeps its first readings, then the WAL cannot grow.
  const OvtRun scan = ovt.withFileSizeLimit(
      128 * 1024, {"scan", "--source", "simulate:50", "--seed", "3", "--fast", "--duration", "60", "--log", "--format",
                   "jsonl"});
  // The scan runs on after the first failed save, but its status still tells that readings are
  // missing.
  EXPECT_EQ(scan.status, 1);
  const auto err = scan.errLines();
  // Two lines whatever the number of failed saves: one warning, then one total at the end.
  ASSERT_EQ(err.size(), 2u) << scan.err;
  EXPECT_NE(err[0].find("ovt scan: warning: the sensor log cannot be saved"), std::string::npos) << err[0];
  unsigned long notStored = 0;
  // A result of 1 means that the text up to the number matched and the number was read.
  ASSERT_EQ(std::sscanf(err[1].c_str(), "ovt scan: %lu readings were not stored in the sensor log: ", &notStored), 1)
      << err[1];

  // Counted by a new command without the limit. Both numbers must be above zero, which shows that
  // the limit struck partway through the log.
  const std::size_t stored = std::stoul(ovt({"log", "count"}).out);
  EXPECT_GT(stored, 0u);
  EXPECT_GT(notStored, 0u);
  // The printed readings are the reference, so with 300 stored and 700 counted as lost the output
  // must hold 1000.
  EXPECT_EQ(stored + notStored, loggedReadings(scan.json())) << "every reading is either stored or counted";
}

TEST(OvtStoreFailure, ADefaultHomeThatCannotBeCreatedFailsTheStoreCommands) {
  Ovt ovt;
  // Not even root can create directories in /proc.
  const std::map<std::string, std::string> env{{"XDG_DATA_HOME", "/proc/self/no-such-place"}};
  // Only the middle of the message, without path or command name, so the same text serves both
  // writing commands below.
  const std::string cause = "was not opened: its directory cannot be created";
  // A command that only reads finds no home there, and creates none.
  expectFailure(ovt.bare({"log", "count"}, env), "ovt log count: no home at /proc/self/no-such-place/orvelant: ");
  expectFailure(ovt.bare({"tag", "set", "k", "--hex", "01"}, env), cause);
  expectFailure(ovt.bare({"scan", "--source", "simulate", "--fast", "--duration", "5", "--log", "--format", "jsonl"}, env),
                cause);
}

TEST(OvtStoreFailure, AScanLoggingToAReadOnlyHomeFailsAtOnce) {
  // Permission bits do not stop root, so the scan would succeed and the test would fail for no
  // reason.
  if (geteuid() == 0) GTEST_SKIP() << "root writes to read-only directories";
  Ovt ovt;
  // Read and execute let the owner list and enter the directory, but no file can be created in it.
  std::filesystem::permissions(ovt.home(), std::filesystem::perms::owner_read | std::filesystem::perms::owner_exec);
  const OvtRun scan = ovt({"scan", "--source", "simulate", "--fast", "--duration", "5", "--log", "--format", "jsonl"});
  // Restored before the result is checked, so the directory does not stay read-only whatever the
  // outcome.
  std::filesystem::permissions(ovt.home(), std::filesystem::perms::owner_all);
  expectFailure(scan, "ovt scan: cannot log the readings: ");
}

}  // namespace
}  // namespace ovt::testing
