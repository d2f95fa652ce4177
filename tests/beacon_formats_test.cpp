// SPDX-License-Identifier: Apache-2.0
// The published vectors of each open format, field for field. Each case says where its
// bytes come from; "layout" means bytes built here from the format's published field
// table, for a boundary the published examples do not reach.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "orvelant/capture/Capture.h"
#include "orvelant/formats/BeaconFormats.h"

namespace ovt {
namespace {

// Decodes frames given as hex and compares the outcome with values taken from the published
// formats. A row passes through expectVectors, which parses the hex, wraps it in a FrameView, runs
// decodeFrame and checks status, format and fields. The fields are compared as one line of text
// built by describe, so their order, units and number of decimals are checked too. A failing
// status can still come with fields, namely those read before the bad byte. The last three tests
// cover what the tables leave out: the RSSI at one metre, the format masks and the packet id
// filter, which keeps state between calls.
struct Vector {
  const char* source;
  std::uint16_t id;  // service UUID or company id
  // Both letter cases occur in the rows, so parseHexBytes has to take either.
  const char* hex;
  DecodeStatus status;
  // A refused frame does not always give kNone: a BTHome value cut short still names kBTHome,
  // while a short RAWv2 or AltBeacon frame names nothing.
  BeaconFormat format;
  const char* fields;  // "name=value unit", one per field, in order, joined by "; "
};

// A reading without fields gives an empty string, which is what rows expect when nothing was
// decoded.
std::string describe(const FormatReading& reading) {
  std::string text;
  for (const ReadingField& field : reading.fieldList()) {
    // The separator goes before a field once there is text, so none is left at the end.
    if (!text.empty()) text += "; ";
    text += std::string(field.name) + "=" + fieldText(reading, field);
    // Fields without a unit get no trailing space: packet_id=63, but battery=94 %.
    if (!field.unit.empty()) text += " " + std::string(field.unit);
  }
  return text;
}

void expectVectors(FrameView::Kind kind, const std::vector<Vector>& vectors) {
  for (const Vector& v : vectors) {
    // All rows run inside one test, so the trace is what tells which row a failure belongs to.
    SCOPED_TRACE(std::string(v.source) + ": " + v.hex);
    const auto bytes = parseHexBytes(v.hex);
    // A fatal check, because the next line dereferences bytes. It leaves this function, so the
    // rows after one with bad hex are not run.
    ASSERT_TRUE(bytes.has_value());
    FrameView frame{kind, v.id, *bytes, {}};
    // Made anew for each row, so fields of one frame cannot show up in the next.
    FormatReading reading;
    // Status and format are compared as text so that a failure prints names. These checks are not
    // fatal, so one run shows all the differences of a row.
    EXPECT_EQ(statusText(decodeFrame(frame, reading)), statusText(v.status));
    EXPECT_EQ(formatName(reading.format), formatName(v.format));
    EXPECT_EQ(describe(reading), v.fields);
  }
}

constexpr auto kServiceData = FrameView::Kind::kServiceData;
constexpr auto kManufacturerData = FrameView::Kind::kManufacturerData;

// The first byte is the device information: 0x40 is version 2, 0x20 version 1, and in 0x41 the
// lowest bit marks encryption. After it come an object id and its value, low byte first: 02 ca09
// is 0x09CA = 2506, or 25.06 °C, and 02 f0d8 is 0xD8F0 = -10000, or -100.00 °C. With 0x42 a
// six-byte address stands before the first object and has to be skipped.
TEST(BeaconFormats, BTHomeVectors) {
  // Most objects carry no length, so an unknown id ends the decoding: in 40015dfe5d0903b718 the
  // battery is kept, but the humidity after fe is not reported. Text and raw are the exception: 53
  // 05 is followed by five characters. Repeated and unordered ids are kept in frame order.
  expectVectors(kServiceData, {
      {"bthome.io format page example, quoted in issue 21", 0xFCD2, "4002ca0903bf13", DecodeStatus::kOk,
       BeaconFormat::kBTHome, "temperature=25.06 °C; humidity=50.55 %"},
      {"bthome-ble issue 118, the maintainer's walk-through", 0xFCD2, "40003f015e02820803ac170c830b", DecodeStatus::kOk,
       BeaconFormat::kBTHome, "packet_id=63; battery=94 %; temperature=21.78 °C; humidity=60.60 %; voltage=2.947 V"},
      {"bthome-ble test_bthome_with_mac: address in the frame", 0xFCD2, "42b2188d38c1a404138a01", DecodeStatus::kOk,
       BeaconFormat::kBTHome, "pressure=1008.83 hPa"},
      {"bthome-ble test_bthome_battery_wrong_object_id_humidity", 0xFCD2, "40015dfe5d0903b718",
       DecodeStatus::kUnknownObject, BeaconFormat::kBTHome, "battery=93 %"},
      {"bthome-ble test_bthome_wrong_object_id", 0xFCD2, "40feca09", DecodeStatus::kUnknownObject,
       BeaconFormat::kBTHome, ""},
      {"layout: the same id twice, out of order", 0xFCD2, "4003bf1302ca0902f0d8", DecodeStatus::kOk,
       BeaconFormat::kBTHome, "humidity=50.55 %; temperature=25.06 °C; temperature=-100.00 °C"},
      {"layout: signed and 3- and 4-byte values", 0xFCD2, "404a0501450cfe5c00e1f5055bffffffff0b40420f", DecodeStatus::kOk,
       BeaconFormat::kBTHome, "voltage=26.1 V; temperature=-50.0 °C; power=1000000.00 W; count=-1; power=10000.00 W"},
      {"layout: binary sensors, button and dimmer events", 0xFCD2, "401101210023013a043c01fd", DecodeStatus::kOk,
       BeaconFormat::kBTHome, "opening=1; motion=0; occupancy=1; button=4; dimmer=1; steps=-3"},
      {"layout: text and raw objects carry their length", 0xFCD2, "40530548656c6c6f5403c0ffee2e2a", DecodeStatus::kOk,
       BeaconFormat::kBTHome, "text=Hello; raw=C0FFEE; humidity=42 %"},
      {"layout: the timestamp and the firmware version", 0xFCD2, "405000a3e16af2050403", DecodeStatus::kOk,
       BeaconFormat::kBTHome, "timestamp=1793172224 s; firmware_version=197637"},
      {"layout: a value cut short", 0xFCD2, "4002ca", DecodeStatus::kMalformed, BeaconFormat::kBTHome, ""},
      {"layout: version 1 in the device information", 0xFCD2, "2002ca09", DecodeStatus::kUnsupportedVersion,
       BeaconFormat::kNone, ""},
      {"bthome.io encryption example, without its key", 0xFCD2, "41a47266c95f730011223378237214",
       DecodeStatus::kEncryptedWithoutKey, BeaconFormat::kBTHome, ""},
  });
}

// Numbers here are high byte first, unlike BTHome. In the first TLM row 0bb8 is 3000 mV, 1a80 is
// 6784 / 256 = 26.50 °C, and 00002710 is 10000 tenths of a second, or 1000.0 s. Temperature 0x8000
// and voltage 0 mean there is no value, so those fields are left out instead of being reported as
// numbers.
TEST(BeaconFormats, EddystoneVectors) {
  // In a URL frame the byte after the power picks the scheme, and low byte values in the text
  // expand: 00 to ".com/" and 07 to ".com". The reserved 0x20 makes the frame malformed, yet the
  // URL read up to it stays in the reading. A UID frame is accepted with 18 bytes or with the two
  // reserved ones, 20.
  expectVectors(kServiceData, {
      {"Eddystone-URL protocol, its example URL https://goo.gl/Aq18zF", 0xFEAA, "10f803676f6f2e676c2f417131387a46",
       DecodeStatus::kOk, BeaconFormat::kEddystoneUrl, "tx_power_0m=-8 dBm; url=https://goo.gl/Aq18zF"},
      {"Eddystone-URL protocol: scheme 0x00 and expansion 0x07", 0xFEAA, "10eb006578616d706c6507", DecodeStatus::kOk,
       BeaconFormat::kEddystoneUrl, "tx_power_0m=-21 dBm; url=http://www.example.com"},
      {"Eddystone-URL protocol: expansion 0x00 inside the URL", 0xFEAA, "10000261006964", DecodeStatus::kOk,
       BeaconFormat::kEddystoneUrl, "tx_power_0m=0 dBm; url=http://a.com/id"},
      {"Eddystone-URL protocol: 0x0E-0x20 are reserved", 0xFEAA, "10000261200d", DecodeStatus::kMalformed,
       BeaconFormat::kEddystoneUrl, "tx_power_0m=0 dBm; url=http://a"},
      {"Eddystone-UID protocol layout, with the reserved bytes", 0xFEAA, "00e7edd1ebeac04e5defa0170bdb87539b670000",
       DecodeStatus::kOk, BeaconFormat::kEddystoneUid,
       "tx_power_0m=-25 dBm; namespace=EDD1EBEAC04E5DEFA017; instance=0BDB87539B67"},
      {"Eddystone-UID protocol layout, without them", 0xFEAA, "00e7edd1ebeac04e5defa0170bdb87539b67", DecodeStatus::kOk,
       BeaconFormat::kEddystoneUid, "tx_power_0m=-25 dBm; namespace=EDD1EBEAC04E5DEFA017; instance=0BDB87539B67"},
      {"Eddystone-TLM protocol layout: 3 V, 26.5 C (8.8 fixed point)", 0xFEAA, "20000bb81a800000010000002710",
       DecodeStatus::kOk, BeaconFormat::kEddystoneTlm,
       "voltage=3.000 V; temperature=26.50 °C; advertisement_count=256; uptime=1000.0 s"},
      {"Eddystone-TLM protocol: 0x8000 is no temperature, 0 V no battery", 0xFEAA, "200000008000ffffffff00000001",
       DecodeStatus::kOk, BeaconFormat::kEddystoneTlm, "advertisement_count=4294967295; uptime=0.1 s"},
      {"Eddystone-TLM protocol: negative temperature", 0xFEAA, "20000c80ff800000000000000000", DecodeStatus::kOk,
       BeaconFormat::kEddystoneTlm, "voltage=3.200 V; temperature=-0.50 °C; advertisement_count=0; uptime=0.0 s"},
      {"Eddystone-TLM protocol: version 1 is the encrypted TLM", 0xFEAA, "2001000000000000000000000000",
       DecodeStatus::kUnsupportedVersion, BeaconFormat::kNone, ""},
      {"Eddystone protocol: EID frames are not decoded", 0xFEAA, "30e70102030405060708", DecodeStatus::kUnsupportedVersion,
       BeaconFormat::kNone, ""},
  });
}

TEST(BeaconFormats, EddystoneGivesTheRssiAtOneMetre) {
  const auto bytes = *parseHexBytes("10f803676f6f2e676c2f417131387a46");
  FormatReading reading;
  // Fatal, so the values below are not judged after a failed decode.
  ASSERT_EQ(decodeFrame({kServiceData, 0xFEAA, bytes, {}}, reading), DecodeStatus::kOk);
  EXPECT_TRUE(reading.hasRssiAtOneMetre);
  EXPECT_EQ(reading.rssiAtOneMetre, -8 - 41);  // the protocol: 41 dB lost between 0 m and 1 m

  // The weakest power a byte holds is still 41 dB weaker at 1 m (found by the fuzz target).
  const auto weakest = *parseHexBytes("0080edd1ebeac04e5defa0170bdb87539b67");
  // The same reading is used again, so this decode must replace the earlier -49. Power byte 0x80
  // is -128, which gives -169 at one metre: the field has to hold values below the range of a
  // signed byte.
  ASSERT_EQ(decodeFrame({kServiceData, 0xFEAA, weakest, {}}, reading), DecodeStatus::kOk);
  EXPECT_EQ(reading.rssiAtOneMetre, -128 - 41);
}

// The frame is be ac, a 20-byte beacon id, the reference RSSI and one reserved byte, 24 in all; c5
// is -59 as a signed byte. The second row uses 0x0499, also the id of the Ruuvi rows, so the
// leading bytes and not the company must pick the format.
TEST(BeaconFormats, AltBeaconVectors) {
  expectVectors(kManufacturerData, {
      {"AltBeacon protocol layout; beacon id of the reference library's tests", 0x0118,
       "beac2f234454cf6d4a0fadf2f4911ba9ffa600010002c500", DecodeStatus::kOk, BeaconFormat::kAltBeacon,
       "beacon_id=2F234454CF6D4A0FADF2F4911BA9FFA600010002; reference_rssi=-59 dBm; manufacturer_reserved=0"},
      {"AltBeacon protocol: any company may send it", 0x0499, "beac000102030405060708090a0b0c0d0e0f10111213bf7f",
       DecodeStatus::kOk, BeaconFormat::kAltBeacon,
       "beacon_id=000102030405060708090A0B0C0D0E0F10111213; reference_rssi=-65 dBm; manufacturer_reserved=127"},
      {"AltBeacon protocol: the frame is 24 bytes", 0x0118, "beac2f234454cf6d4a0fadf2f4911ba9ffa600010002c5",
       DecodeStatus::kMalformed, BeaconFormat::kNone, ""},
      {"an iBeacon is not an AltBeacon", 0x004C, "0215e2c56db5dffb48d2b060d0f5a71096e000010002c5",
       DecodeStatus::kOk, BeaconFormat::kIBeacon,
       "uuid=E2C56DB5-DFFB-48D2-B060-D0F5A71096E0; major=1; minor=2; measured_power=-59 dBm"},
  });
}

// Worked from the first row: 12fc is 4860 steps of 0.005 °C, and c37c is 50044 + 50000 Pa. Voltage
// and power share ac36: the upper 11 bits are 1377, plus 1600 gives 2977 mV, and the lower five
// are 22, times 2 minus 40 gives 4 dBm.
TEST(BeaconFormats, RuuviVectors) {
  // The lowest signed value is 0x8001 because 0x8000 means not available. A frame with all fields
  // unavailable is still kOk, with an empty reading.
  expectVectors(kManufacturerData, {
      {"docs.ruuvi.com RAWv2 test vector: valid data", 0x0499, "0512fc5394c37c0004fffc040cac364200cdcbb8334c884f",
       DecodeStatus::kOk, BeaconFormat::kRuuviRawV2,
       "temperature=24.300 °C; humidity=53.4900 %; pressure=1000.44 hPa; acceleration_x=0.004 g; "
       "acceleration_y=-0.004 g; acceleration_z=1.036 g; voltage=2.977 V; tx_power=4 dBm; movement_counter=66; "
       "measurement_sequence=205; mac=CB:B8:33:4C:88:4F"},
      {"docs.ruuvi.com RAWv2 test vector: maximum values", 0x0499, "057fffFFFEFFFE7FFF7FFF7FFFFFDEFEFFFECBB8334C884F",
       DecodeStatus::kOk, BeaconFormat::kRuuviRawV2,
       "temperature=163.835 °C; humidity=163.8350 %; pressure=1155.34 hPa; acceleration_x=32.767 g; "
       "acceleration_y=32.767 g; acceleration_z=32.767 g; voltage=3.646 V; tx_power=20 dBm; movement_counter=254; "
       "measurement_sequence=65534; mac=CB:B8:33:4C:88:4F"},
      {"docs.ruuvi.com RAWv2 test vector: minimum values, as corrected in ruuvi-sensor-protocols#30", 0x0499,
       "058001000000008001800180010000000000CBB8334C884F", DecodeStatus::kOk, BeaconFormat::kRuuviRawV2,
       "temperature=-163.835 °C; humidity=0.0000 %; pressure=500.00 hPa; acceleration_x=-32.767 g; "
       "acceleration_y=-32.767 g; acceleration_z=-32.767 g; voltage=1.600 V; tx_power=-40 dBm; movement_counter=0; "
       "measurement_sequence=0; mac=CB:B8:33:4C:88:4F"},
      {"docs.ruuvi.com RAWv2 test vector: invalid values, every field not available", 0x0499,
       "058000FFFFFFFF800080008000FFFFFFFFFFFFFFFFFFFFFF", DecodeStatus::kOk, BeaconFormat::kRuuviRawV2, ""},
      {"docs.ruuvi.com: data format 3 is not decoded", 0x0499, "03291A1ECE1EFC18F94202CA0B53",
       DecodeStatus::kUnsupportedVersion, BeaconFormat::kNone, ""},
      {"RAWv2 cut short", 0x0499, "0512fc5394c37c0004fffc040cac364200cdcbb8334c88", DecodeStatus::kMalformed,
       BeaconFormat::kNone, ""},
      {"another company's data", 0x0059, "0512fc5394c37c0004fffc040cac364200cdcbb8334c884f",
       DecodeStatus::kNotThisFormat, BeaconFormat::kNone, ""},
  });
}

// Both layouts arrive under 0x181A but differ in length, 13 bytes against 15, and in byte order.
// The first has 00e6 = 230 tenths of a degree; the second has fc08 = 0x08FC = 2300 hundredths and
// its address reversed. Both must give the same address text.
TEST(BeaconFormats, AtcThermometerVectors) {
  expectVectors(kServiceData, {
      {"atc1441 README layout (big-endian, 0.1 C)", 0x181A, "a4c1388d18b200e63a5d0b5417", DecodeStatus::kOk,
       BeaconFormat::kAtc1441,
       "mac=A4:C1:38:8D:18:B2; temperature=23.0 °C; humidity=58 %; battery=93 %; voltage=2.900 V; frame_counter=23"},
      {"atc1441 README layout: below zero", 0x181A, "a4c1388d18b2ffce3a5d0b5417", DecodeStatus::kOk,
       BeaconFormat::kAtc1441,
       "mac=A4:C1:38:8D:18:B2; temperature=-5.0 °C; humidity=58 %; battery=93 %; voltage=2.900 V; frame_counter=23"},
      {"pvvx README custom format (little-endian, address reversed)", 0x181A, "b2188d38c1a4fc08a816540b5d1704",
       DecodeStatus::kOk, BeaconFormat::kPvvx,
       "mac=A4:C1:38:8D:18:B2; temperature=23.00 °C; humidity=58.00 %; voltage=2.900 V; battery=93 %; "
       "measurement_count=23; flags=4"},
      {"pvvx README custom format: below zero", 0x181A, "b2188d38c1a438ffa816540b5d1704", DecodeStatus::kOk,
       BeaconFormat::kPvvx,
       "mac=A4:C1:38:8D:18:B2; temperature=-2.00 °C; humidity=58.00 %; voltage=2.900 V; battery=93 %; "
       "measurement_count=23; flags=4"},
      {"pvvx README: its encrypted layouts are other lengths", 0x181A, "0102030405060708090a0b", DecodeStatus::kUnsupportedVersion,
       BeaconFormat::kNone, ""},
  });
}

// A list name can stand for a family: "eddystone" includes TLM, and "atc" includes the pvvx
// layout.
TEST(BeaconFormats, FormatListsName) {
  EXPECT_TRUE(formatInMask(formatMask("eddystone"), BeaconFormat::kEddystoneTlm));
  EXPECT_FALSE(formatInMask(formatMask("eddystone"), BeaconFormat::kBTHome));
  EXPECT_TRUE(formatInMask(formatMask("atc"), BeaconFormat::kPvvx));
  EXPECT_TRUE(formatInMask(formatMask("ibeacon"), BeaconFormat::kIBeacon));
  // Covers the values 1 through kIBeacon. A format numbered after kIBeacon is not checked here
  // until the bound is moved.
  for (int f = 1; f <= static_cast<int>(BeaconFormat::kIBeacon); ++f) {
    EXPECT_TRUE(formatInMask(formatMask("all"), static_cast<BeaconFormat>(f)));
  }
  EXPECT_FALSE(formatInMask(formatMask("all"), BeaconFormat::kNone));
  // The name of a single Eddystone format is not a list name; it gives an empty mask, not the
  // family's.
  EXPECT_EQ(formatMask("eddystone-uid"), 0U);
}

TEST(BeaconFormats, PacketIdFilterDropsOnlyRepeats) {
  // bthome-ble test_identical_packet_id and test_increasing_packet_id: the same id
  // again is a repeat; any other, rolling over included, is new.
  PacketIdFilter filter;
  const std::array<std::uint8_t, 6> sensor{0xA4, 0xC1, 0x38, 0x8D, 0x18, 0xB2};
  const std::array<std::uint8_t, 6> other{0xA4, 0xC1, 0x38, 0x00, 0x00, 0x01};
  // In these frames object id 00 is the packet id: 400009 carries 9, 4000fd carries 253 and 40002f
  // carries 47.
  auto reading = [](const char* hex) {
    FormatReading r;
    const auto bytes = *parseHexBytes(hex);
    decodeFrame({kServiceData, 0xFCD2, bytes, {}}, r);
    return r;
  };
  // The order of these calls matters, since each answer depends on what the filter has already
  // seen from that address.
  EXPECT_FALSE(filter.isRepeat(sensor, reading("400009")));
  EXPECT_TRUE(filter.isRepeat(sensor, reading("400009")));
  EXPECT_FALSE(filter.isRepeat(other, reading("400009")));  // per device
  EXPECT_FALSE(filter.isRepeat(sensor, reading("4000fd")));
  // 47 after 253 is new, so the filter must compare for equality and not for a rising id.
  EXPECT_FALSE(filter.isRepeat(sensor, reading("40002f")));
  EXPECT_FALSE(filter.isRepeat(sensor, reading("4002ca09")));  // no packet id: never a repeat
  EXPECT_FALSE(filter.isRepeat(sensor, reading("4002ca09")));
}

}  // namespace
}  // namespace ovt
