// SPDX-License-Identifier: Apache-2.0
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>

#include "ovt_cli_test_util.h"
#include "ovt_runner.h"

namespace ovt::testing {
namespace {

using ::testing::ElementsAre;
using nlohmann::json;

std::string contents(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

TEST(OvtLog, ReadsBackWhatAScanLoggedAcrossInvocations) {
  Ovt ovt;
  EXPECT_EQ(ovt({"log", "count"}).out, "0\n");
  const OvtRun scan = ovt({"scan", "--source", "replay:" + shippedCapture("sensors.jsonl").string(), "--fast", "--log",
                           "--format", "jsonl"});
  ASSERT_EQ(scan.status, 0) << scan.err;
  const std::size_t expected = loggedReadings(scan.json());
  ASSERT_GT(expected, 5u);

  const OvtRun count = ovt({"log", "count"});
  EXPECT_EQ(count.status, 0);
  EXPECT_EQ(count.out, std::to_string(expected) + "\n");

  const OvtRun show = ovt({"log", "show"});
  EXPECT_EQ(show.status, 0) << show.err;
  const auto records = show.json();
  ASSERT_EQ(records.size(), expected);
  EXPECT_EQ(records[0]["beaconType"], 1);
  EXPECT_EQ(records[0]["status"], 1);
  // The log keeps the date to the second.
  EXPECT_TRUE(hasShape(records[0]["statusUpdatedDate"].get<std::string>(), "####-##-##T##:##:##.000+00:00"));

  const OvtRun exported = ovt({"log", "export"});
  EXPECT_EQ(exported.status, 0) << exported.err;
  const json rows = json::parse(exported.out);
  ASSERT_EQ(rows.size(), expected);
  EXPECT_TRUE(hasShape(rows[0]["statusUpdatedDate"].get<std::string>(), "##############"));
  // Pretty-printed, as the library writes it.
  EXPECT_NE(exported.out.find("\n  "), std::string::npos);

  const auto file = ovt.home() / "export.json";
  EXPECT_EQ(ovt({"log", "export", "--out", file.string()}).status, 0);
  EXPECT_EQ(contents(file), exported.out);
  const OvtRun full = ovt({"log", "export", "--out", "/dev/full"});
  EXPECT_EQ(full.status, 1);
  EXPECT_EQ(full.err, "ovt log export: cannot write /dev/full\n");

  // Off a terminal it does not ask; it says what it did.
  const OvtRun deleted = ovt({"log", "delete"});
  EXPECT_EQ(deleted.status, 0) << deleted.err;
  EXPECT_EQ(deleted.out, "deleted " + std::to_string(expected) + " rows\n");
  EXPECT_EQ(ovt({"log", "count"}).out, "0\n");
  const OvtRun empty = ovt({"log", "export"});
  EXPECT_EQ(empty.status, 0);
  EXPECT_EQ(empty.out, "");
  EXPECT_EQ(ovt({"log", "show"}).out, "");
}

TEST(OvtLog, ACommandThatReadsAHomeThatIsNotThereFailsAndCreatesNothing) {
  Ovt ovt;
  const auto missing = ovt.home() / "mistyped";
  for (const std::vector<std::string>& command : std::vector<std::vector<std::string>>{
           {"log", "count"}, {"log", "show"}, {"log", "export"}, {"log", "delete", "--yes"},
           {"tag", "get", "k"}, {"tag", "list"}, {"tag", "clear"}}) {
    SCOPED_TRACE(::testing::PrintToString(command));
    std::vector<std::string> args = {"--home", missing.string()};
    args.insert(args.end(), command.begin(), command.end());
    const OvtRun run = ovt.bare(args);
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out, "");
    EXPECT_THAT(run.errLines(), ElementsAre(::testing::HasSubstr("no home at " + missing.string())));
    EXPECT_FALSE(std::filesystem::exists(missing));
  }
  // The library's default home, too, when nothing names one.
  const OvtRun byDefault = ovt.bare({"log", "count"}, {{"OVT_HOME", missing.string()}});
  EXPECT_EQ(byDefault.status, 1);
  EXPECT_FALSE(std::filesystem::exists(missing));
}

TEST(OvtTag, KeepsTagsAcrossInvocations) {
  Ovt ovt;
  const auto data = ovt.home() / "data.bin";
  std::ofstream(data, std::ios::binary) << std::string("\x00\x01\xFE", 3);

  EXPECT_EQ(ovt({"tag", "list"}).out, "");
  EXPECT_EQ(ovt({"tag", "set", "door", "--hex", "0A 0b:FF"}).status, 0);
  EXPECT_EQ(ovt({"tag", "set", "door", "--file", data.string()}).status, 0);
  EXPECT_EQ(ovt({"tag", "set", "Door", "--hex", ""}).status, 0);

  EXPECT_THAT(ovt({"tag", "list"}).outLines(), ElementsAre(R"({"key":"door","data":"0A0BFF"})",
                                                           R"({"key":"door","data":"0001FE"})",
                                                           R"({"key":"Door","data":""})"));
  EXPECT_EQ(ovt({"tag", "get", "door"}).out, "0A0BFF\n");
  EXPECT_EQ(ovt({"tag", "get", "Door"}).out, "\n");
  const auto out = ovt.home() / "out.bin";
  EXPECT_EQ(ovt({"tag", "get", "door", "--out", out.string()}).status, 0);
  EXPECT_EQ(contents(out), "\x0A\x0B\xFF");

  const OvtRun missing = ovt({"tag", "get", "window"});
  EXPECT_EQ(missing.status, 1);
  EXPECT_EQ(missing.out, "");
  EXPECT_EQ(missing.err, "ovt tag get: no tag under the key \"window\"\n");

  // Cleared for good: the next process finds none.
  EXPECT_EQ(ovt({"tag", "clear"}).status, 0);
  EXPECT_EQ(ovt({"tag", "list"}).out, "");
  EXPECT_EQ(ovt({"tag", "get", "door"}).status, 1);
}

}  // namespace
}  // namespace ovt::testing
