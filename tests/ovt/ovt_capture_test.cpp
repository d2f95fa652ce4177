// SPDX-License-Identifier: Apache-2.0
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include "orvelant/capture/Capture.h"
#include "ovt_cli_test_util.h"
#include "ovt_runner.h"
#include "support/btsnoop_file.h"

namespace ovt::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using nlohmann::json;

// Runs the ovt binary on capture files the tests write themselves, in JSON lines and in btsnoop,
// and checks what it prints, skips or records. The helpers turn a list of events into either form,
// captureText through CaptureWriter and btsnoopOf through BtsnoopFile, so that one list can reach
// the binary by two routes and the results be compared. The files lie in the home of the test's
// Ovt object, which has to live as long as they are read. The last test works on simulated sensors
// and reads the recordings back with readCaptureLines.
void writeText(const std::filesystem::path& path, const std::string& text) { std::ofstream(path) << text; }

std::string captureText(const std::vector<CaptureEvent>& events) {
  std::ostringstream out;
  CaptureWriter writer(out);
  for (const auto& event : events) writer.write(event);
  return out.str();
}

// A btsnoop file of `events`, starting at the first one.
BtsnoopFile btsnoopOf(const std::vector<CaptureEvent>& events, std::uint32_t datalink) {
  // Times are counted from the first event, so a caller comparing with JSON lines has to shift
  // those by the same amount. An empty list gives a file without events, as front() is only read
  // inside the loop.
  BtsnoopFile file(datalink);
  for (const auto& event : events) file.addEvent(event.t - events.front().t, leAdvertisingReportEvent(event.advertisement));
  return file;
}

TEST(OvtCapture, ReportsMalformedLinesAndReplaysTheRest) {
  Ovt ovt;
  const auto events = shippedEvents(2);
  const auto path = ovt.home() / "broken.jsonl";
  const std::string good = captureText(events);
  const std::string first = good.substr(0, good.find('\n') + 1);
  const std::string second = good.substr(first.size());
  writeText(path, first + "{\"t\": 0.5, \"type\": \n" + R"({"t": 0.6, "type": "adv"})" "\n" + second);

  const OvtRun run = ovt({"scan", "--source", "replay:" + path.string(), "--fast", "--format", "jsonl"});
  // Skipped lines are reported on stderr but do not make the scan fail.
  EXPECT_EQ(run.status, 0);
  EXPECT_THAT(run.errLines(), ElementsAre(fmt::format("ovt: {}: line 2: not valid JSON (at character 20) (skipped)", path.string()),
                                          fmt::format("ovt: {}: line 3: missing \"rssi\" (skipped)", path.string())));
  std::vector<std::string> heard;
  for (const auto& line : run.json()) {
    // A beacon event also reports a loss, with status 2, so only status 1 counts as a sensor
    // heard.
    if (line["event"] == "beacon" && line["record"]["status"] == 1) heard.push_back(line["record"]["uuid"]);
  }
  EXPECT_THAT(heard, ElementsAre("A003", "A000"));
}

TEST(OvtCapture, FailsOnACaptureItCannotOpen) {
  Ovt ovt;
  const auto missing = ovt.home() / "missing.jsonl";
  const OvtRun run = ovt({"scan", "--source", "replay:" + missing.string(), "--fast"});
  // Status 1 means the source could not be used; wrong options give 2.
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.err, fmt::format("ovt scan: {}: cannot open the capture\n", missing.string()));

  const auto unencapsulated = ovt.home() / "hci.btsnoop";
  // The file has no events: the datalink in its header is enough for the refusal.
  BtsnoopFile(1001).write(unencapsulated);
  const OvtRun refused = ovt({"scan", "--source", "replay:" + unencapsulated.string(), "--fast"});
  EXPECT_EQ(refused.status, 1);
  EXPECT_THAT(refused.err, HasSubstr("btsnoop datalink 1001 is not supported"));

  // On Linux a directory can be opened for reading and only the read fails, so this case needs a
  // check apart from the missing file above.
  const OvtRun directory = ovt({"scan", "--source", "replay:" + ovt.home().string(), "--fast"});
  EXPECT_EQ(directory.status, 1);
  EXPECT_EQ(directory.err, fmt::format("ovt scan: {}: is a directory, not a capture file\n", ovt.home().string()));
}

// Times that do not fit the clocks used to make a real-time replay spin for ever, deaf
// to interrupts. They are bad records like any other.
TEST(OvtCapture, ReportsTimesOutOfRangeAsBadRecordsAndReplaysTheRest) {
  Ovt ovt;
  const auto events = shippedEvents(2);
  const std::string good = captureText(events);
  const std::string first = good.substr(0, good.find('\n') + 1);
  const auto lines = ovt.home() / "far.jsonl";
  // 1e300 is valid JSON and a finite double, so the line gets through the parser and only the
  // range check can stop it.
  writeText(lines, first + R"({"t": 1e300, "type": "adv", "rssi": -60})" "\n" + good.substr(first.size()));
  BtsnoopFile btsnoop(BtsnoopFile::kH4);
  // The first record is stamped 0 and the second gets an ordinary time, so the jump between them
  // shows up at the second record.
  btsnoop.addStampedEvent(0, leAdvertisingReportEvent(events[0].advertisement));
  // The size before the second record is appended is the offset at which that record starts, the
  // one the message must name.
  const std::size_t second = btsnoop.bytes().size();
  btsnoop.addEvent(0.25, leAdvertisingReportEvent(events[1].advertisement));
  const auto snoop = ovt.home() / "zero.btsnoop";
  btsnoop.write(snoop);

  // No --fast here: the replay has to wait in real time, which is where a huge time does harm. A
  // scan that never ended would be killed by the runner after its limit and give status -1.
  const OvtRun run = ovt({"scan", "--source", "replay:" + lines.string(), "--format", "jsonl"});
  EXPECT_EQ(run.status, 0);
  EXPECT_THAT(run.errLines(),
              ElementsAre(fmt::format(R"(ovt: {}: line 2: "t": 1e+300 is out of range (at most 1000000000 seconds) (skipped))",
                                      lines.string())));
  // A sensor can have several beacon events, so the set counts sensors and not events.
  std::set<std::string> heard;
  for (const auto& line : run.json()) {
    if (line["event"] == "beacon") heard.insert(line["record"]["uuid"].get<std::string>());
  }
  EXPECT_EQ(heard.size(), 2u);

  const OvtRun zero = ovt({"scan", "--source", "replay:" + snoop.string(), "--format", "jsonl"});
  EXPECT_EQ(zero.status, 0);
  // One line exactly: the record stamped 0 is itself accepted, and only the second one is
  // reported.
  ASSERT_EQ(zero.errLines().size(), 1u) << zero.err;
  EXPECT_THAT(zero.err, HasSubstr(fmt::format("ovt: {}: offset {}: timestamp out of range (", snoop.string(), second)));
}

// GoogleTest builds a new fixture for each test and each datalink, so every run has a home of its
// own and the same file names can be used again.
class OvtBtsnoop : public ::testing::TestWithParam<std::uint32_t> {
 protected:
  Ovt ovt;
};

TEST_P(OvtBtsnoop, ReplaysLikeTheSameAdvertisementsInJsonLines) {
  const auto events = shippedEvents(40);
  const auto snoop = ovt.home() / "capture.btsnoop";
  btsnoopOf(events, GetParam()).write(snoop);
  auto shifted = events;
  // The first time is read from the untouched `events`. Taken from `shifted`, it would become 0 in
  // the first round and leave the later events where they were.
  for (auto& event : shifted) event.t -= events.front().t;
  const auto lines = ovt.home() / "capture.jsonl";
  writeText(lines, captureText(shifted));

  // Requires an empty stderr as well, so a record skipped in one of the two formats fails here
  // with its message and not only as a difference between digests.
  auto digest = [&](const std::filesystem::path& path) {
    const OvtRun run = ovt({"scan", "--source", "replay:" + path.string(), "--fast", "--format", "jsonl"});
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.err, "");
    return scanDigest(run.json());
  };
  const auto fromSnoop = digest(snoop);
  // Keeps the comparison below from passing on two empty or very short outputs.
  EXPECT_GT(fromSnoop.size(), 40u);
  EXPECT_EQ(fromSnoop, digest(lines));

  // Recorded back into JSON lines, the advertisements come out as they went in, and the
  // recording ends where the capture did.
  const auto recorded = ovt.home() / "recorded.jsonl";
  EXPECT_EQ(ovt({"record", "--source", "replay:" + snoop.string(), "--fast", "--out", recorded.string()}).status, 0);
  std::ifstream in(recorded);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  CaptureEvent end;
  // The recording closes with an end event at the time of the last advertisement, so the expected
  // text needs one too.
  end.kind = CaptureEvent::Kind::End;
  end.t = shifted.back().t;
  shifted.push_back(end);
  // A controller's report always states an address type: public where none was known.
  for (auto& event : shifted) event.advertisement.addressType = AddressType::Public;
  EXPECT_EQ(text, captureText(shifted));
}

// The advertisements tshark finds in a btsnoop file, as capture lines.
std::vector<std::string> tsharkAdvertisements(const std::filesystem::path& path) {
  // Prints one line per packet with seven fields in the order of the -e options, f[0] to f[6]
  // below; a change in one place needs the other. The time is relative to the first frame, as in
  // btsnoopOf.
  const std::string command = fmt::format(
      "tshark -r '{}' -T fields -E separator='|' -e frame.time_relative -e bthci_evt.bd_addr "
      "-e btcommon.eir_ad.entry.company_id -e btcommon.eir_ad.entry.data -e btcommon.eir_ad.entry.uuid_16 "
      "-e bthci_evt.rssi -e bthci_evt.le_peer_address_type 2>/dev/null",
      path.string());
  // The deleter closes the pipe and waits for the command on every way out. If popen fails the
  // pointer is null, the loop is skipped and the empty result fails the caller's comparison.
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(command.c_str(), "r"), &pclose);
  std::vector<std::string> out;
  char buffer[4096];
  while (pipe && fgets(buffer, sizeof buffer, pipe.get())) {
    std::vector<std::string> f;
    // Cuts off the newline that fgets keeps; without this it would end up in the last field and
    // spoil the address type.
    std::istringstream fields(std::string(buffer).substr(0, std::strlen(buffer) - 1));
    for (std::string field; std::getline(fields, field, '|');) f.push_back(field);
    // Guards the number conversions below, which throw on empty text. std::getline yields no piece
    // for an empty field at the end, so a packet without an address type has at most six and is
    // left out.
    if (f.size() < 7) continue;
    // The company identifier is shown as a number; the phone OS hands its two bytes first, low byte first.
    const unsigned company = std::stoul(f[2], nullptr, 16);
    // Builds the event from tshark's fields and writes it with the same CaptureWriter as the
    // binary's expected output, so both sides have the same layout. For example, company 0x0118
    // becomes the bytes 18 01 in front of the data.
    CaptureEvent event;
    event.t = std::stod(f[0]);
    event.advertisement.address = f[1];
    event.advertisement.manufacturerData = parseHexBytes(fmt::format("{:02x}{:02x}{}", company & 0xFF, company >> 8, f[3]));
    // Drops the "0x" in front of the identifier.
    event.advertisement.serviceUuids = {f[4].substr(2)};
    event.advertisement.rssi = std::stol(f[5]);
    // tshark tells only public from random here; which kind of random address it is follows from
    // the address itself.
    event.advertisement.addressType = f[6] == "0x00" ? AddressType::Public : randomAddressType(f[1]);
    out.push_back(captureText({event}));
  }
  for (auto& line : out) {
    // Letter case is levelled on both sides of the comparison, keys included. The cast to unsigned
    // char is needed because toupper is undefined for negative values.
    for (auto& c : line) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  }
  return out;
}

TEST_P(OvtBtsnoop, TsharkReadsTheSameAdvertisementsFromTheFile) {
  // The shell's status is not 0 when tshark is not on the PATH, and the test is then skipped, not
  // failed.
  if (std::system("command -v tshark >/dev/null 2>&1") != 0) GTEST_SKIP() << "tshark is not installed";
  const auto events = shippedEvents(12);
  const auto snoop = ovt.home() / "capture.btsnoop";
  btsnoopOf(events, GetParam()).write(snoop);
  const auto recorded = ovt.home() / "recorded.jsonl";
  ASSERT_EQ(ovt({"record", "--source", "replay:" + snoop.string(), "--fast", "--out", recorded.string()}).status, 0);
  std::vector<std::string> ours;
  std::ifstream in(recorded);
  for (std::string line; std::getline(in, line);) {
    // This has to come before the upper-casing, as the suffix is in lower case.
    if (line.ends_with(R"("type":"end"})")) continue;  // the recording's end: no packet
    for (auto& c : line) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    ours.push_back(line + "\n");
  }
  // Tells apart events lost by the binary from a disagreement with tshark in the next check.
  EXPECT_EQ(ours.size(), events.size());
  EXPECT_EQ(tsharkAdvertisements(snoop), ours);
}

// Test names must be unique within the suite. Every value but kH4 is named "Monitor", so a third
// datalink needs a name of its own here.
INSTANTIATE_TEST_SUITE_P(Datalinks, OvtBtsnoop, ::testing::Values(BtsnoopFile::kH4, BtsnoopFile::kMonitor),
                         [](const auto& info) { return info.param == BtsnoopFile::kH4 ? "H4" : "Monitor"; });

TEST(OvtRecord, RecordsASimulatedFleetReproducibly) {
  Ovt ovt;
  // Records 30 seconds of virtual time and returns the file's bytes, so the comparisons below
  // cover times and order as well as content.
  auto record = [&](const char* seed, const char* name) {
    const auto path = ovt.home() / name;
    const OvtRun run = ovt({"record", "--source", "simulate:3", "--seed", seed, "--fast", "--duration", "30", "--out",
                            path.string()});
    EXPECT_EQ(run.status, 0) << run.err;
    std::ifstream in(path);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  };
  const std::string first = record("5", "a.jsonl");
  EXPECT_EQ(record("5", "b.jsonl"), first);
  EXPECT_NE(record("6", "c.jsonl"), first);
  std::istringstream in(first);
  std::vector<std::string> problems;
  auto source = readCaptureLines(in, [&](const std::string& problem) { problems.push_back(problem); });
  std::size_t events = 0;
  CaptureEvent event;
  double last = 0;
  // Stays empty if no end event comes, which makes the check against 30.0 fail too.
  std::optional<double> end;
  while (source->next(event)) {
    if (event.kind == CaptureEvent::Kind::End) {
      end = event.t;
      continue;
    }
    ++events;
    // Equal times are allowed, as two sensors may send at once; going backwards is not.
    EXPECT_GE(event.t, last);
    last = event.t;
    EXPECT_EQ(event.advertisement.manufacturerData->size(), 22u);
  }
  EXPECT_THAT(problems, ElementsAre());
  // Three sensors about once a second for 30 s, one of them silent from 20 s.
  EXPECT_GT(events, 70u);
  EXPECT_LE(last, 30);
  // The recording ends at the full duration, even if the last advertisement came earlier.
  EXPECT_EQ(end, 30.0);

  // --interval 10: each device about every 10 s (9 to 11), so 3 to 4 times in 35 s; the
  // second is the one silent from 20 s to 35 s.
  const auto slow = ovt.home() / "slow.jsonl";
  ASSERT_EQ(ovt({"record", "--source", "simulate:2", "--interval", "10", "--seed", "5", "--fast", "--duration", "35",
                 "--out", slow.string()})
                .status,
            0);
  std::ifstream slowIn(slow);
  auto slowSource = readCaptureLines(slowIn, [](const std::string&) {});
  std::map<std::string, std::vector<double>> times;
  while (slowSource->next(event)) {
    if (event.kind == CaptureEvent::Kind::Advertisement) times[event.advertisement.address].push_back(event.t);
  }
  // The checks on counts[0] and counts[1] rely on there being two devices.
  ASSERT_EQ(times.size(), 2u);
  std::vector<std::size_t> counts;
  for (const auto& [address, heard] : times) {
    counts.push_back(heard.size());
    for (std::size_t i = 1; i < heard.size(); ++i) {
      // The small margin absorbs the rounding of the times and of their subtraction.
      EXPECT_GE(heard[i] - heard[i - 1], 9.0 - 1e-6);
      EXPECT_LE(heard[i] - heard[i - 1], 11.0 + 1e-6);
    }
  }
  // The map is ordered by address, which does not say which device fell silent; sorted by count,
  // that one comes first.
  std::sort(counts.begin(), counts.end());
  EXPECT_EQ(counts[0], 2u);  // silent from 20 s
  EXPECT_GE(counts[1], 3u);
  EXPECT_LE(counts[1], 4u);
}

}  // namespace
}  // namespace ovt::testing
