// SPDX-License-Identifier: Apache-2.0
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <fstream>
#include <sstream>
#include <stdexcept>

#include "orvelant/capture/Capture.h"
#include "support/btsnoop_file.h"
#include "support/test_platform.h"

namespace ovt {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Feeds capture text and btsnoop files through the readers and checks the events, times and
// problem messages that come out, then sends events through the writer and reads them back. The
// helpers turn a text or a path into a source, pass in a callback that collects problems, and
// drain the source into one value that keeps the End time apart from the other events. Problems
// arrive while the source is being read, so they are complete only once it has run dry. The
// btsnoop tests build their files record by record and run once per datalink.
struct Read {
  std::vector<CaptureEvent> events;  // advertisements and power events
  std::optional<double> end;         // the time of the End event
  std::vector<std::string> problems;
};

// Calls next until it returns false and sorts what it gives: the End event leaves only its time
// behind, the rest are kept in order. It also checks that at most one End comes and that nothing
// follows it, so the tests that read through it need not.
Read readAll(CaptureSource& source, std::vector<std::string>& problems) {
  Read read;
  // One event object serves the whole loop, as a caller saving allocations would do it. A source
  // that left a field of the previous event in place would therefore show up in the results.
  CaptureEvent event;
  while (source.next(event)) {
    if (event.kind == CaptureEvent::Kind::End) {
      EXPECT_FALSE(read.end) << "a second End event";
      read.end = event.t;
    } else {
      EXPECT_FALSE(read.end) << "an event after the End event";
      read.events.push_back(event);
    }
  }
  // The callback fills this vector during the loop above, so it must be copied after the loop; a
  // copy made earlier would miss messages.
  read.problems = problems;
  return read;
}

Read readLines(const std::string& text) {
  std::istringstream in(text);
  std::vector<std::string> problems;
  // The callback holds a reference to the local vector and the source reads from the local stream,
  // so both are declared before the source and outlive it.
  auto source = readCaptureLines(in, [&](const std::string& message) { problems.push_back(message); });
  return readAll(*source, problems);
}

Read readFile(const std::filesystem::path& path) {
  std::vector<std::string> problems;
  auto source = openCapture(path, [&](const std::string& message) { problems.push_back(message); });
  return readAll(*source, problems);
}

// The optional is dereferenced unchecked, so the text must be valid hex: use it for literals such
// as "00E7", which gives 0x00, 0xE7.
std::vector<std::uint8_t> bytes(std::string_view hex) { return *parseHexBytes(hex); }

TEST(CaptureLines, ReadsAdvertisementsAndPowerEvents) {
  // The lines differ on purpose: the first mixes a short lower-case UUID with the 128-bit form of
  // FFE1, the third puts the type before the time and has an unknown nested member, and the last
  // has no newline at its end.
  const Read read = readLines(
      R"({"t": 0.5, "type": "adv", "mfg": "2909d711", "uuids": ["ffe0", "0000FFE1-0000-1000-8000-00805f9b34fb"], "rssi": -60, "addr": "AA:BB:CC:DD:EE:01"})"
      "\n"
      R"({"t": 3, "type": "power", "state": "off"})"
      "\n"
      R"({"type": "adv", "t": 4.25, "rssi": -70, "mfg": null, "future": {"nested": [1, {"x": true}]}})"
      "\n"
      R"({"t": 5, "type": "power", "state": "on"})");
  EXPECT_THAT(read.problems, ElementsAre());
  // A fatal check, because the lines below index into the vector; a shorter result must end the
  // test here.
  ASSERT_EQ(read.events.size(), 4u);

  const CaptureEvent& first = read.events[0];
  EXPECT_EQ(first.kind, CaptureEvent::Kind::Advertisement);
  EXPECT_DOUBLE_EQ(first.t, 0.5);
  EXPECT_EQ(first.advertisement.manufacturerData, bytes("2909D711"));
  // Service UUIDs in the form the phone OS hands them.
  EXPECT_THAT(first.advertisement.serviceUuids, ElementsAre("FFE0", "FFE1"));
  EXPECT_EQ(first.advertisement.rssi, -60);
  EXPECT_EQ(first.advertisement.address, "AA:BB:CC:DD:EE:01");

  EXPECT_EQ(read.events[1].kind, CaptureEvent::Kind::Power);
  EXPECT_FALSE(read.events[1].poweredOn);

  // The storage of the event before is not carried over.
  const CaptureEvent& third = read.events[2];
  EXPECT_FALSE(third.advertisement.manufacturerData);
  EXPECT_TRUE(third.advertisement.serviceUuids.empty());
  EXPECT_TRUE(third.advertisement.address.empty());
  EXPECT_TRUE(read.events[3].poweredOn);
}

// Each case is one bad line set between good ones. The test wants exactly one message with the
// right line number, and both good lines must still arrive.
TEST(CaptureLines, ReportsEachMalformedLineWithItsNumberAndGoesOn) {
  struct Case {
    std::string line;
    std::string problem;
  };
  // The expected texts are matched as the start of the message after the line number, so they may
  // leave out its tail. The largest 64-bit integer comes back as 1.8446744073709552e+19 because
  // the time is reported as a double.
  const std::vector<Case> cases = {
      {R"({"t": 1, "type": "adv", "rssi": -60)", "not valid JSON"},
      {R"([1, 2])", "not a JSON object"},
      {R"("adv")", "not a JSON object"},
      {R"({"type": "adv", "rssi": -60})", R"(missing "t")"},
      {R"({"t": -1, "type": "adv", "rssi": -60})", R"("t": expected seconds, 0 or more)"},
      {R"({"t": "1", "type": "adv", "rssi": -60})", R"("t": expected seconds)"},
      {R"({"t": 1e300, "type": "adv", "rssi": -60})", R"("t": 1e+300 is out of range (at most 1000000000 seconds))"},
      {R"({"t": 1000000000.5, "type": "adv", "rssi": -60})", R"("t": 1000000000.5 is out of range)"},
      {R"({"t": 18446744073709551615, "type": "adv", "rssi": -60})", R"("t": 1.8446744073709552e+19 is out of range)"},
      {R"({"t": 1, "rssi": -60})", R"(missing "type")"},
      {R"({"t": 1, "type": "scan", "rssi": -60})", R"("type": expected "adv", "power" or "end", got "scan")"},
      {R"({"t": 1, "type": "adv"})", R"(missing "rssi")"},
      {R"({"t": 1, "type": "adv", "rssi": -60.5})", R"("rssi": expected an integer)"},
      {R"({"t": 1, "type": "adv", "rssi": -60, "mfg": "ABC"})", R"("mfg": not hexadecimal bytes)"},
      {R"({"t": 1, "type": "adv", "rssi": -60, "mfg": 12})", R"("mfg": expected a text)"},
      {R"({"t": 1, "type": "adv", "rssi": -60, "uuids": "FFE0"})", R"("uuids": expected a list of texts)"},
      {R"({"t": 1, "type": "adv", "rssi": -60, "uuids": [7]})", R"("uuids": expected a list of texts)"},
      {R"({"t": 1, "type": "adv", "rssi": -60, "uuids": ["XYZ"]})", R"("uuids": not a UUID: "XYZ")"},
      {R"({"t": 1, "type": "power"})", R"(missing "state")"},
      {R"({"t": 1, "type": "power", "state": "dim"})", R"("state": expected "on" or "off", got "dim")"},
  };
  // Used twice in each text with the same time, so two events at t = 2 in a row must be accepted.
  const std::string good = R"({"t": 2, "type": "adv", "rssi": -50})";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    // Line 1 good, line 2 blank (skipped silently), line 3 bad, line 4 good.
    const Read read = readLines(good + "\n  \n" + c.line + "\n" + good + "\n");
    // Two events mean that reading went on past the bad line; one would mean that it stopped
    // there.
    EXPECT_EQ(read.events.size(), 2u);
    ASSERT_EQ(read.problems.size(), 1u);
    // The blank line yields neither an event nor a problem but still counts, which is why the bad
    // line is number 3 and not 2.
    EXPECT_THAT(read.problems[0], HasSubstr("line 3: " + c.problem));
  }
}

// Compares two readings of the same members rather than fixed values, so a body may be valid or
// bad as long as both readings agree.
TEST(CaptureLines, PlainLinesReadAsAGeneralJsonReaderReadsThem) {
  // Lines as writers make them, and each with a member that only a general JSON reader
  // takes (an object under an unknown key): both must give the same event or problem.
  const std::vector<std::string> bodies = {
      R"("t": 0.25, "type": "adv", "mfg": "0A0b", "uuids": ["FFE0", "ffe1"], "rssi": -60, "addr": "x")",
      R"("t":1,"type":"adv","uuids":[],"rssi":0,"mfg":null,"addr":null)",
      R"("t": 1e2, "type": "power", "state": "on")",
      R"("t": 12345678901234567890, "type": "adv", "rssi": 1)",
      R"("rssi": 99999999999, "t": 0, "type": "adv")",
      R"("t": 1, "type": "adv", "rssi": -60.0)",
      R"("t": -0.5, "type": "adv", "rssi": -60)",
      R"("t": 1, "type": "adv", "rssi": -60, "uuids": ["FFE0", "bad"])",
      R"("t": 1, "type": "adv", "rssi": -60, "mfg": "0A0")",
      R"("t": 1, "type": "radio", "rssi": -60)",
      R"("t": 1, "type": "adv", "rssi": -60, "other": [1, "two", null])",
      R"("t": 2, "type": "power")",
      R"("t": 1, "type": "adv", "rssi": -60, "scan_rsp": true)",
      R"("t": 1, "type": "adv", "rssi": -60, "scan_rsp": 1)",
  };
  for (const std::string& body : bodies) {
    SCOPED_TRACE(body);
    const Read plain = readLines("{" + body + "}");
    const Read general = readLines(R"({"general": {"nested": 1}, )" + body + "}");
    ASSERT_EQ(plain.events.size(), general.events.size());
    EXPECT_EQ(plain.problems, general.problems);
    // A refused body, such as the one with "type": "radio", gives no event on either side. Its
    // messages were compared above and there is nothing left to index.
    if (plain.events.empty()) continue;
    const CaptureEvent& a = plain.events[0];
    const CaptureEvent& b = general.events[0];
    // Compared exactly and not within a tolerance: both readings must turn the same digits into
    // the same double, for example 1e2 into 100.
    EXPECT_EQ(a.t, b.t);
    EXPECT_EQ(a.kind, b.kind);
    EXPECT_EQ(a.poweredOn, b.poweredOn);
    EXPECT_EQ(a.advertisement.manufacturerData, b.advertisement.manufacturerData);
    EXPECT_EQ(a.advertisement.serviceUuids, b.advertisement.serviceUuids);
    EXPECT_EQ(a.advertisement.rssi, b.advertisement.rssi);
    EXPECT_EQ(a.advertisement.address, b.advertisement.address);
    EXPECT_EQ(a.advertisement.scanResponse, b.advertisement.scanResponse);
  }
}

TEST(ReadAhead, GivesTheEventsOfItsSourceInOrder) {
  // More events than a few batches, with bad lines among them.
  std::string text;
  for (int i = 0; i < 10000; ++i) {
    // Every thousandth line is bad: i = 999, 1999 and so on up to 9999, ten in all. The time of a
    // good line is its own index, so a lost, doubled or swapped event shows at once.
    text += i % 1000 == 999 ? "oops\n" : R"({"t": )" + std::to_string(i) + R"(, "type": "adv", "rssi": -1})" "\n";
  }
  std::istringstream in(text);
  std::vector<std::string> problems;
  auto source = readAhead(readCaptureLines(in, [&](const std::string& message) { problems.push_back(message); }));
  CaptureEvent event;
  int expected = 0;
  int count = 0;
  while (source->next(event)) {
    // After the event at 998 the counter stands at 999, the index of a bad line, so it moves on to
    // 1000 before the comparison. The last bad line, 9999, has no event after it and the loop
    // simply ends.
    if (expected % 1000 == 999) ++expected;  // the bad line's number
    ASSERT_EQ(event.t, expected++);
    ++count;
  }
  // 10000 lines less the 10 bad ones.
  EXPECT_EQ(count, 9990);
  // Asking again after the end must give false again, not block or start over.
  EXPECT_FALSE(source->next(event));
  EXPECT_EQ(problems.size(), 10u);
  EXPECT_EQ(problems.front(), "line 1000: not valid JSON (at character 1)");

  // Given up early, it stops reading.
  std::istringstream again(text);
  auto abandoned = readAhead(readCaptureLines(again, {}));
  ASSERT_TRUE(abandoned->next(event));
  // Destroys the source after one event, with thousands still to come. This must return instead of
  // waiting for someone to take the rest, and the stream it reads from is still alive here.
  abandoned.reset();
}

TEST(CaptureWriter, WritesATimeThatRoundsToMinusZeroAsZero) {
  // Times are written with six decimals at most, so -1e-7 rounds to minus zero just as -0.0 is one
  // already. Both must come out as a plain 0, without a sign.
  for (const double t : {-0.0, -1e-7}) {
    CaptureEvent on;
    on.kind = CaptureEvent::Kind::Power;
    on.t = t;
    std::ostringstream out;
    CaptureWriter(out).write(on);
    // The power state is never set above, so the "on" in the text also pins down the default of a
    // new event.
    EXPECT_EQ(out.str(), "{\"t\":0,\"type\":\"power\",\"state\":\"on\"}\n") << t;
  }
}

TEST(CaptureWriter, WritesLinesThatReadBackTheSame) {
  CaptureEvent adv;
  // Has more digits than the writer keeps: it is written as 12.345679, and that rounded value is
  // what reads back.
  adv.t = 12.3456789;
  adv.advertisement.manufacturerData = bytes("2909D711C564");
  adv.advertisement.serviceUuids = {"FFE0", "6E400001-B5A3-F393-E0A9-E50E24DCCA9E"};
  adv.advertisement.rssi = -71;
  // A quote, a backslash and a control character, none of which may stand unescaped in a JSON
  // string. The address is treated as free text here, not as a Bluetooth address.
  adv.advertisement.address = "odd \"name\" \\ \x01";
  adv.advertisement.scanResponse = true;
  // Sets just the time and the RSSI, to show that fields left unset read back as unset and do not
  // take over values from the event written before.
  CaptureEvent bare;
  bare.t = 13;
  bare.advertisement.rssi = -40;
  CaptureEvent off;
  off.kind = CaptureEvent::Kind::Power;
  off.poweredOn = false;
  off.t = 14;

  std::ostringstream out;
  CaptureWriter writer(out);
  for (const auto* event : {&adv, &bare, &off}) writer.write(*event);
  // The text is taken while the writer is still alive, so the lines must have reached the stream
  // without waiting for its destructor.
  EXPECT_THAT(out.str(), HasSubstr(R"({"t":12.345679,"type":"adv","mfg":"2909D711C564","uuids":["FFE0",)"));

  const Read read = readLines(out.str());
  EXPECT_THAT(read.problems, ElementsAre());
  ASSERT_EQ(read.events.size(), 3u);
  EXPECT_DOUBLE_EQ(read.events[0].t, 12.345679);
  EXPECT_EQ(read.events[0].advertisement.manufacturerData, adv.advertisement.manufacturerData);
  EXPECT_EQ(read.events[0].advertisement.serviceUuids, adv.advertisement.serviceUuids);
  EXPECT_EQ(read.events[0].advertisement.address, adv.advertisement.address);
  EXPECT_TRUE(read.events[0].advertisement.scanResponse);
  EXPECT_FALSE(read.events[1].advertisement.scanResponse);
  EXPECT_FALSE(read.events[1].advertisement.manufacturerData);
  EXPECT_EQ(read.events[1].advertisement.rssi, -40);
  EXPECT_EQ(read.events[2].kind, CaptureEvent::Kind::Power);
  EXPECT_FALSE(read.events[2].poweredOn);
}

// Sends one advertisement with many optional fields through both formats and checks that they
// survive, then checks how old and out-of-range JSON lines are read.
TEST(CaptureWriter, KeepsEveryFieldOfTheAdvertisementInJsonLinesAndBtsnoop) {
  CaptureEvent adv;
  adv.advertisement.serviceData = {{"FCD2", bytes("4002CA0903BF13")}, {"FEAA", bytes("00E7")}};
  adv.advertisement.localName = "Kitchen \"ATC\"";
  adv.advertisement.addressType = AddressType::RandomStatic;
  // Fits the address type: a random static address has its two top bits set, and 0xC1 is 1100 0001
  // in binary.
  adv.advertisement.address = "C1:02:03:04:05:06";
  adv.advertisement.txPowerLevel = -12;
  adv.advertisement.flags = 0x06;
  adv.advertisement.appearance = 0x0340;
  adv.advertisement.rssi = -70;
  for (const auto format : {CaptureFormat::JsonLines, CaptureFormat::Btsnoop}) {
    testing::TempDir dir;
    {
      // The inner scope closes the stream before the file is opened for reading; without it,
      // buffered bytes might not be on disk yet.
      std::ofstream out(dir.path() / "a", std::ios::binary);
      CaptureWriter writer(out, format);
      ASSERT_TRUE(writer.write(adv));
    }
    // Both formats use the same name without an extension, so the reader has to tell them apart by
    // content. FAIL inside the callback marks the test as failed but returns from the callback
    // alone.
    auto source = openCapture(dir.path() / "a", [](const std::string& problem) { FAIL() << problem; });
    CaptureEvent back;
    ASSERT_TRUE(source->next(back));
    const Advertisement& got = back.advertisement;
    EXPECT_EQ(got.serviceData, adv.advertisement.serviceData);
    EXPECT_EQ(got.localName, adv.advertisement.localName);
    EXPECT_EQ(got.addressType, AddressType::RandomStatic);
    EXPECT_EQ(got.txPowerLevel, -12);
    EXPECT_EQ(got.flags, 0x06);
    EXPECT_EQ(got.appearance, 0x0340);
  }
  // A JSON line of before reads as before; values out of their range are refused.
  const Read old = readLines(R"({"t":0,"type":"adv","mfg":"2909","uuids":["FFE0"],"rssi":-60})");
  ASSERT_EQ(old.events.size(), 1u);
  EXPECT_EQ(old.events[0].advertisement.addressType, AddressType::Unknown);
  EXPECT_TRUE(old.events[0].advertisement.serviceData.empty());
  // One value outside its range or form on each line. Flags are a single byte, so 256 is the first
  // number too large, and -300 lies below the -128 that a signed byte can hold.
  const Read bad = readLines(R"({"t":0,"type":"adv","rssi":-300})" "\n"
                             R"({"t":0,"type":"adv","rssi":-60,"svc":{"FCD2":"zz"}})" "\n"
                             R"({"t":0,"type":"adv","rssi":-60,"addr_type":"odd"})" "\n"
                             R"({"t":0,"type":"adv","rssi":-60,"flags":256})");
  EXPECT_THAT(bad.problems, ElementsAre(HasSubstr("\"rssi\": -300 is out of range (-128 to 127)"),
                                        HasSubstr("\"svc\": not hexadecimal bytes"),
                                        HasSubstr("\"addr_type\": not an address type"),
                                        HasSubstr("\"flags\": 256 is out of range")));
}

// The parameter is the datalink number that goes into the file header. GoogleTest builds a new
// fixture for each test, so each run has its own directory.
class BtsnoopCapture : public ::testing::TestWithParam<std::uint32_t> {
 protected:
  testing::TempDir dir;
};

TEST_P(BtsnoopCapture, GivesTheAdvertisingReportsTimedFromTheFirstRecord) {
  Advertisement sensor;
  sensor.manufacturerData = bytes("2909D711C5640000001A2B3C4D5EFF38001003E801020A");
  sensor.serviceUuids = {"FFE0"};
  sensor.rssi = -61;
  sensor.address = "C0:FF:EE:00:00:01";
  Advertisement other;
  other.serviceUuids = {"6E400001-B5A3-F393-E0A9-E50E24DCCA9E"};
  other.rssi = -90;
  other.address = "C0:FF:EE:00:00:02";

  testing::BtsnoopFile file(GetParam());
  // An HCI event that is no advertisement: 0x0E is the event code and 0x04 counts the four bytes
  // after it. It must give no capture event, yet its timestamp still counts.
  const std::vector<std::uint8_t> commandComplete{0x0E, 0x04, 0x01, 0x0C, 0x20, 0x00};
  file.addEvent(100.0, commandComplete);  // the first record sets the start
  file.addEvent(100.5, testing::leAdvertisingReportEvent(sensor));
  file.addEvent(101.25, testing::leAdvertisingReportEvent(other));
  file.addEvent(103, commandComplete);  // the last record, of any kind, ends the capture
  const auto path = dir.path() / "capture.btsnoop";
  file.write(path);

  const Read read = readFile(path);
  EXPECT_THAT(read.problems, ElementsAre());
  ASSERT_EQ(read.events.size(), 2u);
  // 100.5 less the 100.0 of the first record. Had the clock started at the first advertisement,
  // this would be 0 and the next one 0.75.
  EXPECT_DOUBLE_EQ(read.events[0].t, 0.5);
  EXPECT_EQ(read.events[0].advertisement.manufacturerData, sensor.manufacturerData);
  EXPECT_EQ(read.events[0].advertisement.serviceUuids, sensor.serviceUuids);
  EXPECT_EQ(read.events[0].advertisement.rssi, -61);
  EXPECT_EQ(read.events[0].advertisement.address, sensor.address);
  EXPECT_DOUBLE_EQ(read.events[1].t, 1.25);
  EXPECT_EQ(read.events[1].advertisement.serviceUuids, other.serviceUuids);
  EXPECT_FALSE(read.events[1].advertisement.manufacturerData);
  // 103 less 100: the closing record gives no event of its own but moves the end past the last
  // advertisement at 1.25.
  EXPECT_EQ(read.end, 3.0);
}

// Tells two kinds of damage apart: a whole record with bad contents is reported and skipped, while
// a record cut short ends the reading.
TEST_P(BtsnoopCapture, ReportsBadRecordsByOffsetAndStopsAtATruncatedOne) {
  Advertisement sensor;
  sensor.manufacturerData = bytes("2909");
  sensor.serviceUuids = {"FFE0"};
  sensor.rssi = -61;
  auto broken = testing::leAdvertisingReportEvent(sensor);
  // In an HCI advertising report the data length follows four header bytes, the event type, the
  // address type and a six-byte address, which puts it at index 12.
  broken[12] = 0x09;  // the report now claims more data than the event holds
  testing::BtsnoopFile file(GetParam());
  file.addEvent(0, testing::leAdvertisingReportEvent(sensor));
  // The size before a record is added is the offset at which that record starts, which is what the
  // messages name.
  const std::size_t brokenOffset = file.bytes().size();
  file.addEvent(1, broken);
  file.addEvent(2, testing::leAdvertisingReportEvent(sensor));
  const std::size_t truncatedOffset = file.bytes().size();
  file.addEvent(3, testing::leAdvertisingReportEvent(sensor));
  auto bytes = file.bytes();
  // Cuts into the last record, so its header promises more bytes than the file still has. From
  // here on the local variable hides the helper of the same name.
  bytes.resize(bytes.size() - 3);
  const auto path = dir.path() / "broken.btsnoop";
  // The unnamed stream is destroyed at the end of this statement, which closes the file before it
  // is read below.
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), bytes.size());

  const Read read = readFile(path);
  ASSERT_EQ(read.events.size(), 2u);
  // The records at 0 and 2 seconds remain; the one at 1 second between them was the broken one.
  EXPECT_DOUBLE_EQ(read.events[1].t, 2);
  EXPECT_EQ(read.end, 2.0);  // the last record read whole
  ASSERT_EQ(read.problems.size(), 2u);
  EXPECT_THAT(read.problems[0], HasSubstr("offset " + std::to_string(brokenOffset) + ": "));
  EXPECT_EQ(read.problems[1], "offset " + std::to_string(truncatedOffset) + ": truncated record");
}

TEST_P(BtsnoopCapture, ReportsTimestampsOutOfRangeByOffsetAndSkipsThem) {
  Advertisement sensor;
  sensor.serviceUuids = {"FFE0"};
  sensor.rssi = -61;
  const auto report = testing::leAdvertisingReportEvent(sensor);
  const std::uint64_t start = testing::BtsnoopFile::stampAt(0);
  testing::BtsnoopFile file(GetParam());
  const std::size_t negativeFirst = file.bytes().size();
  // The stamps are signed 64-bit microseconds: this bit pattern is the lowest value there is, and
  // all ones further down is -1. Both count as before year 0.
  file.addStampedEvent(std::uint64_t{1} << 63, report);  // before year 0: not the first record either
  file.addStampedEvent(start, report);
  const std::size_t negative = file.bytes().size();
  file.addStampedEvent(~std::uint64_t{0}, report);
  const std::size_t tooLate = file.bytes().size();
  // The limit is 1,000,000,000 s, or 10^15 microseconds, and it is inclusive: one more is refused,
  // the exact value on the next line is taken.
  file.addStampedEvent(start + 1'000'000'000'000'001, report);  // a microsecond past the latest time
  file.addStampedEvent(start + 1'000'000'000'000'000, report);  // the latest time
  // Earlier than the record before it. Stamps may go backwards, and the event keeps its own time
  // of 2.5 s instead of being held at the latest one.
  file.addStampedEvent(start + 2'500'000, report);
  const auto path = dir.path() / "stamps.btsnoop";
  file.write(path);

  const Read read = readFile(path);
  ASSERT_EQ(read.events.size(), 3u);
  // Zero, although a record stands before this one in the file: the refused stamp did not become
  // the start.
  EXPECT_EQ(read.events[0].t, 0);
  EXPECT_EQ(read.events[1].t, kLatestCaptureTime);
  EXPECT_EQ(read.events[2].t, 2.5);
  // The excess of one microsecond is lost when the seconds are printed, so the message shows the
  // same number twice.
  EXPECT_THAT(read.problems,
              ElementsAre(fmt::format("offset {}: timestamp out of range (before year 0)", negativeFirst),
                          fmt::format("offset {}: timestamp out of range (before year 0)", negative),
                          fmt::format("offset {}: timestamp out of range (1000000000 s after the first record, "
                                      "more than 1000000000 s)",
                                      tooLate)));
}

// Zero is not before year 0, so it is accepted as the start. An ordinary stamp then lies many
// centuries later, while the limit of 10^9 seconds is about 32 years.
TEST_P(BtsnoopCapture, AFirstRecordStampedZeroPutsTheRestOutOfRange) {
  Advertisement sensor;
  sensor.serviceUuids = {"FFE0"};
  sensor.rssi = -61;
  testing::BtsnoopFile file(GetParam());
  file.addStampedEvent(0, testing::leAdvertisingReportEvent(sensor));
  const std::size_t second = file.bytes().size();
  file.addEvent(1, testing::leAdvertisingReportEvent(sensor));
  const auto path = dir.path() / "zero.btsnoop";
  file.write(path);

  const Read read = readFile(path);
  ASSERT_EQ(read.events.size(), 1u);
  EXPECT_EQ(read.events[0].t, 0);
  ASSERT_EQ(read.problems.size(), 1u);
  EXPECT_THAT(read.problems[0], HasSubstr(fmt::format("offset {}: timestamp out of range (", second)));
}

// Runs each test of the fixture once per datalink. The lambda supplies the name suffix, which
// GoogleTest needs to be unique and made of letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(Datalinks, BtsnoopCapture,
                         ::testing::Values(testing::BtsnoopFile::kH4, testing::BtsnoopFile::kMonitor),
                         [](const auto& info) { return info.param == testing::BtsnoopFile::kH4 ? "H4" : "Monitor"; });

TEST(OpenCapture, RefusesWhatItCannotRead) {
  testing::TempDir dir;
  EXPECT_THROW(openCapture(dir.path() / "missing.jsonl", {}), std::runtime_error);
  // Written as try and catch because the message is checked too. The failure line is reached only
  // when nothing was thrown.
  try {
    openCapture(dir.path(), {});
    ADD_FAILURE() << "a directory was taken for an empty capture";
  } catch (const std::runtime_error& e) {
    EXPECT_THAT(e.what(), HasSubstr("is a directory, not a capture file"));
  }

  // The file holds a header and no records, so the refusal must come from opening it and not from
  // reading a first event.
  testing::BtsnoopFile unencapsulated(1001);
  unencapsulated.write(dir.path() / "1001.btsnoop");
  try {
    openCapture(dir.path() / "1001.btsnoop", {});
    ADD_FAILURE() << "datalink 1001 was taken";
  } catch (const std::runtime_error& e) {
    EXPECT_THAT(e.what(), HasSubstr("datalink 1001 is not supported"));
  }
}

TEST(HexBytes, ReadsPairsWithOptionalSeparatorsOnly) {
  EXPECT_EQ(parseHexBytes("0a1B"), bytes("0A1B"));
  EXPECT_EQ(parseHexBytes("0a 1B:ff-00"), (std::vector<std::uint8_t>{0x0A, 0x1B, 0xFF, 0x00}));
  // Empty text is valid and gives an empty list, which differs from the missing value given for
  // bad text.
  EXPECT_EQ(parseHexBytes(""), std::vector<std::uint8_t>{});
  // An odd number of digits, a separator inside a pair, letters that are not hex digits and a 0x
  // prefix: each makes the whole text invalid, with no partial result.
  for (const char* bad : {"0", "0a1", "0 a", "zz", "0x0a"}) EXPECT_FALSE(parseHexBytes(bad)) << bad;
  const std::vector<std::uint8_t> some{0x00, 0x0A, 0xFF};
  // The other direction gives upper case, no separators and two digits per byte, so 0x00 and 0x0A
  // keep their leading zeros.
  EXPECT_EQ(hexBytes(some), "000AFF");
}

}  // namespace
}  // namespace ovt
