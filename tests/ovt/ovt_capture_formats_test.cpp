// Captures of every format ovt reads, replayed by the binary.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <fstream>

#include "orvelant/platform/Capture.h"
#include "ovt_cli_test_util.h"
#include "ovt_runner.h"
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
