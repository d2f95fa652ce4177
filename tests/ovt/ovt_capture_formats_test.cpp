// Captures of every format ovt reads, replayed by the binary.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <fstream>

#include "orvelant/platform/Capture.h"
#include "ovt_cli_test_util.h"
#include "ovt_runner.h"
#include "support/btsnoop_file.h"
#include "support/capture_files.h"

namespace ovt::testing {
namespace {

using ::testing::HasSubstr;

// The first `n` advertisements of the shipped sensors capture.
std::vector<CaptureEvent> shippedEvents(std::size_t n) {
  auto source = openCapture(shippedCapture("sensors.jsonl"), {});
  std::vector<CaptureEvent> events;
  CaptureEvent event;
  while (events.size() < n && source->next(event)) events.push_back(event);
  return events;
}

std::string fileText(const std::filesystem::path& path) {
  std::ifstream in(path);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

class OvtCaptureFormat : public ::testing::TestWithParam<CaptureFormat> {
 protected:
  std::vector<std::string> digest(const std::filesystem::path& path) {
    const OvtRun run = ovt({"scan", "--source", "replay:" + path.string(), "--fast", "--format", "jsonl"});
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.err, "");
    return scanDigest(run.json());
  }

  Ovt ovt;
};

TEST_P(OvtCaptureFormat, ReplaysWithTheEventsOfItsBtsnoopEquivalent) {
  const auto events = shippedEvents(40);
  const auto snoop = ovt.home() / "capture.btsnoop";
  writeBtsnoopCapture(events, snoop);
  const auto path = ovt.home() / "capture.bin";
  GetParam().write(events, path);
  const auto expected = digest(snoop);
  EXPECT_GT(expected.size(), 40u);
  EXPECT_EQ(digest(path), expected);
}

INSTANTIATE_TEST_SUITE_P(Formats, OvtCaptureFormat, ::testing::ValuesIn(packetCaptureFormats()),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(OvtCaptureFormats, AFileOfNoKnownFormatFailsWithOneLine) {
  Ovt ovt;
  const auto path = ovt.home() / "readings.csv";
  std::ofstream(path) << "t,type,rssi\n0.5,adv,-60\n";
  const OvtRun run = ovt({"scan", "--source", "replay:" + path.string(), "--fast"});
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.err, fmt::format("ovt scan: {}: not a capture: found text whose first line is not a JSON object "
                                 "(\"t,type,rssi\") (captures are JSON lines, btsnoop, pcap, pcapng or PacketLogger "
                                 "files)\n",
                                 path.string()));
  EXPECT_EQ(run.out, "");
}

// A sensor that sends its payload in its advertisement and its service UUID only in
// its scan response, once a second.
std::vector<CaptureEvent> splitSensor() {
  const auto payload = shippedEvents(1).front().advertisement.manufacturerData;
  std::vector<CaptureEvent> events;
  for (int second = 0; second < 4; ++second) {
    CaptureEvent adv;
    adv.t = second + 0.25;
    adv.advertisement.address = "C0:FF:EE:00:00:01";
    adv.advertisement.manufacturerData = payload;
    adv.advertisement.rssi = -60;
    CaptureEvent rsp = adv;
    rsp.t += 0.001;
    rsp.advertisement.manufacturerData.reset();
    rsp.advertisement.serviceUuids = {"B00B"};
    rsp.advertisement.scanResponse = true;
    events.push_back(adv);
    events.push_back(rsp);
  }
  return events;
}

TEST(OvtScanResponses, ASensorWithItsUuidInItsScanResponseIsAccepted) {
  Ovt ovt;
  const auto snoop = ovt.home() / "split.btsnoop";
  writeBtsnoopCapture(splitSensor(), snoop);
  const OvtRun run = ovt({"scan", "--source", "replay:" + snoop.string(), "--fast", "--format", "jsonl"});
  ASSERT_EQ(run.status, 0) << run.err;
  const auto digest = scanDigest(run.json());
  // Every report after the first carries both: the scan response its advertisement's
  // payload, the advertisement its scan response's UUID.
  EXPECT_EQ(std::count(digest.begin(), digest.end(), "0.251 beacon B00B 1 0"), 1) << ::testing::PrintToString(digest);
  EXPECT_EQ(std::count_if(digest.begin(), digest.end(), [](const auto& line) { return line.find(" bytes ") != std::string::npos; }), 7);
  EXPECT_THAT(digest.back(), HasSubstr("beacon B00B 2 0"));

  // A recording keeps both reports as they came, and replays the same.
  const auto recorded = ovt.home() / "recorded.jsonl";
  ASSERT_EQ(ovt({"record", "--source", "replay:" + snoop.string(), "--fast", "--out", recorded.string()}).status, 0);
  const std::string text = fileText(recorded);
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 8);
  EXPECT_THAT(text, HasSubstr(R"({"t":0.251,"type":"adv","uuids":["B00B"],"rssi":-60,"addr":"C0:FF:EE:00:00:01","scan_rsp":true})"));
  const OvtRun again = ovt({"scan", "--source", "replay:" + recorded.string(), "--fast", "--format", "jsonl"});
  EXPECT_EQ(scanDigest(again.json()), digest);
}

}  // namespace
}  // namespace ovt::testing

namespace ovt::testing {
namespace {

// One iBeacon of the shipped capture, heard once at 0.2 s, in a btsnoop file whose
// last record (no advertisement) comes at `end` seconds.
std::filesystem::path oneBeaconCapture(const Ovt& ovt, double end) {
  auto source = openCapture(shippedCapture("ibeacons.jsonl"), {});
  CaptureEvent beacon;
  source->next(beacon);
  beacon.t = 0.2;
  const auto path = ovt.home() / "beacon.btsnoop";
  BtsnoopFile file(BtsnoopFile::kH4);
  const std::vector<std::uint8_t> commandComplete{0x0E, 0x04, 0x01, 0x0C, 0x20, 0x00};
  file.addEvent(0, commandComplete);
  file.addEvent(beacon.t, leAdvertisingReportEvent(beacon.advertisement));
  file.addEvent(end, commandComplete);
  file.write(path);
  return path;
}

// (t, status) of the beacon's record events.
std::vector<std::pair<double, int>> beaconHistory(const OvtRun& run) {
  std::vector<std::pair<double, int>> history;
  for (const auto& line : run.json()) {
    if (line["event"] == "beacon") history.emplace_back(line["t"], line["record"]["status"]);
  }
  return history;
}

TEST(OvtReplayEnd, RunsToTheLastRecordAndReportsTheRangingInProgress) {
  Ovt ovt;
  const std::string uuid = "7B3E5C2A-9D41-4F0B-8A6E-1C2D3E4F5A6B";
  const std::vector<std::string> scan = {"scan", "--mode", "ibeacon", "--uuid", uuid, "--fast", "--format", "jsonl",
                                         "--source"};
  auto run = [&](double end, std::vector<std::string> extra = {}) {
    auto args = scan;
    args.push_back("replay:" + oneBeaconCapture(ovt, end).string());
    args.insert(args.end(), extra.begin(), extra.end());
    const OvtRun result = ovt(args);
    EXPECT_EQ(result.status, 0) << result.err;
    return beaconHistory(result);
  };

  // The beacon's one sighting falls in the last ranging interval: it is still ranged,
  // once the interval is over, and lost when the scan stops.
  auto history = run(0.2);
  ASSERT_EQ(history.size(), 2u);
  EXPECT_EQ(history[0].second, 1);
  EXPECT_GT(history[0].first, 0.2);
  EXPECT_LE(history[0].first, 1.2);
  EXPECT_EQ(history[1].second, 2);

  // The capture runs on to its last record at 45 s: the region is left 30 s after the
  // beacon was heard, inside the capture, in virtual time exactly where real time puts it.
  history = run(45);
  ASSERT_EQ(history.size(), 2u);
  EXPECT_EQ(history[1].second, 2);
  EXPECT_GE(history[1].first, 30.2);
  EXPECT_LT(history[1].first, 32);

  // --duration still decides.
  history = run(45, {"--duration", "10"});
  ASSERT_EQ(history.size(), 2u);
  EXPECT_NEAR(history[1].first, 10, 1e-3);
}

}  // namespace
}  // namespace ovt::testing
