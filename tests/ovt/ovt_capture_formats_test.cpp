// SPDX-License-Identifier: Apache-2.0
// Captures of every format ovt reads, replayed by the binary.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <cstdio>
#include <fstream>
#include <memory>
#include <sstream>

#include "orvelant/capture/Capture.h"
#include "ovt_cli_test_util.h"
#include "ovt_runner.h"
#include "support/btsnoop_file.h"
#include "support/capture_files.h"

namespace ovt::testing {
namespace {

using ::testing::HasSubstr;

// Reads the whole file into a string. A file that cannot be opened gives an empty string and no
// error, so callers compare the content.
std::string fileText(const std::filesystem::path& path) {
  std::ifstream in(path);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Each instance of this fixture gets one CaptureFormat, whose write() puts events into a file and
// whose name labels the test. The Ovt member is new for each test, and its home holds the files
// the test makes.
class OvtCaptureFormat : public ::testing::TestWithParam<CaptureFormat> {
 protected:
  // Replays a capture through `ovt scan` and reduces the JSON lines to a digest. Stderr must be
  // empty, so even one record reported as skipped fails the test. The checks are EXPECT because
  // gtest's ASSERT macros cannot be used in a function that returns a value.
  std::vector<std::string> digest(const std::filesystem::path& path) {
    const OvtRun run = ovt({"scan", "--source", "replay:" + path.string(), "--fast", "--format", "jsonl"});
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.err, "");
    return scanDigest(run.json());
  }

  Ovt ovt;
};

// Writes the same 40 events twice, as btsnoop and in the format under test, and expects equal
// digests. The second file is called capture.bin whatever its format, and the command line names
// no format, so ovt has to tell it from the content.
TEST_P(OvtCaptureFormat, ReplaysWithTheEventsOfItsBtsnoopEquivalent) {
  const auto events = shippedEvents(40);
  const auto snoop = ovt.home() / "capture.btsnoop";
  writeBtsnoopCapture(events, snoop);
  const auto path = ovt.home() / "capture.bin";
  GetParam().write(events, path);
  const auto expected = digest(snoop);
  // Two empty digests would also be equal, so this first makes sure that the btsnoop replay
  // reported more lines than there were events.
  EXPECT_GT(expected.size(), 40u);
  EXPECT_EQ(digest(path), expected);
}

// The names become part of the test names, so each format's name has to be unique and made of
// characters gtest accepts there.
INSTANTIATE_TEST_SUITE_P(Formats, OvtCaptureFormat, ::testing::ValuesIn(packetCaptureFormats()),
                         [](const auto& info) { return std::string(info.param.name); });

// Pins the whole message, final newline included, so a second line on stderr would fail the test.
// The quoted text is the first line of the file, and stdout must stay empty.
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
  // The payload is taken from a shipped sensor, so the scan meets real sensor data and only the
  // split over two reports is new.
  const auto payload = shippedEvents(1).front().advertisement.manufacturerData;
  std::vector<CaptureEvent> events;
  for (int second = 0; second < 4; ++second) {
    CaptureEvent adv;
    // The advertisements come at 0.25, 1.25, 2.25 and 3.25 s, each followed 1 ms later by its scan
    // response, which makes eight events in all.
    adv.t = second + 0.25;
    adv.advertisement.address = "C0:FF:EE:00:00:01";
    adv.advertisement.manufacturerData = payload;
    adv.advertisement.rssi = -60;
    // Copying the advertisement keeps the address, which ties the two reports to one device. The
    // payload is then removed, so that neither report alone holds both the payload and the UUID.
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
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 9);  // and the end line
  EXPECT_THAT(text, HasSubstr(R"({"t":0.251,"type":"adv","uuids":["B00B"],"rssi":-60,"addr":"C0:FF:EE:00:00:01","scan_rsp":true,"addr_type":"public"})"));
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
  // Only the first event of the shipped capture is used, and its time is replaced, so the times
  // the tests expect do not depend on that file.
  auto source = openCapture(shippedCapture("ibeacons.jsonl"), {});
  CaptureEvent beacon;
  source->next(beacon);
  beacon.t = 0.2;
  const auto path = ovt.home() / "beacon.btsnoop";
  BtsnoopFile file(BtsnoopFile::kH4);
  const std::vector<std::uint8_t> commandComplete{0x0E, 0x04, 0x01, 0x0C, 0x20, 0x00};
  // The record at 0 starts the file 0.2 s before the beacon. The one at `end` makes the capture
  // last longer without another sighting: with `end` 45, nothing is heard for the last 44.8 s.
  file.addEvent(0, commandComplete);
  file.addEvent(beacon.t, leAdvertisingReportEvent(beacon.advertisement));
  file.addEvent(end, commandComplete);
  file.write(path);
  return path;
}

// (t, status) of the beacon's record events.
std::vector<std::pair<double, int>> beaconHistory(const OvtRun& run) {
  // Keeps the order of the output and drops every other kind of event, so the history of a beacon
  // seen and then lost is two pairs, with status 1 and then 2.
  std::vector<std::pair<double, int>> history;
  for (const auto& line : run.json()) {
    if (line["event"] == "beacon") history.emplace_back(line["t"], line["record"]["status"]);
  }
  return history;
}

// Runs one sighting against three ends of the scan: a capture that stops at the sighting, one that
// goes on well past the loss of the beacon, and one cut short by --duration.
TEST(OvtReplayEnd, RunsToTheLastRecordAndReportsTheRangingInProgress) {
  Ovt ovt;
  const std::string uuid = "7B3E5C2A-9D41-4F0B-8A6E-1C2D3E4F5A6B";
  const std::vector<std::string> scan = {"scan", "--mode", "ibeacon", "--uuid", uuid, "--fast", "--format", "jsonl",
                                         "--source"};
  // `scan` ends with "--source", so the replay argument has to be appended first and the extra
  // options after it. The capture is written anew for each run, under the same name.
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
  // The sighting at 0.2 s may be reported up to one second later, so the upper bound is 1.2. That
  // is after the capture's last record, which is why the replay cannot simply stop there.
  EXPECT_LE(history[0].first, 1.2);
  EXPECT_EQ(history[1].second, 2);

  // The capture runs on to its last record at 45 s: the region is left 30 s after the
  // beacon was heard, inside the capture, in virtual time exactly where real time puts it.
  history = run(45);
  ASSERT_EQ(history.size(), 2u);
  EXPECT_EQ(history[1].second, 2);
  // Heard at 0.2 s and left 30 s later gives 30.2 as the earliest time. The bound of 32 leaves
  // some room for timers, yet is far from 45, so a loss reported only at the end of the capture
  // would fail.
  EXPECT_GE(history[1].first, 30.2);
  EXPECT_LT(history[1].first, 32);

  // --duration still decides.
  history = run(45, {"--duration", "10"});
  ASSERT_EQ(history.size(), 2u);
  // The scan stops at 10 s, before the region could be left at 30.2 s, so here the loss comes from
  // the stop and has its time.
  EXPECT_NEAR(history[1].first, 10, 1e-3);
}

}  // namespace
}  // namespace ovt::testing

namespace ovt::testing {
namespace {

// Leaves out power and end events. A btsnoop file cannot hold them, so captures in different
// formats can only be compared by their advertisements.
std::vector<CaptureEvent> advertisementsOf(const std::filesystem::path& path) {
  auto source = openCapture(path, {});
  std::vector<CaptureEvent> events;
  CaptureEvent event;
  while (source->next(event)) {
    if (event.kind == CaptureEvent::Kind::Advertisement) events.push_back(event);
  }
  return events;
}

// The advertisements, as JSON lines, with times from the first one.
std::string fromTheFirst(std::vector<CaptureEvent> events) {
  // Takes the events by value because it shifts their times. Events at 5.0 and 5.25 s become 0 and
  // 0.25, so captures that count from different starts give the same text. No events give an empty
  // text, without touching front().
  std::ostringstream out;
  CaptureWriter writer(out);
  const double first = events.empty() ? 0 : events.front().t;
  for (auto& event : events) {
    event.t -= first;
    writer.write(event);
  }
  return out.str();
}

TEST(OvtCaptureConvert, WritesBtsnoopThatTsharkAndOvtReadBack) {
  Ovt ovt;
  auto events = shippedEvents(30);
  // A controller's report always states an address type: public where none was known.
  for (auto& event : events) event.advertisement.addressType = AddressType::Public;
  const auto lines = ovt.home() / "in.jsonl";
  {
    std::ofstream out(lines);
    CaptureWriter writer(out);
    for (const auto& event : events) writer.write(event);
  }
  const auto snoop = ovt.home() / "out.btsnoop";
  const OvtRun run = ovt({"capture", "convert", lines.string(), snoop.string()});
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.err, "");
  EXPECT_EQ(fromTheFirst(advertisementsOf(snoop)), fromTheFirst(events));

  if (std::system("command -v tshark >/dev/null 2>&1") == 0) {
    const std::string count = fmt::format("tshark -r '{}' -Y bthci_evt.le_meta_subevent 2>/dev/null | wc -l", snoop.string());
    std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(count.c_str(), "r"), &pclose);
    char buffer[64] = {};
    ASSERT_TRUE(fgets(buffer, sizeof buffer, pipe.get()));
    EXPECT_EQ(std::stoul(buffer), events.size());
  }

  // Back into JSON lines, and from every packet format.
  const auto back = ovt.home() / "back.jsonl";
  ASSERT_EQ(ovt({"capture", "convert", snoop.string(), back.string()}).status, 0);
  EXPECT_EQ(fromTheFirst(advertisementsOf(back)), fromTheFirst(events));
  for (const auto& format : packetCaptureFormats()) {
    SCOPED_TRACE(format.name);
    const auto path = ovt.home() / "format.bin";
    format.write(events, path);
    const OvtRun converted = ovt({"capture", "convert", path.string(), back.string(), "--format", "jsonl"});
    ASSERT_EQ(converted.status, 0) << converted.err;
    EXPECT_EQ(advertisementsOf(back).size(), events.size());
  }
}

TEST(OvtCaptureConvert, SaysWhatBtsnoopCannotHoldAndFailsOnWhatIsNoCapture) {
  Ovt ovt;
  const auto lines = ovt.home() / "in.jsonl";
  std::ofstream(lines) << R"({"t": 0, "type": "adv", "rssi": -60})" "\n"
                       << R"({"t": 1, "type": "power", "state": "off"})" "\n"
                       << R"({"t": 2, "type": "end"})" "\n";
  const auto snoop = ovt.home() / "out.btsnoop";
  const OvtRun run = ovt({"capture", "convert", lines.string(), snoop.string()});
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.err, fmt::format("ovt capture convert: {}: 2 power or end events have no place in a btsnoop file and "
                                 "were left out\n",
                                 snoop.string()));
  EXPECT_EQ(advertisementsOf(snoop).size(), 1u);

  // An RSSI btsnoop cannot hold is never changed to fit: the advertisement is left out,
  // said, and the conversion fails; JSON lines keep it.
  std::ofstream(lines) << R"({"t": 0, "type": "adv", "rssi": -60})" "\n"
                       << R"({"t": 1, "type": "adv", "rssi": 127})" "\n"
                       << R"({"t": 2, "type": "adv", "rssi": -128})" "\n";
  const OvtRun clamped = ovt({"capture", "convert", lines.string(), snoop.string()});
  EXPECT_EQ(clamped.status, 1);
  EXPECT_EQ(clamped.err, fmt::format("ovt capture convert: {}: 2 advertisements have an RSSI a btsnoop file cannot hold "
                                     "(-127 to 126 dBm) and were left out; convert to JSON lines to keep them\n",
                                     snoop.string()));
  EXPECT_EQ(advertisementsOf(snoop).size(), 1u);
  const auto kept = ovt.home() / "kept.jsonl";
  ASSERT_EQ(ovt({"capture", "convert", lines.string(), kept.string()}).status, 0);
  EXPECT_EQ(advertisementsOf(kept).size(), 3u);

  const auto csv = ovt.home() / "in.csv";
  std::ofstream(csv) << "t,rssi\n";
  const OvtRun refused = ovt({"capture", "convert", csv.string(), snoop.string()});
  EXPECT_EQ(refused.status, 1);
  EXPECT_THAT(refused.err, HasSubstr("not a capture: found text"));
  EXPECT_EQ(std::count(refused.err.begin(), refused.err.end(), '\n'), 1);
}

// The name recorded.log does not tell the format, so --format has to decide it, and the signature
// at the start of the file shows that it did.
TEST(OvtRecord, RecordsBtsnoopThatReplaysLikeTheOriginal) {
  Ovt ovt;
  const auto snoop = ovt.home() / "source.btsnoop";
  writeBtsnoopCapture(splitSensor(), snoop);
  const auto recorded = ovt.home() / "recorded.log";
  ASSERT_EQ(ovt({"record", "--source", "replay:" + snoop.string(), "--fast", "--format", "btsnoop", "--out",
                 recorded.string()})
                .status,
            0);
  EXPECT_EQ(fileText(recorded).substr(0, 7), "btsnoop");
  // Both reports kept as they came, each one its own record.
  const auto heard = advertisementsOf(recorded);
  ASSERT_EQ(heard.size(), 8u);
  // Index 1 is the first scan response, right after its advertisement. It must still be marked as
  // one and have no payload, or the recorder would have written the joined report.
  EXPECT_TRUE(heard[1].advertisement.scanResponse);
  EXPECT_FALSE(heard[1].advertisement.manufacturerData);
  EXPECT_EQ(fromTheFirst(heard), fromTheFirst(advertisementsOf(snoop)));
}

}  // namespace
}  // namespace ovt::testing
