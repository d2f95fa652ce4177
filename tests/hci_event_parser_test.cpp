// SPDX-License-Identifier: Apache-2.0
#include "capture/hci_event_parser.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace ovt::detail::hci {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Appends the parts in order, so a packet can be spelled as fixed bytes, then data, then trailing
// bytes.
Bytes concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// An HCI event packet: code, parameter length, parameters.
Bytes event(std::uint8_t code, const Bytes& parameters) {
  // The length field is one byte and would wrap beyond 255. The largest packet built here stays
  // below that: 2 bytes of subevent and count, 24 fixed bytes and 200 of data make 226.
  return concat({{code, static_cast<std::uint8_t>(parameters.size())}, parameters});
}

// A legacy report from AA:BB:CC:DD:EE:FF.
Bytes legacyReport(const Bytes& data, std::int8_t rssi, std::uint8_t eventType = 0x00) {
  // The address goes out least significant byte first. In this legacy layout the RSSI comes after
  // the data, so its position depends on the data length, unlike in an extended report.
  return concat({{eventType, 0x00, 0xFF, 0xEE, 0xDD, 0xCC, 0xBB, 0xAA, static_cast<std::uint8_t>(data.size())},
                 data,
                 {static_cast<std::uint8_t>(rssi)}});
}

// The count is taken from the reports passed in, so it matches them unless a test patches the
// finished packet. It is at index 3, after the event code, the length and the subevent.
Bytes legacyEvent(std::initializer_list<Bytes> reports) {
  Bytes parameters{kLeAdvertisingReport, static_cast<std::uint8_t>(reports.size())};
  for (const Bytes& r : reports) parameters.insert(parameters.end(), r.begin(), r.end());
  return event(kLeMetaEvent, parameters);
}

// An extended report from 11:22:33:44:55:66.
Bytes extendedReport(const Bytes& data, std::int8_t rssi, std::uint16_t eventType = 0x0013) {
  // The event type takes two bytes, low byte first: 0x0013 becomes 13 00. The RSSI belongs to the
  // 24 fixed bytes ahead of the data, and the data length is the last of them.
  return concat({{static_cast<std::uint8_t>(eventType), static_cast<std::uint8_t>(eventType >> 8),  // default: legacy ADV_IND, complete
                  0x01,                                // random address
                  0x66, 0x55, 0x44, 0x33, 0x22, 0x11,  // address
                  0x01, 0x00, 0xFF, 0x7F,              // PHYs, SID, TX power
                  static_cast<std::uint8_t>(rssi),     //
                  0x00, 0x00,                          // periodic interval
                  0x00, 0, 0, 0, 0, 0, 0,              // direct address
                  static_cast<std::uint8_t>(data.size())},
                 data});
}

// Manufacturer data of company 0x0059 and a 16-bit service UUID list with FFE0.
const Bytes kSensorData{0x02, 0x01, 0x06,                    // flags
                        0x03, 0x03, 0xE0, 0xFF,              // complete 16-bit UUIDs: FFE0
                        0x05, 0xFF, 0x59, 0x00, 0xAB, 0xCD}; // manufacturer 0x0059: AB CD

// The manufacturer data keeps its company id as the two bytes that came in, 59 00, while the UUID
// bytes E0 FF are swapped into the text "FFE0".
TEST(HciEventParser, LegacyReportGivesManufacturerDataUuidsRssiAndAddress) {
  auto result = parseHciEvent(legacyEvent({legacyReport(kSensorData, -60)}));
  // The streamed message is evaluated only when the assertion fails, which is when `fault` holds a
  // value, so the dereference is valid. The same pattern is used throughout these tests.
  ASSERT_FALSE(result.fault) << *result.fault;
  ASSERT_EQ(result.advertisements.size(), 1u);
  const Advertisement& ad = result.advertisements[0];
  EXPECT_EQ(ad.address, "AA:BB:CC:DD:EE:FF");
  EXPECT_EQ(ad.rssi, -60);
  EXPECT_EQ(ad.manufacturerData, (Bytes{0x59, 0x00, 0xAB, 0xCD}));
  EXPECT_EQ(ad.serviceUuids, (std::vector<std::string>{"FFE0"}));
}

// A parser that took the last byte as the RSSI, as in a legacy report, would read 0xCD here, which
// is -51, and not the -71 of the fixed part.
TEST(HciEventParser, ExtendedReportTakesRssiFromItsFixedPart) {
  auto result = parseHciEvent(
      event(kLeMetaEvent, concat({{kLeExtendedAdvertisingReport, 1}, extendedReport(kSensorData, -71)})));
  ASSERT_FALSE(result.fault) << *result.fault;
  ASSERT_EQ(result.advertisements.size(), 1u);
  EXPECT_EQ(result.advertisements[0].address, "11:22:33:44:55:66");
  EXPECT_EQ(result.advertisements[0].rssi, -71);
  EXPECT_EQ(result.advertisements[0].manufacturerData, (Bytes{0x59, 0x00, 0xAB, 0xCD}));
}

TEST(HciEventParser, SeveralReportsInOneEventKeepTheirOrder) {
  // The reports differ in size, so the parser has to step by each one's own data length: 9 + 13 +
  // 1 = 23 bytes for the first, 10 for the second, which has no data.
  auto result = parseHciEvent(legacyEvent({legacyReport(kSensorData, -40), legacyReport({}, -50, 0x04)}));
  ASSERT_FALSE(result.fault);
  ASSERT_EQ(result.advertisements.size(), 2u);
  EXPECT_EQ(result.advertisements[0].rssi, -40);
  EXPECT_EQ(result.advertisements[1].rssi, -50);
  // Missing manufacturer data is an empty optional, not an empty byte vector.
  EXPECT_FALSE(result.advertisements[1].manufacturerData);
}

Bytes extendedEvent(std::initializer_list<Bytes> reports) {
  Bytes parameters{kLeExtendedAdvertisingReport, static_cast<std::uint8_t>(reports.size())};
  for (const Bytes& r : reports) parameters.insert(parameters.end(), r.begin(), r.end());
  return event(kLeMetaEvent, parameters);
}

// A legacy scan response has event type 0x04. In the extended event type it is bit 3 that counts:
// set in 0x001B and 0x000A, clear in 0x0013. HCI sends 127 for an RSSI it does not have, and that
// must come out as 0, not as a very strong signal.
TEST(HciEventParser, ScanResponsesAreMarkedAndAnUnavailableRssiIsZero) {
  struct Case {
    const char* name;
    Bytes event;
    bool scanResponse;
    long rssi;
  };
  const std::vector<Case> cases = {
      {"legacy ADV_IND", legacyEvent({legacyReport(kSensorData, -60, 0x00)}), false, -60},
      {"legacy SCAN_RSP", legacyEvent({legacyReport(kSensorData, -61, 0x04)}), true, -61},
      {"legacy, RSSI not available", legacyEvent({legacyReport(kSensorData, 127)}), false, 0},
      {"extended ADV_IND", extendedEvent({extendedReport(kSensorData, -62, 0x0013)}), false, -62},
      {"extended legacy SCAN_RSP", extendedEvent({extendedReport(kSensorData, -63, 0x001B)}), true, -63},
      {"extended AUX_SCAN_RSP", extendedEvent({extendedReport(kSensorData, -64, 0x000A)}), true, -64},
      {"extended, RSSI not available", extendedEvent({extendedReport(kSensorData, 127)}), false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto result = parseHciEvent(c.event);
    ASSERT_FALSE(result.fault) << *result.fault;
    // This has to be an ASSERT, as the checks below index the first advertisement.
    ASSERT_EQ(result.advertisements.size(), 1u);
    EXPECT_EQ(result.advertisements[0].scanResponse, c.scanResponse);
    EXPECT_EQ(result.advertisements[0].rssi, c.rssi);
  }
}

TEST(HciEventParser, ExtendedReportsSplitOverEventsAreJoined) {
  // The sensor data cut in three parts: "more to come" twice, then complete; another
  // advertiser's report comes between them.
  const Bytes first(kSensorData.begin(), kSensorData.begin() + 5);
  // Both cuts fall inside a structure. The first part ends after the UUID list's length and type,
  // the second is E0 FF 05 FF, ending after the manufacturer structure's length and type. Decoding
  // the parts one by one would therefore fail; they make sense only when joined.
  const Bytes second(kSensorData.begin() + 5, kSensorData.begin() + 9);
  const Bytes last(kSensorData.begin() + 9, kSensorData.end());
  // The two status bits sit in the extended event type: 0x0020 says that another part follows,
  // 0x0040 that the controller gave up on the rest. With neither set, the part completes the data.
  constexpr std::uint16_t kMoreToCome = 0x0020;
  constexpr std::uint16_t kTruncated = 0x0040;
  Bytes other = legacyReport(kSensorData, -70);

  // One parser object serves the whole test because the unfinished parts live in it between calls.
  // Feeding the events to separate parsers would lose them.
  HciEventParser parser;
  EXPECT_TRUE(parser.parse(extendedEvent({extendedReport(first, -50, kMoreToCome)})).advertisements.empty());
  // The other advertiser's report comes out at once and must neither end nor mix with the data
  // still waiting for 11:22:33:44:55:66.
  auto between = parser.parse(legacyEvent({other}));
  ASSERT_EQ(between.advertisements.size(), 1u);
  EXPECT_EQ(between.advertisements[0].address, "AA:BB:CC:DD:EE:FF");
  EXPECT_TRUE(parser.parse(extendedEvent({extendedReport(second, -51, kMoreToCome)})).advertisements.empty());
  auto whole = parser.parse(extendedEvent({extendedReport(last, -52, 0)}));
  ASSERT_FALSE(whole.fault) << *whole.fault;
  ASSERT_EQ(whole.advertisements.size(), 1u);
  EXPECT_EQ(whole.advertisements[0].address, "11:22:33:44:55:66");
  EXPECT_EQ(whole.advertisements[0].manufacturerData, (Bytes{0x59, 0x00, 0xAB, 0xCD}));
  EXPECT_EQ(whole.advertisements[0].serviceUuids, std::vector<std::string>{"FFE0"});
  // The three parts had -50, -51 and -52; the joined advertisement takes the RSSI of its last
  // part.
  EXPECT_EQ(whole.advertisements[0].rssi, -52);

  // Truncated by the controller after the UUID list: what came before the cut.
  EXPECT_TRUE(parser.parse(extendedEvent({extendedReport(first, -50, kMoreToCome)})).advertisements.empty());
  // The parts received are E0 FF 05 after the first five bytes: a full UUID list, then a lone
  // length byte. Without the truncated status such an overrun would be a fault; here the
  // structures before the cut are delivered and the rest is dropped quietly. The waiting data also
  // has to start afresh after the advertisement completed above.
  auto cut = parser.parse(extendedEvent({extendedReport(Bytes(second.begin(), second.end() - 1), -50, kTruncated)}));
  ASSERT_FALSE(cut.fault) << *cut.fault;
  ASSERT_EQ(cut.advertisements.size(), 1u);
  EXPECT_EQ(cut.advertisements[0].serviceUuids, std::vector<std::string>{"FFE0"});
  EXPECT_FALSE(cut.advertisements[0].manufacturerData);

  // Parts beyond the largest advertising data are dropped with a fault.
  Bytes big(200, 0x00);
  big[0] = 0xF9;  // one structure of type 0 running over the parts
  LeAdvertisingReports overflow;
  // Eight parts make 1600 bytes and a ninth would make 1800, past the limit of 1650, so ten rounds
  // are enough. The loop stops at the first fault, which leaves that result in `overflow` for the
  // checks below.
  for (int i = 0; i < 10 && !overflow.fault; ++i) overflow = parser.parse(extendedEvent({extendedReport(big, -50, kMoreToCome)}));
  ASSERT_TRUE(overflow.fault);
  EXPECT_NE(overflow.fault->find("more than 1650 bytes"), std::string::npos);
}

// Traffic that isn't an advertising report is normal on this path, so it must not count as
// malformed. Even an LE meta event with no subevent is passed over, whereas a report subevent with
// no count is a fault in the next test.
TEST(HciEventParser, OtherEventsGiveNothingAndNoFault) {
  const Bytes cases[] = {
      event(0x0E, {0x01, 0x03, 0x0C, 0x00}),  // command complete
      event(kLeMetaEvent, {0x01, 0x00}),      // LE connection complete
      event(kLeMetaEvent, {}),                // LE meta without a subevent
  };
  for (const Bytes& packet : cases) {
    auto result = parseHciEvent(packet);
    EXPECT_TRUE(result.advertisements.empty());
    EXPECT_FALSE(result.fault);
  }
}

TEST(HciEventParser, MalformedEventsAreReportedNeverReadPast) {
  const Bytes good = legacyReport(kSensorData, -60);
  // The report's length byte still says 13 in these copies. This one loses the RSSI and two data
  // bytes, the next ends inside the address, and the last lacks just the RSSI.
  Bytes cutInData(good.begin(), good.end() - 3);
  Bytes cutInFixedPart(good.begin(), good.begin() + 5);
  Bytes noRssi(good.begin(), good.end() - 1);
  struct Case {
    const char* name;
    Bytes packet;
    std::size_t advertisements;
  } cases[] = {
      {"empty packet", {}, 0},
      {"header only half there", {kLeMetaEvent}, 0},
      {"parameter length beyond the packet", {kLeMetaEvent, 10, kLeAdvertisingReport, 1}, 0},
      {"no report count", event(kLeMetaEvent, {kLeAdvertisingReport}), 0},
      {"report count larger than the reports", legacyEvent({good}), 1},
      {"data length past the end", event(kLeMetaEvent, concat({{kLeAdvertisingReport, 1}, cutInData})), 0},
      {"fixed part cut", event(kLeMetaEvent, concat({{kLeAdvertisingReport, 1}, cutInFixedPart})), 0},
      {"RSSI missing", event(kLeMetaEvent, concat({{kLeAdvertisingReport, 1}, noRssi})), 0},
  };
  // The index refers to the row "report count larger than the reports", so moving rows in the
  // table means changing it. The report that is present must still be delivered next to the fault,
  // hence the expected count of 1.
  cases[4].packet[3] = 2;  // a count of two with one report present
  for (const Case& c : cases) {
    // Copy into a buffer of exactly the packet's size so that ASan catches any overread.
    auto heap = std::make_unique<std::uint8_t[]>(c.packet.size());
    // The span handed to the parser points into this allocation and not into the vector, whose
    // spare capacity could hide a read past the end.
    std::copy(c.packet.begin(), c.packet.end(), heap.get());
    auto result = parseHciEvent({heap.get(), c.packet.size()});
    EXPECT_TRUE(result.fault) << c.name;
    EXPECT_EQ(result.advertisements.size(), c.advertisements) << c.name;
  }
}

// The bad structure lies within a report whose own length is right, so the parser can step over
// that report and go on to the next. Both have the same address; the RSSI of -31 shows which one
// survived.
TEST(HciEventParser, ReportWithBadAdvertisingDataIsDroppedOthersKept) {
  const Bytes bad{0x05, 0xFF, 0x59};  // claims 5 bytes, 2 follow
  auto result = parseHciEvent(legacyEvent({legacyReport(bad, -30), legacyReport(kSensorData, -31)}));
  ASSERT_TRUE(result.fault);
  EXPECT_NE(result.fault->find("AA:BB:CC:DD:EE:FF"), std::string::npos) << *result.fault;
  ASSERT_EQ(result.advertisements.size(), 1u);
  EXPECT_EQ(result.advertisements[0].rssi, -31);
}

// The length byte counts the type as well as the payload, so 02 01 06 is type 0x01 with one byte
// and 01 09 is a type with none. A zero length ends the walk without a fault, and the 0x05 behind
// the padding is not looked at. On an overrun the structures found before it are kept.
TEST(AdStructureWalk, SplitsStopsAtZeroLengthAndFlagsOverruns) {
  struct Case {
    const char* name;
    Bytes data;
    std::vector<std::uint8_t> types;
    bool fault;
  } cases[] = {
      {"empty", {}, {}, false},
      {"two structures", {0x02, 0x01, 0x06, 0x03, 0xFF, 0x4C, 0x00}, {0x01, 0xFF}, false},
      {"zero-length padding ends it", {0x02, 0x01, 0x06, 0x00, 0x00, 0x05}, {0x01}, false},
      {"type-only structure", {0x01, 0x09}, {0x09}, false},
      {"length past the end", {0x02, 0x01, 0x06, 0x04, 0xFF, 0x4C}, {0x01}, true},
      {"lone length byte", {0x02}, {}, true},
  };
  for (const Case& c : cases) {
    AdStructures walk = walkAdStructures(c.data);
    std::vector<std::uint8_t> types;
    for (const AdStructure& s : walk.structures) types.push_back(s.type);
    EXPECT_EQ(types, c.types) << c.name;
    EXPECT_EQ(walk.fault.has_value(), c.fault) << c.name;
  }
}

// UUID bytes arrive in reverse order. A UUID on the Bluetooth base is shortened to four digits
// whatever its width, so the 32-bit 0000180A reads "180A" and the last 128-bit one "FE9A", while
// 12345678 needs its eight digits. The results keep the order of the structures.
TEST(AdvertisingData, ServiceUuidsOfEveryWidthInPhoneTextForm) {
  const Bytes data{
      0x05, 0x02, 0x0F, 0x18, 0xE0, 0xFF,  // incomplete 16-bit: 180F, FFE0
      0x05, 0x05, 0x78, 0x56, 0x34, 0x12,  // complete 32-bit: 12345678
      0x05, 0x04, 0x0A, 0x18, 0x00, 0x00,  // 32-bit on the base: 180A
      0x11, 0x07,                          // complete 128-bit, least significant byte first:
      0xFF, 0xEE, 0xDD, 0xCC, 0xBB, 0xAA, 0x99, 0x88, 0x77, 0x66, 0x55, 0x44, 0x33, 0x22, 0x11, 0x00,
      0x11, 0x06,  // 128-bit on the base: FE9A
      0xFB, 0x34, 0x9B, 0x5F, 0x80, 0x00, 0x00, 0x80, 0x00, 0x10, 0x00, 0x00, 0x9A, 0xFE, 0x00, 0x00,
  };
  Advertisement ad;
  // decodeAdvertisingData() fills `ad` and returns the fault, if there is one; a false result here
  // means that the data decoded without error.
  EXPECT_FALSE(decodeAdvertisingData(data, ad));
  EXPECT_EQ(ad.serviceUuids, (std::vector<std::string>{"180F", "FFE0", "12345678", "180A",
                                                        "00112233-4455-6677-8899-AABBCCDDEEFF", "FE9A"}));
  EXPECT_FALSE(ad.manufacturerData);
}

// The second structure, 59 00, neither replaces the first nor is appended to it.
TEST(AdvertisingData, FirstManufacturerStructureWinsAndKeepsCompanyFirst) {
  const Bytes data{0x04, 0xFF, 0x4C, 0x00, 0x02, 0x03, 0xFF, 0x59, 0x00};
  Advertisement ad;
  EXPECT_FALSE(decodeAdvertisingData(data, ad));
  EXPECT_EQ(ad.manufacturerData, (Bytes{0x4C, 0x00, 0x02}));
}

// A BTHome v2 frame (its format page's example: temperature 25.06 °C, humidity 50.55 %),
// an Eddystone UID frame and the other fields a sensor advertises.
TEST(AdvertisingData, ServiceDataNameTxPowerFlagsAndAppearance) {
  const Bytes data{
      0x02, 0x01, 0x06,                                            // flags: LE general discoverable, no BR/EDR
      0x0A, 0x16, 0xD2, 0xFC, 0x40, 0x02, 0xCA, 0x09, 0x03, 0xBF, 0x13,  // service data FCD2
      0x05, 0x16, 0xAA, 0xFE, 0x00, 0xE7,                          // service data FEAA (cut for the test)
      0x07, 0x21, 0x00, 0x01, 0x02, 0x03, 0x04, 0x05,              // 128-bit UUID, too short: a fault
  };
  Advertisement ad;
  // A fault does not clear `ad`: what the earlier structures gave stays in it, as the checks below
  // rely on.
  EXPECT_TRUE(decodeAdvertisingData(data, ad));  // the last structure
  ASSERT_EQ(ad.serviceData.size(), 2u);
  // The first two payload bytes, D2 FC, become the UUID text and are not repeated in the bytes
  // that follow.
  EXPECT_EQ(ad.serviceData[0], (ServiceData{"FCD2", {0x40, 0x02, 0xCA, 0x09, 0x03, 0xBF, 0x13}}));
  EXPECT_EQ(ad.serviceData[1], (ServiceData{"FEAA", {0x00, 0xE7}}));
  EXPECT_EQ(ad.flags, 0x06);

  const Bytes named{0x05, 0x08, 'A', 'T', 'C', '_',           // shortened name
                    0x06, 0x09, 'A', 'T', 'C', 0xFF, 'x',     // complete name with a stray byte
                    0x02, 0x0A, 0xF4,                         // TX power -12 dBm
                    0x03, 0x19, 0x40, 0x03,                   // appearance 0x0340 (sensor)
                    0x04, 0x16, 0xD2, 0xFC, 0x41,             // a second FCD2: the first is kept
                    0x06, 0x20, 0x78, 0x56, 0x34, 0x12, 0x01};  // 32-bit service data
  Advertisement more;
  EXPECT_FALSE(decodeAdvertisingData(named, more));
  // The complete name replaces the shortened "ATC_". The byte 0xFF can't occur in UTF-8, so it
  // becomes U+FFFD, written EF BF BD, and the name stays valid text.
  EXPECT_EQ(more.localName, "ATC\xEF\xBF\xBDx");
  // The byte is signed: 0xF4 is 244 - 256 = -12.
  EXPECT_EQ(more.txPowerLevel, -12);
  EXPECT_EQ(more.appearance, 0x0340);
  ASSERT_EQ(more.serviceData.size(), 2u);
  EXPECT_EQ(more.serviceData[0], (ServiceData{"FCD2", {0x41}}));
  EXPECT_EQ(more.serviceData[1], (ServiceData{"12345678", {0x01}}));
}

// For type 0x01 the top two bits of the address decide: 11 (0xC0) is static, 01 (0x40) resolvable
// and 00 (0x12) non-resolvable. The other types ignore those bits: 0x00 and 0x02 give a public
// address even with 0xC0 or 0x40 on top, and 0x03 gives a static one even with 0x12.
TEST(HciEventParser, AddressTypeFromTheReportAndARandomAddressTopBits) {
  struct Case {
    std::uint8_t type;
    std::uint8_t top;  // the address's most significant byte
    AddressType expected;
  };
  for (const Case& c : {Case{0x00, 0xC0, AddressType::Public}, Case{0x01, 0xC0, AddressType::RandomStatic},
                        Case{0x01, 0x40, AddressType::RandomResolvable}, Case{0x01, 0x12, AddressType::RandomNonResolvable},
                        Case{0x02, 0x40, AddressType::Public}, Case{0x03, 0x12, AddressType::RandomStatic}}) {
    // `c.top` comes last of the six address bytes because the address is sent least significant
    // byte first. The 0x00 after it is an empty data length, and 0xC4 is the RSSI, -60.
    const Bytes report = concat({{0x00, c.type, 0x06, 0x05, 0x04, 0x03, 0x02, c.top, 0x00}, {0xC4}});
    const auto reports = parseHciEvent(event(0x3E, concat({{0x02, 0x01}, report})));
    ASSERT_EQ(reports.advertisements.size(), 1u);
    EXPECT_EQ(reports.advertisements[0].addressType, c.expected) << int(c.type) << " " << int(c.top);
  }
}

// Three bytes can't be split into 16-bit UUIDs. The list is refused as a whole, so the complete
// FFE0 at its start isn't taken either.
TEST(AdvertisingData, UuidListOfWrongWidthIsAFault) {
  const Bytes data{0x04, 0x03, 0xE0, 0xFF, 0x01};
  Advertisement ad;
  auto fault = decodeAdvertisingData(data, ad);
  ASSERT_TRUE(fault);
  EXPECT_TRUE(ad.serviceUuids.empty());
}

}  // namespace
}  // namespace ovt::detail::hci
