#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "orvelant/SensorPayload.h"

namespace ovt {
namespace {

using Bytes = std::vector<std::uint8_t>;

const Bytes kFirstExample{0x29, 0x09, 0xD7, 0x11, 0xC5, 0x64, 0x00, 0x00, 0x1A, 0x2B, 0x3C,
                          0x4D, 0x5E, 0xFF, 0x38, 0x00, 0x10, 0x03, 0xE8, 0x01, 0x02, 0x0A};
const Bytes kSecondExample{0xFE, 0xFF, 0x00, 0x00, 0x00, 0x00, 0x01, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
                           0xFF, 0x80, 0x00, 0x7F, 0xFF, 0x00, 0x00, 0xAB, 0xCD, 0xEF, 0x99};

const SensorDictionary kFirstExampleEntries{
    {"temperature", std::string("23.45")}, {"humidity", std::string("45.67")},
    {"txPower", std::uint64_t{197}},       {"battery", std::uint64_t{100}},
    {"emergency", std::uint64_t{0}},       {"uniqueId", std::string("00-1A-2B-3C-4D-5E")},
    {"xAccel", std::string("-200")},       {"yAccel", std::string("16")},
    {"zAccel", std::string("1000")},       {"tbd", std::string("01020A")}};

const SensorDictionary kSecondExampleEntries{
    {"temperature", std::string("-0.02")}, {"humidity", std::string("")},
    {"txPower", std::uint64_t{0}},         {"battery", std::uint64_t{0}},
    {"emergency", std::uint64_t{1}},       {"uniqueId", std::string("FF-FF-FF-FF-FF-FF")},
    {"xAccel", std::string("-32768")},     {"yAccel", std::string("32767")},
    {"zAccel", std::string("0")},          {"tbd", std::string("ABCDEF")}};

// What 22 zero bytes decode to.
const SensorDictionary kZeroEntries{{"temperature", std::string("")}, {"humidity", std::string("")},
                                    {"txPower", std::uint64_t{0}},    {"battery", std::uint64_t{0}},
                                    {"emergency", std::uint64_t{0}},  {"uniqueId", std::string("00-00-00-00-00-00")},
                                    {"xAccel", std::string("0")},     {"yAccel", std::string("0")},
                                    {"zAccel", std::string("0")},     {"tbd", std::string("000000")}};

SensorDictionary decodedEntries(const Bytes& bytes) {
  const auto payload = decodeSensorPayload(bytes);
  EXPECT_TRUE(payload.has_value());
  return payload ? toSensorDictionary(*payload) : SensorDictionary{};
}

TEST(PayloadDecoder, WorkedExamples) {
  EXPECT_EQ(decodedEntries(kFirstExample), kFirstExampleEntries);
  EXPECT_EQ(decodedEntries(kSecondExample), kSecondExampleEntries);  // its 23rd byte is ignored
}

// The worked examples' fields, encoded: the bytes they were decoded from.
TEST(PayloadEncoder, WritesTheWorkedExamples) {
  const struct {
    SensorReading reading;
    const Bytes& bytes;
  } cases[] = {
      {{2345, 4567, 197, 100, 0, {0x00, 0x1A, 0x2B, 0x3C, 0x4D, 0x5E}, -200, 16, 1000, {0x01, 0x02, 0x0A}}, kFirstExample},
      {{-2, 0, 0, 0, 1, {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, -32768, 32767, 0, {0xAB, 0xCD, 0xEF}}, kSecondExample},
  };
  for (const auto& c : cases) {
    std::array<std::uint8_t, kSensorPayloadSize> out;
    out.fill(0x5A);  // every byte must be written
    encodeSensorPayload(c.reading, out);
    EXPECT_EQ(Bytes(out.begin(), out.end()), Bytes(c.bytes.begin(), c.bytes.begin() + kSensorPayloadSize));
  }
}

// A payload of zeros with `bytes` written at `offset`, and the entries that then differ.
struct FieldCase {
  const char* name;
  std::size_t offset;
  Bytes bytes;
  SensorDictionary changes;
};

void PrintTo(const FieldCase& c, std::ostream* os) { *os << c.name; }

class PayloadFields : public ::testing::TestWithParam<FieldCase> {};

TEST_P(PayloadFields, DecodeAtTheirBoundaries) {
  const FieldCase& c = GetParam();
  Bytes payload(kSensorPayloadSize, 0);
  std::copy(c.bytes.begin(), c.bytes.end(), payload.begin() + static_cast<std::ptrdiff_t>(c.offset));
  SensorDictionary expected = kZeroEntries;
  for (const auto& [key, value] : c.changes) expected.at(key) = value;
  EXPECT_EQ(decodedEntries(payload), expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PayloadFields,
    ::testing::Values(
        FieldCase{"TemperatureSmallestStep", 0, {0x01, 0x00}, {{"temperature", std::string("0.01")}}},
        FieldCase{"TemperatureAllOnesIsSigned", 0, {0xFF, 0xFF}, {{"temperature", std::string("-0.01")}}},
        FieldCase{"TemperatureLowest", 0, {0x00, 0x80}, {{"temperature", std::string("-327.68")}}},
        FieldCase{"TemperatureHighest", 0, {0xFF, 0x7F}, {{"temperature", std::string("327.67")}}},
        FieldCase{"TemperatureWholeDegrees", 0, {0x9C, 0xFF}, {{"temperature", std::string("-1.00")}}},
        FieldCase{"HumidityAllOnesIsUnsigned", 2, {0xFF, 0xFF}, {{"humidity", std::string("655.35")}}},
        FieldCase{"HumidityHighByteSecond", 2, {0x00, 0x01}, {{"humidity", std::string("2.56")}}},
        FieldCase{
            "OneByteNumbersAreUnsigned",
            4,
            {0xC5, 0xFF, 0x80},
            {{"txPower", std::uint64_t{197}}, {"battery", std::uint64_t{255}}, {"emergency", std::uint64_t{128}}}},
        FieldCase{"UniqueIdUpperCaseInPayloadOrder",
                  7,
                  {0x0A, 0x1B, 0xC2, 0xD3, 0xE4, 0xF5},
                  {{"uniqueId", std::string("0A-1B-C2-D3-E4-F5")}}},
        FieldCase{"AccelerationsHighByteFirst",
                  13,
                  {0x00, 0x01, 0xFF, 0xFF, 0x01, 0x00},
                  {{"xAccel", std::string("1")}, {"yAccel", std::string("-1")}, {"zAccel", std::string("256")}}},
        FieldCase{"TbdUpperCaseNoSeparator", 19, {0x0A, 0xB0, 0x0C}, {{"tbd", std::string("0AB00C")}}}));

// The sensors' reference: the quotient in single precision, widened, "%0.2f".
template <typename Raw>
std::string referenceHundredths(std::uint16_t raw) {
  if (raw == 0) return "";
  char text[32];
  std::snprintf(text, sizeof text, "%0.2f", static_cast<double>(static_cast<float>(static_cast<Raw>(raw)) / 100.0f));
  return text;
}

TEST(PayloadDecoder, EverySixteenBitValueFormatsAsThePrintfReference) {
  Bytes bytes(kSensorPayloadSize, 0);
  SensorPayload payload;
  for (std::uint32_t value = 0; value <= 0xFFFF; ++value) {
    const auto raw = static_cast<std::uint16_t>(value);
    const auto low = static_cast<std::uint8_t>(raw & 0xFF);
    const auto high = static_cast<std::uint8_t>(raw >> 8);
    bytes[0] = bytes[2] = low;
    bytes[1] = bytes[3] = high;
    bytes[13] = high;
    bytes[14] = low;
    ASSERT_TRUE(decodeSensorPayload(bytes, payload));
    ASSERT_EQ(payload.temperature, referenceHundredths<std::int16_t>(raw)) << raw;
    ASSERT_EQ(payload.humidity, referenceHundredths<std::uint16_t>(raw)) << raw;
    ASSERT_EQ(payload.xAccel, std::to_string(static_cast<std::int16_t>(raw))) << raw;
  }
}

TEST(PayloadDecoder, ShortDataIsRefusedWithoutReadingPastItsEnd) {
  SensorPayload out;
  ASSERT_TRUE(decodeSensorPayload(kFirstExample, out));
  const SensorPayload before = out;
  for (std::size_t size = 0; size < kSensorPayloadSize; ++size) {
    // A heap block of exactly `size` bytes, so that a read beyond it is caught under ASan.
    const auto block = std::make_unique<std::uint8_t[]>(size);
    std::copy_n(kFirstExample.begin(), size, block.get());
    const std::span<const std::uint8_t> data(block.get(), size);
    EXPECT_EQ(decodeSensorPayload(data), std::nullopt) << size;
    EXPECT_FALSE(decodeSensorPayload(data, out)) << size;
    EXPECT_EQ(out, before) << size;
  }
}

TEST(PayloadDecoder, BytesAfterThePayloadAreIgnored) {
  Bytes longer = kFirstExample;
  longer.insert(longer.end(), 100, 0xEE);
  EXPECT_EQ(decodedEntries(longer), kFirstExampleEntries);
}

TEST(PayloadDecoder, DecodingIntoAUsedPayloadReplacesEveryEntry) {
  SensorPayload out;
  ASSERT_TRUE(decodeSensorPayload(kFirstExample, out));
  ASSERT_TRUE(decodeSensorPayload(kSecondExample, out));
  EXPECT_EQ(toSensorDictionary(out), kSecondExampleEntries);
}

TEST(PayloadDecoder, ByteTextsCoverEveryByteInOrder) {
  EXPECT_EQ(byteTexts({}), std::vector<std::string>{});
  const std::vector<std::string> texts = byteTexts(kSecondExample);
  ASSERT_EQ(texts.size(), kSecondExample.size());
  EXPECT_EQ(texts.front(), "FE");
  EXPECT_EQ(texts[6], "01");
  EXPECT_EQ(texts[19], "AB");
  EXPECT_EQ(texts.back(), "99");
  EXPECT_EQ(byteTexts(Bytes{0x0A, 0x00, 0xF0}), (std::vector<std::string>{"0A", "00", "F0"}));
}

}  // namespace
}  // namespace ovt
