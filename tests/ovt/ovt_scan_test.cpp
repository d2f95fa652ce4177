// SPDX-License-Identifier: Apache-2.0
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <chrono>
#include <fstream>
#include <set>

#include "ovt_cli_test_util.h"
#include "ovt_runner.h"

namespace ovt::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using nlohmann::json;

// Runs ovt scan over shipped captures and simulated sensors and checks its exit status, its error
// text and the lines it prints. Each test builds a command line, gets an OvtRun back and walks its
// parsed JSON lines or its printed table. JSON lines carry an event name and a time t in seconds
// of the scan; a record's status is 1 while the beacon is present and 2 once it is lost. Runs with
// --fast go by virtual time, which lets the tests hold times to close limits.
const std::vector<std::string> kRecordFields = {
    "beaconType", "beaconId", "uuid", "major", "minor", "rssi", "txPower", "emergency", "battery", "temperature",
    "humidity", "uniqueId", "tbd", "status", "statusUpdatedDate", "xAccel", "yAccel", "zAccel"};

// Ends each line with a newline, the last one too, so the result compares with a whole golden
// text. An empty list gives an empty string.
std::string joined(const std::vector<std::string>& lines) {
  std::string text;
  for (const auto& line : lines) text += line + "\n";
  return text;
}

// Takes an ordered_json because that type keeps keys in the order they were parsed. A plain json
// sorts them by name, and the printed order could no longer be checked.
std::vector<std::string> fieldNames(const nlohmann::ordered_json& record) {
  std::vector<std::string> names;
  for (const auto& [key, value] : record.items()) names.push_back(key);
  return names;
}

// Seconds since 1970 of an ISO 8601 date "2026-01-01T00:00:05.250+00:00".
double isoSeconds(const std::string& text) {
  // The text is cut at fixed positions: the first 19 characters go to strptime, and the next four,
  // such as ".250", are added as the fraction. For 2026-01-01T00:00:05.250 that is 1767225600 + 5
  // + 0.25 = 1767225605.25. The offset at the end is not read and timegm takes the fields as UTC,
  // so the result holds for +00:00 dates only.
  std::tm tm{};
  strptime(text.substr(0, 19).c_str(), "%Y-%m-%dT%H:%M:%S", &tm);
  return static_cast<double>(timegm(&tm)) + std::stod(text.substr(19, 4));
}

// The sensors capture shipped with the examples.
const std::string kSensors = "replay:" + shippedCapture("sensors.jsonl").string();

// GoogleTest builds a new fixture for each test, so no test sees the Ovt object of another.
class ScanSensors : public ::testing::Test {
 protected:
  // The checks are EXPECT because ASSERT returns without a value, which does not compile in a
  // function that returns one. After a failed check the caller still gets the run and goes on with
  // it.
  OvtRun scanRun(const std::vector<std::string>& extra) {
    std::vector<std::string> args{"scan", "--source", kSensors, "--format", "jsonl"};
    args.insert(args.end(), extra.begin(), extra.end());
    OvtRun run = ovt(args);
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.err, "");
    return run;
  }
  std::vector<json> scan(const std::vector<std::string>& extra) { return scanRun(extra).json(); }

  Ovt ovt;
};

TEST_F(ScanSensors, VirtualTimeReplayGivesTheExpectedCallbacks) {
  const OvtRun run = scanRun({"--fast"});
  const auto lines = run.json();
  EXPECT_EQ(joined(scanDigest(lines)), golden("sensors_fast.txt"));
  // The byte list of the first advertisement, then its new record with its fields in order.
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines[0], json::parse(R"({"t": 0.029, "event": "bytes", "bytes": ["7A","08","0B","12","C5","60","00","A7",
      "BB","18","19","F4","57","FF","FB","FF","FA","03","ED","4A","21","D8"]})"));
  // The line is parsed a second time from its text, since the objects in lines have already lost
  // the printed order of their keys.
  EXPECT_EQ(fieldNames(nlohmann::ordered_json::parse(run.outLines()[1])["record"]), kRecordFields);
  json first = lines[1]["record"];
  // The date is taken out of the exact comparison; its shape and its agreement with t are checked
  // in the loop below.
  first.erase("statusUpdatedDate");
  EXPECT_EQ(first, json::parse(R"({"beaconType": 1, "beaconId": "A7-BB-18-19-F4-57", "uuid": "A003", "major": 0,
      "minor": 0, "rssi": -55, "txPower": 197, "emergency": 0, "battery": 96, "temperature": "21.70",
      "humidity": "46.19", "uniqueId": "A7-BB-18-19-F4-57", "tbd": "4A21D8", "status": 1, "xAccel": "-5",
      "yAccel": "-6", "zAccel": "1005"})"));

  // Date minus t gives the moment the scan's clock started. The first reading sets it and each
  // later one must give the same value: a reading at t 5.250 dated 5.250 s after the start gives
  // the start itself. The tolerance of 0.0015 s leaves room for dates cut to whole milliseconds.
  std::optional<double> start;
  for (const auto& line : lines) {
    if (!line.contains("record")) continue;
    const json& record = line["record"];
    EXPECT_EQ(record.size(), kRecordFields.size());
    // An ASSERT, because isoSeconds relies on these fixed positions.
    ASSERT_TRUE(hasShape(record["statusUpdatedDate"].get<std::string>(), "####-##-##T##:##:##.###+00:00")) << record;
    EXPECT_EQ(record["beaconType"], 1);
    EXPECT_EQ(record["beaconId"], record["uniqueId"]);
    // A reading is dated with the time it was heard, on the scan's clock.
    if (line["event"] == "beacon" && record["status"] == 1) {
      const double at = isoSeconds(record["statusUpdatedDate"]) - line["t"].get<double>();
      if (!start) start = at;
      EXPECT_NEAR(at, *start, 0.0015) << line;
    }
  }
}

TEST_F(ScanSensors, ASilentSensorIsLostAfterTheExitTimeAndReturns) {
  // Two exit times show that the moment of loss follows the option: a sensor last heard at 20 s
  // must be lost at 25 s with the first and at 28 s with the second.
  for (const double exitTime : {5.0, 8.0}) {
    SCOPED_TRACE(exitTime);
    const auto lines = scan({"--fast", "--exit-time", fmt::format("{}", exitTime)});
    double lastHeard = -1;
    std::optional<double> lostAt;
    std::optional<double> returnedAt;
    for (const auto& line : lines) {
      if (!line.contains("record") || line["record"]["uuid"] != "A001") continue;
      const double t = line["t"];
      const int status = line["record"]["status"];
      // Only the first loss counts, as the end of the scan can report the sensor lost again. From
      // here on lastHeard stays frozen, and the next record with status 1 is the return.
      if (status == 2 && !lostAt) lostAt = t;
      if (status == 1 && lostAt && !returnedAt) returnedAt = t;
      if (status == 1 && !lostAt) lastHeard = t;
    }
    ASSERT_TRUE(lostAt);
    EXPECT_NEAR(*lostAt - lastHeard, exitTime, 0.001);
    ASSERT_TRUE(returnedAt);
    EXPECT_GE(*returnedAt, 35);
  }
}

TEST_F(ScanSensors, AnEmergencyIsReportedWithEveryReadingThatCarriesIt) {
  const auto lines = scan({"--fast"});
  std::size_t emergencies = 0;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (lines[i]["event"] != "emergency") continue;
    ++emergencies;
    EXPECT_EQ(lines[i]["record"]["uuid"], "A000");
    EXPECT_GE(lines[i]["record"]["emergency"], 1);
    EXPECT_GE(lines[i]["t"], 10);
    EXPECT_LT(lines[i]["t"], 16);
    // The record is reported right after, at the same time.
    ASSERT_LT(i + 1, lines.size());
    EXPECT_EQ(lines[i + 1]["event"], "beacon");
    EXPECT_EQ(lines[i + 1]["t"], lines[i]["t"]);
  }
  // Without a minimum the test would pass on a run that reported no emergency at all.
  EXPECT_GE(emergencies, 5u);
}

TEST_F(ScanSensors, RealTimeAtFiftyTimesGivesWhatVirtualTimeGives) {
  const auto fast = scan({"--fast"});
  // At this speed 35 s of the capture take 0.7 s of real time, so real timers are exercised
  // without a long wait.
  const auto timed = scan({"--speed", "50"});
  // The order across sensors may shift by a few milliseconds; each sensor's own story may not.
  for (const char* uuid : {"A000", "A001", "A002", "A003"}) {
    SCOPED_TRACE(uuid);
    EXPECT_EQ(recordHistory(timed, uuid), recordHistory(fast, uuid));
  }
  // The total also covers lines without a record, which cannot be assigned to a sensor by uuid.
  EXPECT_EQ(timed.size(), fast.size());
}

TEST_F(ScanSensors, DurationStopsTheScanAndReportsPresentSensorsLost) {
  const auto lines = scan({"--fast", "--duration", "5"});
  ASSERT_FALSE(lines.empty());
  std::set<std::string> lostAtTheEnd;
  for (const auto& line : lines) {
    EXPECT_LE(line["t"].get<double>(), 5.0);
    if (line.contains("record") && line["record"]["status"] == 2) {
      // No loss may come earlier, so each status 2 here stems from the stop itself and carries
      // exactly the time of the duration.
      EXPECT_EQ(line["t"], 5.0);
      lostAtTheEnd.insert(line["record"]["uuid"]);
    }
  }
  EXPECT_EQ(lostAtTheEnd, (std::set<std::string>{"A000", "A001", "A002", "A003"}));
}

TEST_F(ScanSensors, AServiceUuidFilterKeepsOneSensor) {
  std::set<std::string> heard;
  // The filter is given in lower case while records print the uuid in upper case, so the match
  // must ignore case.
  for (const auto& line : scan({"--fast", "--uuid", "a002"})) {
    if (line.contains("record")) heard.insert(line["record"]["uuid"]);
  }
  EXPECT_EQ(heard, (std::set<std::string>{"A002"}));
}

TEST(ScanSimulated, AnInterruptStopsTheScanAsStopLeScanDoes) {
  Ovt ovt;
  // Real time: the fleet would go on for ever.
  const OvtRun run = ovt.interruptedAfterFirstLine({"scan", "--source", "simulate:3", "--format", "jsonl"});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.err, "");
  const auto lines = run.json();
  ASSERT_FALSE(lines.empty());
  // The stop reports every sensor it heard as lost, last.
  std::set<std::string> heard;
  for (const auto& line : lines) {
    if (line.contains("record")) heard.insert(line["record"]["uuid"]);
  }
  std::set<std::string> lostLast;
  // Walks back from the last line and ends at the first one that is not a loss, so a loss followed
  // by other output is not collected. The contains test must come first: reading a missing key of
  // a const json is undefined.
  for (auto line = lines.rbegin(); line != lines.rend() && line->contains("record") && (*line)["record"]["status"] == 2;
       ++line) {
    lostLast.insert((*line)["record"]["uuid"]);
  }
  EXPECT_FALSE(heard.empty());
  EXPECT_EQ(lostLast, heard);
}

TEST(ScanSimulated, ASimulationStartsAtTheWallClocksNowNotItsWholeSecond) {
  // At --speed 1 a dashboard shows "heard 0 s ago" only if the scan's clock is the wall's.
  const double launched = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  Ovt ovt;
  const OvtRun run = ovt({"scan", "--source", "simulate:2", "--fast", "--duration", "2", "--format", "jsonl"});
  ASSERT_EQ(run.status, 0) << run.err;
  std::size_t dated = 0;
  for (const auto& line : run.json()) {
    if (!line.contains("record") || line["record"]["status"] != 1) continue;
    const double start = isoSeconds(line["record"]["statusUpdatedDate"]) - line["t"].get<double>();
    EXPECT_GE(start, launched - 0.002) << line;  // dates are in whole milliseconds
    ++dated;
  }
  EXPECT_GT(dated, 0u);
}

TEST(ScanTable, OffATerminalTheTableIsPrintedOnceAsTheScanStood) {
  Ovt ovt;
  const OvtRun run = ovt({"scan", "--source", kSensors, "--fast", "--duration", "30", "--format", "table"});
  EXPECT_EQ(run.status, 0) << run.err;
  const auto lines = run.outLines();
  // Six lines are the summary, the column headings and one row for each of the four sensors.
  ASSERT_EQ(lines.size(), 6u) << run.out;
  EXPECT_THAT(lines[0], ::testing::HasSubstr("30.0 s · 4 known, 3 present"));
  EXPECT_THAT(lines[1], ::testing::StartsWith("KEY "));
  // A001 fell silent at 20 s and is lost; the others are present, as before the stop.
  for (std::size_t i = 2; i < lines.size(); ++i) {
    const bool silent = lines[i].starts_with("A001");
    EXPECT_THAT(lines[i], ::testing::HasSubstr(silent ? " lost " : " present ")) << lines[i];
  }
  // An escape byte would mean terminal control sequences in output that goes to no terminal.
  EXPECT_EQ(run.out.find('\x1b'), std::string::npos);
}

TEST(ScanIBeacons, RangesTheBeaconsOfACaptureAndLosesThemOutsideTheRegion) {
  Ovt ovt;
  const std::string uuid = "7B3E5C2A-9D41-4F0B-8A6E-1C2D3E4F5A6B";
  const OvtRun run = ovt({"scan", "--mode", "ibeacon", "--uuid", uuid, "--group", "2", "--major", "1", "--minor", "1",
                          "--source", "replay:" + shippedCapture("ibeacons.jsonl").string(), "--fast", "--format",
                          "jsonl"});
  ASSERT_EQ(run.status, 0) << run.err;
  const auto lines = run.json();
  // Beacon events are grouped by minor because uuid and major are the same for all of them. Each
  // history keeps the order of the output.
  std::map<int, std::vector<std::pair<double, int>>> statuses;  // by minor: (t, status)
  std::size_t ranged = 0;
  for (const auto& line : lines) {
    if (line["event"] == "ranged") {
      ++ranged;
      EXPECT_LE(line["records"].size(), 3u);
      continue;
    }
    ASSERT_EQ(line["event"], "beacon") << line;
    const json& record = line["record"];
    EXPECT_EQ(record["beaconType"], 2);
    EXPECT_EQ(record["beaconId"], "iBeacon");
    EXPECT_EQ(record["uuid"], uuid);
    EXPECT_EQ(record["major"], 1);
    // Values an iBeacon does not supply must be present as null, whereas txPower is reported as
    // the number 0.
    for (const char* none : {"temperature", "humidity", "uniqueId", "tbd", "xAccel", "yAccel", "zAccel"}) {
      EXPECT_TRUE(record[none].is_null()) << none;
    }
    EXPECT_EQ(record["txPower"], 0);
    statuses[record["minor"]].emplace_back(line["t"], record["status"]);
  }
  EXPECT_GT(ranged, 30u);
  ASSERT_EQ(statuses.size(), 3u);
  for (const auto& [minor, history] : statuses) {
    SCOPED_TRACE(minor);
    // Found, out of the region some 30 s after the beacons fell silent at 20 s, back after 60 s, stopped.
    ASSERT_EQ(history.size(), 4u);
    EXPECT_EQ(history[0].second, 1);
    EXPECT_LT(history[0].first, 2);
    EXPECT_EQ(history[1].second, 2);
    EXPECT_GT(history[1].first, 45);
    EXPECT_LT(history[1].first, 51);
    EXPECT_EQ(history[2].second, 1);
    EXPECT_GE(history[2].first, 60);
    EXPECT_EQ(history[3].second, 2);
    EXPECT_EQ(history[3].first, lines.back()["t"]);
  }
}

TEST(ScanSimulated, TheSameSeedGivesTheSameRun) {
  Ovt ovt;
  // Compares digests rather than raw lines, since a simulation starts at the wall clock's now and
  // the dates of two runs differ.
  auto run = [&](const char* seed) {
    const OvtRun result =
        ovt({"scan", "--source", "simulate:5", "--seed", seed, "--fast", "--duration", "45", "--format", "jsonl"});
    EXPECT_EQ(result.status, 0) << result.err;
    return scanDigest(result.json());
  };
  const auto first = run("11");
  EXPECT_EQ(run("11"), first);
  // A different seed must change the run; otherwise the equality above would also hold if the seed
  // were ignored.
  EXPECT_NE(run("12"), first);
  // Over the run: an emergency, a sensor lost and back, and one gone for good.
  const std::string digest = joined(first);
  EXPECT_THAT(digest, ::testing::HasSubstr("emergency A000 1 1"));
  EXPECT_THAT(digest, ::testing::HasSubstr("beacon A001 2 0"));
  EXPECT_THAT(digest, ::testing::HasSubstr("beacon A002 2 0"));
}

}  // namespace
}  // namespace ovt::testing
