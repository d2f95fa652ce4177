// SPDX-License-Identifier: Apache-2.0
// Options from a configuration file, as CLI11 reads it: --config FILE, else
// $XDG_CONFIG_HOME/orvelant/ovt.toml; the command line overrides the file.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>

#include "ovt_cli_test_util.h"
#include "ovt_runner.h"

namespace ovt::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Checks how options from a configuration file reach the ovt binary: that they act like the same
// options on the command line, give way to it, and are refused when unknown or not allowed. Each
// test writes a file into a temporary directory of the fixture, apart from the home of Ovt, and
// passes it with --config or lets the binary find it through XDG_CONFIG_HOME. Most comparisons
// rest on scanSection_, whose fixed seed makes two scans alike.
class OvtConfig : public ::testing::Test {
 protected:
  std::filesystem::path write(const std::string& name, const std::string& text) {
    const auto file = dir_.path() / name;
    // Names may contain directories, as "config/orvelant/ovt.toml" does below.
    std::filesystem::create_directories(file.parent_path());
    std::ofstream(file) << text;
    return file;
  }
  // A scan of two simulated sensors for three seconds of virtual time, as JSON lines.
  const std::string scanSection_ = "[scan]\nsource = \"simulate:2\"\nseed = 7\nduration = 3\nfast = true\nformat = \"jsonl\"\n";
  Ovt ovt_;
  TempDir dir_;
};

TEST_F(OvtConfig, AFileGivesWhatTheSameOptionsOnTheCommandLineGive) {
  // The reference run: its options repeat scanSection_ one by one, so a change there must be made
  // here too.
  const OvtRun fromLine = ovt_({"scan", "--source", "simulate:2", "--seed", "7", "--duration", "3", "--fast", "--format", "jsonl"});
  ASSERT_EQ(fromLine.status, 0) << fromLine.err;
  const auto file = write("ovt.toml", scanSection_);
  // Before the command or after it, as a unit's ExecStart line has it.
  for (const auto& args : std::vector<std::vector<std::string>>{{"--config", file.string(), "scan"},
                                                                 {"scan", "--config", file.string()}}) {
    const OvtRun fromFile = ovt_(args);
    EXPECT_EQ(fromFile.status, 0) << fromFile.err;
    // The digest leaves out dates, which may differ between the two runs.
    EXPECT_EQ(scanDigest(fromFile.json()), scanDigest(fromLine.json()));
  }
}

TEST_F(OvtConfig, TheCommandLineOverridesTheFile) {
  const auto file = write("ovt.toml", scanSection_);
  const OvtRun run = ovt_({"scan", "--config", file.string(), "--format", "table"});
  EXPECT_EQ(run.status, 0) << run.err;
  // The table's heading can only come from --format, as the file asks for jsonl.
  EXPECT_THAT(run.out, HasSubstr("KEY   UNIQUE ID"));
}

TEST_F(OvtConfig, WithoutConfigTheUsersFileIsRead) {
  // "home" stands before the [scan] heading because a TOML key after it would belong to that
  // section. It is needed since bare() passes no --home.
  write("config/orvelant/ovt.toml", "home = \"" + ovt_.home().string() + "\"\n" + scanSection_);
  const OvtRun run = ovt_.bare({"scan"}, {{"XDG_CONFIG_HOME", (dir_.path() / "config").string()}});
  EXPECT_EQ(run.status, 0) << run.err;
  // Output that parses as JSON lines shows that the file was read, as no option asked for that
  // format.
  EXPECT_FALSE(run.json().empty());
}

TEST_F(OvtConfig, AKeyThatNamesNoOptionIsAnErrorNamingIt) {
  struct Case {
    std::string text;
    std::string says;
  };
  const std::vector<Case> cases = {
      {"[scan]\nsorce = \"simulate\"\n", R"(unknown key "scan.sorce")"},
      {"verbos = true\n", R"(unknown key "verbos")"},
      {"[scna]\nsource = \"simulate\"\n", R"(unknown section "[scna]")"},
      {"[serve]\ntoken = \"secret\"\n", "serve.token: This option is not allowed in a configuration file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const auto file = write("bad.toml", c.text);
    // The command is scan in each case, yet the key under [serve] is refused too: sections of
    // other commands are checked as well.
    const OvtRun run = ovt_({"scan", "--config", file.string()});
    EXPECT_EQ(run.status, 2);
    // Refused before any scanning starts, so nothing reaches stdout.
    EXPECT_EQ(run.out, "");
    EXPECT_THAT(run.errLines(), ElementsAre(HasSubstr(file.string() + ": " + c.says)));
  }
}

TEST_F(OvtConfig, AMissingFileNamedOnTheCommandLineIsAnError) {
  const OvtRun run = ovt_({"scan", "--config", (dir_.path() / "nowhere.toml").string()});
  // Status 2, as for other wrong options.
  EXPECT_EQ(run.status, 2);
  EXPECT_THAT(run.err, HasSubstr("nowhere.toml was not readable"));
}

}  // namespace
}  // namespace ovt::testing
