// SPDX-License-Identifier: Apache-2.0
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "ovt_cli_test_util.h"
#include "ovt_runner.h"

namespace ovt::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::StartsWith;

TEST(OvtDecode, DecodesTheWorkedExamples) {
  Ovt ovt;
  const OvtRun run = ovt({"decode", "2909D711C564000 01A2B3C4D5EFF38001003E801020A",
                          "FE FF 00 00 00 00 01 FF FF FF FF FF FF 80 00 7F FF 00 00 AB CD EF 99"});
  EXPECT_EQ(run.status, 1) << "an odd group of digits is not a byte";
  const OvtRun good = ovt({"decode", "2909D711C56400001A2B3C4D5EFF38001003E801020A",
                           "FE FF 00 00 00 00 01 FF FF FF FF FF FF 80 00 7F FF 00 00 AB CD EF 99"});
  EXPECT_EQ(good.status, 0) << good.err;
  EXPECT_EQ(good.err, "");
  EXPECT_THAT(good.outLines(),
              ElementsAre(R"({"temperature":"23.45","humidity":"45.67","txPower":197,"battery":100,"emergency":0,)"
                          R"("uniqueId":"00-1A-2B-3C-4D-5E","xAccel":"-200","yAccel":"16","zAccel":"1000","tbd":"01020A"})",
                          R"({"temperature":"-0.02","humidity":"","txPower":0,"battery":0,"emergency":1,)"
                          R"("uniqueId":"FF-FF-FF-FF-FF-FF","xAccel":"-32768","yAccel":"32767","zAccel":"0","tbd":"ABCDEF"})"));
}

TEST(OvtDecode, PrintsThePayloadsThatWereFineThenFails) {
  Ovt ovt;
  const OvtRun run = ovt({"decode", "nothex", "2909D711C56400001A2B3C4D5EFF38001003E801020A", "2909D7"});
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.outLines().size(), 1u);
  EXPECT_THAT(run.errLines(), ElementsAre(R"(ovt decode: payload 1: not hexadecimal bytes: "nothex")",
                                          "ovt decode: payload 3: 3 bytes, a sensor payload has 22"));
}

TEST(OvtUsage, RefusesABadCommandLineWithOneLineAndStatusTwo) {
  struct Case {
    std::vector<std::string> args;
    std::string says;
  };
  const std::string capture = "replay:" + shippedCapture("sensors.jsonl").string();
  const std::vector<Case> cases = {
      {{}, "A subcommand is required"},
      {{"fly"}, "fly"},
      {{"decode"}, "HEX is required"},
      {{"scan", "--bogus"}, "--bogus"},
      {{"scan", "--mode", "radar"}, "--mode"},
      {{"scan", "--group", "3"}, "--group"},
      {{"scan", "--exit-time", "0"}, "--exit-time"},
      {{"scan", "--exit-time", "-1"},
       R"(--exit-time: expected a number greater than 0 and at most 1000000000, got "-1")"},
      {{"scan", "--exit-time", "nan"}, "--exit-time: expected a number"},
      {{"scan", "--exit-time", "1e300"}, "--exit-time: expected a number"},
      {{"scan", "--format", "xml"}, "--format"},
      {{"scan", "--source", "wifi"}, "--source: expected bluez, simulate[:N], replay:FILE or mqtt://HOST[:PORT][/FLEET]"},
      {{"scan", "--source", "simulate:0"}, "simulate:N needs N from 1"},
      {{"scan", "--source", "simulate:many"}, "simulate:N needs N from 1"},
      {{"scan", "--fast"}, "--fast goes with --source simulate, replay:FILE or mqtt://"},
      {{"scan", "--source", "mqtt://127.0.0.1:1/f", "--speed", "2"}, "--speed goes with --source simulate or replay:FILE"},
      {{"scan", "--source", capture, "--gateways", "3"}, "--gateways goes with --source mqtt:// and --fast"},
      {{"scan", "--source", "mqtt://127.0.0.1:1/f", "--fast", "--gateways", "0"}, "--gateways"},
      {{"scan", "--source", capture, "--seed", "1"}, "--seed goes with --source simulate"},
      {{"scan", "--source", capture, "--interval", "10"}, "--interval goes with --source simulate"},
      {{"scan", "--source", "simulate", "--interval", "0"}, "--interval"},
      {{"scan", "--source", capture, "--speed", "0"}, "--speed"},
      {{"scan", "--source", capture, "--speed", "nan"}, R"(--speed: expected a number from 0.001 to 1000000, got "nan")"},
      {{"scan", "--source", capture, "--speed", "1e-300"}, "--speed: expected a number from 0.001 to 1000000"},
      {{"scan", "--source", capture, "--speed", "1e300"}, "--speed: expected a number from 0.001 to 1000000"},
      {{"scan", "--source", capture, "--speed", "inf"}, "--speed: expected a number from 0.001 to 1000000"},
      {{"scan", "--source", capture, "--duration", "1e10"},
       R"(--duration: expected a number greater than 0 and at most 1000000000, got "1e10")"},
      {{"scan", "--source", capture, "--fast", "--duration", "1e300"}, "--duration: expected a number"},
      {{"scan", "--source", capture, "--duration", "nan"}, "--duration: expected a number"},
      {{"record", "--out", "x", "--source", capture, "--duration", "inf"}, "--duration: expected a number"},
      {{"scan", "--source", capture, "--speed", "2", "--fast"}, "excludes"},
      {{"scan", "--source", "simulate", "--fast"}, "needs --duration"},
      {{"scan", "--source", capture, "--mode", "ibeacon"}, "--mode ibeacon needs --uuid"},
      {{"scan", "--source", capture, "--uuid", "not-a-uuid"}, "--uuid: not a UUID"},
      {{"scan", "--source", "mqtt://robot:secret@127.0.0.1"}, "no credentials in the broker's address"},
      {{"scan", "--source", "mqtt://127.0.0.1", "--start-time", "5"}, "--start-time goes with"},
      {{"gateway"}, "--mqtt is required"},
      {{"gateway", "--mqtt", "tcp://127.0.0.1"}, "--mqtt: expected mqtt://HOST[:PORT][/FLEET]"},
      {{"gateway", "--mqtt", "mqtt://127.0.0.1:99999"}, "not a port"},
      {{"gateway", "--mqtt", "mqtt://127.0.0.1", "--ca-file", "ca.crt"}, "--ca-file goes with an mqtts:// broker"},
      {{"gateway", "--mqtt", "mqtt://127.0.0.1", "--source", "wifi"}, "--source: expected"},
      {{"record"}, "--out is required"},
      {{"log"}, "A subcommand is required"},
      {{"log", "export", "--to", "x"}, "--to"},
      {{"tag", "set", "k"}, "--hex or --file is required"},
      {{"tag", "set", "k", "--hex", "0"}, "--hex: not hexadecimal bytes"},
      {{"tag", "set", "k", "--hex", "00", "--file", "f"}, "excludes"},
      {{"tag", "get"}, "KEY is required"},
  };
  Ovt ovt;
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    const OvtRun run = ovt(c.args);
    EXPECT_EQ(run.status, 2);
    EXPECT_EQ(run.out, "");
    ASSERT_EQ(run.errLines().size(), 1u) << run.err;
    EXPECT_THAT(run.err, StartsWith("ovt"));
    EXPECT_THAT(run.err, HasSubstr(c.says));
    EXPECT_THAT(run.err, HasSubstr("--help)"));
  }
}

TEST(OvtUsage, EveryCommandHasHelp) {
  Ovt ovt;
  for (const std::vector<std::string>& args :
       std::vector<std::vector<std::string>>{{"--help"}, {"decode", "--help"}, {"scan", "--help"}, {"record", "--help"},
                                             {"log", "--help"}, {"log", "export", "--help"}, {"tag", "--help"},
                                             {"tag", "set", "--help"}}) {
    SCOPED_TRACE(::testing::PrintToString(args));
    const OvtRun run = ovt(args);
    EXPECT_EQ(run.status, 0);
    EXPECT_THAT(run.out, HasSubstr("Usage:"));
    EXPECT_EQ(run.err, "");
  }
}

TEST(OvtUsage, VersionNamesTheReleaseAndTheRevisionBuilt) {
  Ovt ovt;
  const OvtRun run = ovt.bare({"--version"});
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.err, "");
  // "ovt 0.1.0 (63133d6e0c1a)", or "(unknown)" from a tree that is no git checkout.
  EXPECT_THAT(run.outLines(), ElementsAre(MatchesRegex(R"(ovt [0-9]+\.[0-9]+\.[0-9]+ \([0-9a-z.-]+\))")));
}

TEST(OvtUsage, UuidTakesTheUndashedFormCapturesShow) {
  Ovt ovt;
  auto ranged = [&ovt](const std::string& uuid) {
    const OvtRun run = ovt({"scan", "--source", "simulate", "--seed", "3", "--mode", "ibeacon", "--uuid", uuid, "--fast",
                            "--duration", "5", "--format", "jsonl"});
    EXPECT_EQ(run.status, 0) << run.err;
    return scanDigest(run.json());
  };
  const auto dashed = ranged("7B3E5C2A-9D41-4F0B-8A6E-1C2D3E4F5A6B");
  EXPECT_FALSE(dashed.empty());
  EXPECT_EQ(ranged("7b3e5c2a9d414f0b8a6e1c2d3e4f5a6b"), dashed);
}

TEST(OvtUsage, ScanWithoutBluetoothSuggestsTheSimulator) {
  Ovt ovt;
  // No system bus here, so no Bluetooth.
  const OvtRun run =
      ovt.bare({"--home", ovt.home().string(), "scan"}, {{"DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/bus"}});
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.err, "ovt scan: no Bluetooth adapter here; try --source simulate\n");
}

TEST(OvtUsage, HomeComesFromTheEnvironmentWithoutTheOption) {
  Ovt ovt;
  EXPECT_EQ(ovt({"tag", "set", "k", "--hex", "01"}).status, 0);
  const OvtRun run = ovt.bare({"tag", "get", "k"}, {{"OVT_HOME", ovt.home().string()}});
  EXPECT_EQ(run.out, "01\n");
}

}  // namespace
}  // namespace ovt::testing
