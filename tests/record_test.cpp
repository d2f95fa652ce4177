// SPDX-License-Identifier: Apache-2.0
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "orvelant/OVTBeaconDataModel.h"

namespace ovt {
namespace {

using namespace std::chrono_literals;

// 2016-03-14 09:05:07 in Seoul (UTC+9, no daylight saving).
constexpr Date kSeoulMorning{1457913907s};

// Every field of a record as text: numbers in decimal, texts quoted, "none" for an
// absent text or date, a date as seconds since 1970.
std::map<std::string, std::string> fieldsOf(const OVTBeaconDataModel& record) {
  // The quotes keep an empty text apart from an absent one, and a text that reads none apart from
  // the marker for no text.
  const auto text = [](const OVTBeaconDataModel::Text& t) { return t ? "\"" + *t + "\"" : std::string("none"); };
  const auto& date = record.statusUpdatedDate();
  // The date is cut to whole seconds, so kSeoulMorning + 250ms still prints as @1457913907.
  // std::to_string on beaconType gives an unsigned 64-bit value, which is why -1 shows up there as
  // 18446744073709551615.
  return {
      {"beaconType", std::to_string(record.beaconType())},
      {"beaconId", text(record.beaconId())},
      {"uuid", text(record.uuid())},
      {"major", std::to_string(record.major())},
      {"minor", std::to_string(record.minor())},
      {"rssi", std::to_string(record.rssi())},
      {"txPower", std::to_string(record.txPower())},
      {"status", std::to_string(record.status())},
      {"statusUpdatedDate",
       date ? "@" + std::to_string(std::chrono::duration_cast<std::chrono::seconds>(date->time_since_epoch()).count())
            : "none"},
      {"emergency", std::to_string(record.emergency())},
      {"battery", std::to_string(record.battery())},
      {"temperature", text(record.temperature())},
      {"humidity", text(record.humidity())},
      {"uniqueId", text(record.uniqueId())},
      {"tbd", text(record.tbd())},
      {"xAccel", text(record.xAccel())},
      {"yAccel", text(record.yAccel())},
      {"zAccel", text(record.zAccel())},
  };
}

// The fields of a record built from nothing, with `changes` applied.
std::map<std::string, std::string> expectedFields(const std::map<std::string, std::string>& changes) {
  // Starting from a default-built record lets a case list just what differs from it. A field that
  // changes without being listed still makes the comparison fail, because the whole map is
  // compared.
  auto fields = fieldsOf(OVTBeaconDataModel{});
  for (const auto& [key, value] : changes) {
    // Without this check a misspelled key would be inserted by the assignment below and show up
    // merely as a puzzling map difference. It is an EXPECT because ASSERT cannot be used in a
    // function that returns a value.
    EXPECT_TRUE(fields.contains(key)) << "no field " << key;
    fields[key] = value;
  }
  return fields;
}

// These eight keys, the nine text keys and statusUpdatedDate are the 18 fields that fieldsOf
// prints. A new field has to be added to fieldsOf and to one of these lists, or the null marker
// case will not cover it.
const std::vector<std::string> kNumberKeys{"beaconType", "major",  "minor",     "rssi",
                                           "txPower",    "status", "emergency", "battery"};
const std::vector<std::string> kTextKeys{"beaconId", "uuid",   "temperature", "humidity", "uniqueId",
                                         "tbd",      "xAccel", "yAccel",      "zAccel"};

// Puts the same value under all 18 keys, whatever type each one normally holds, so one call shows
// how a single kind of value converts for numbers, texts and the date.
SensorDictionary allKeys(const SensorValue& value) {
  SensorDictionary dictionary;
  for (const auto& key : kNumberKeys) dictionary[key] = value;
  for (const auto& key : kTextKeys) dictionary[key] = value;
  dictionary["statusUpdatedDate"] = value;
  return dictionary;
}

// One row of the conversion table. A result equal to the default may be listed or left out with
// the same effect: "abc" under rssi is listed as 0, while "- 5" under status is not listed and
// therefore has to give the default.
struct RecordCase {
  const char* name;
  std::optional<SensorDictionary> dictionary;  // nullopt: built from no dictionary
  std::map<std::string, std::string> changes;  // fields that differ from the empty record
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// RecordCase. Failures then show the case name instead of the raw bytes of the struct.
void PrintTo(const RecordCase& c, std::ostream* os) { *os << c.name; }

class RecordConversion : public ::testing::TestWithParam<RecordCase> {
 protected:
  void SetUp() override {
    // POSIX counts the offset westwards, so KST-9 means UTC+9. The date cases depend on it:
    // "2016-03-14 09:05:07" is 00:05:07 UTC, or 1457913907, whereas in UTC the same text would be
    // 32400 seconds later.
    setenv("TZ", "KST-9", 1);  // Seoul, without relying on the zone database
    // Makes the C library take up the changed TZ before a date is converted.
    tzset();
  }
};

TEST_P(RecordConversion, FieldsFollowTheConversionRules) {
  const RecordCase& c = GetParam();
  // nullopt selects the call with a null pointer, so having no dictionary at all is tested apart
  // from having a dictionary without entries.
  const auto record = c.dictionary ? OVTBeaconDataModel::initWithDictionary(*c.dictionary)
                                   : OVTBeaconDataModel::initWithDictionary(nullptr);
  ASSERT_NE(record, nullptr);
  // Comparing the two maps in one go makes a failure list every differing field of the case at
  // once.
  EXPECT_EQ(fieldsOf(*record), expectedFields(c.changes));
}

// The expected texts hold two quote characters, which is how fieldsOf prints an empty text.
// Numbers and the date are not listed, so for null markers they have to equal those of a default
// record.
const std::map<std::string, std::string> kAllTextsEmpty{
    {"beaconId", "\"\""}, {"uuid", "\"\""},   {"temperature", "\"\""}, {"humidity", "\"\""}, {"uniqueId", "\"\""},
    {"tbd", "\"\""},      {"xAccel", "\"\""}, {"yAccel", "\"\""},      {"zAccel", "\"\""}};

// Numbers and texts overflow differently. A number keeps its low 32 bits read as signed:
// 0x1'0000'0005 gives 5 and 0xFFFF'FFFF gives -1. A text is clamped instead: "99999999999" gives
// 2147483647. beaconType is cut the same way and then sign-extended to 64 bits: the low half of
// 0x1'8000'0000 is 0x8000'0000, or -2147483648, which as an unsigned value is 2^64 - 2^31 =
// 18446744071562067968. Key matching is exact, so a capital letter or a trailing space makes a key
// unknown.
const RecordCase kRecordCases[] = {
    {"NoDictionary", std::nullopt, {}},
    {"EmptyDictionary", SensorDictionary{}, {}},
    {"NullMarkersGiveZeroEmptyTextAndNoDate", allKeys(NullMarker{}), kAllTextsEmpty},
    {"AbsentTextIsNoneWhileNullMarkerIsEmpty",
     SensorDictionary{{"temperature", NullMarker{}}},
     {{"temperature", "\"\""}}},
    {"NegativeRssi", SensorDictionary{{"rssi", std::int64_t{-67}}}, {{"rssi", "-67"}}},
    {"NegativeBeaconTypeKeepsAllBits",
     SensorDictionary{{"beaconType", std::int64_t{-1}}},
     {{"beaconType", "18446744073709551615"}}},
    {"NumbersKeepTheirLowSignedThirtyTwoBits",
     SensorDictionary{{"major", std::int64_t{0x1'0000'0005}},
                      {"minor", std::int64_t{0x8000'0000}},
                      {"rssi", std::uint64_t{0xFFFF'FFFF'FFFF'FF00}},
                      {"txPower", std::int64_t{-(std::int64_t{1} << 40) - 3}},
                      {"status", std::uint64_t{0x1'0000'0001}},
                      {"emergency", std::int64_t{0x7FFF'FFFF}},
                      {"battery", std::uint64_t{0xFFFF'FFFF}},
                      {"beaconType", std::uint64_t{0x1'8000'0000}}},
     {{"major", "5"},
      {"minor", "-2147483648"},
      {"rssi", "-256"},
      {"txPower", "-3"},
      {"status", "1"},
      {"emergency", "2147483647"},
      {"battery", "-1"},
      {"beaconType", "18446744071562067968"}}},
    {"TextUnderNumberKeyReadsItsLeadingInteger",
     SensorDictionary{{"beaconType", std::string("-1")},
                      {"major", std::string("  -42abc")},
                      {"minor", std::string("+7")},
                      {"rssi", std::string("abc")},
                      {"txPower", std::string("99999999999")},
                      {"status", std::string("-99999999999")},
                      {"emergency", std::string("\t\n12 3")},
                      {"battery", std::string("")}},
     {{"beaconType", "18446744073709551615"},
      {"major", "-42"},
      {"minor", "7"},
      {"rssi", "0"},
      {"txPower", "2147483647"},
      {"status", "-2147483648"},
      {"emergency", "12"}}},
    {"TextAtTheThirtyTwoBitLimits",
     SensorDictionary{{"major", std::string("2147483647")},
                      {"minor", std::string("-2147483648")},
                      {"rssi", std::string("2147483648")},
                      {"txPower", std::string("-2147483649")},
                      {"status", std::string("- 5")}},
     {{"major", "2147483647"}, {"minor", "-2147483648"}, {"rssi", "2147483647"}, {"txPower", "-2147483648"}}},
    {"NumberUnderTextKeyGivesItsDecimalText",
     SensorDictionary{{"beaconId", std::int64_t{-5}}, {"uuid", std::uint64_t{18446744073709551615u}}},
     {{"beaconId", "\"-5\""}, {"uuid", "\"18446744073709551615\""}}},
    {"DateUnderOtherKeys",
     SensorDictionary{{"rssi", kSeoulMorning}, {"tbd", kSeoulMorning}},
     {{"tbd", "\"2016-03-14 09:05:07\""}}},
    {"DateIsTaken",
     SensorDictionary{{"statusUpdatedDate", kSeoulMorning + 250ms}},
     {{"statusUpdatedDate", "@1457913907"}}},
    {"DateTextIsReadBackInLocalTime",
     SensorDictionary{{"statusUpdatedDate", std::string("2016-03-14 09:05:07")}},
     {{"statusUpdatedDate", "@1457913907"}}},
    {"DateTextInAnotherFormGivesNoDate", SensorDictionary{{"statusUpdatedDate", std::string("20160314090507")}}, {}},
    {"NumberAsDateGivesNoDate", SensorDictionary{{"statusUpdatedDate", std::int64_t{1457913907}}}, {}},
    {"AsTheScannerBuildsANewSensor",
     SensorDictionary{{"beaconType", std::uint64_t{1}},
                      {"beaconId", std::string("00-1A-2B-3C-4D-5E")},
                      {"uuid", std::string("FFE0")},
                      {"rssi", std::int64_t{-58}},
                      {"status", std::int64_t{1}},
                      {"statusUpdatedDate", kSeoulMorning},
                      {"txPower", std::uint64_t{197}},
                      {"battery", std::uint64_t{100}},
                      {"temperature", std::string("23.45")},
                      {"humidity", std::string("")},
                      {"emergency", std::uint64_t{0}},
                      {"uniqueId", std::string("00-1A-2B-3C-4D-5E")},
                      {"tbd", std::string("01020A")},
                      {"xAccel", std::string("-200")},
                      {"yAccel", std::string("16")},
                      {"zAccel", std::string("1000")}},
     {{"beaconType", "1"},
      {"beaconId", "\"00-1A-2B-3C-4D-5E\""},
      {"uuid", "\"FFE0\""},
      {"rssi", "-58"},
      {"status", "1"},
      {"statusUpdatedDate", "@1457913907"},
      {"txPower", "197"},
      {"battery", "100"},
      {"temperature", "\"23.45\""},
      {"humidity", "\"\""},
      {"uniqueId", "\"00-1A-2B-3C-4D-5E\""},
      {"tbd", "\"01020A\""},
      {"xAccel", "\"-200\""},
      {"yAccel", "\"16\""},
      {"zAccel", "\"1000\""}}},
    {"AsRangingBuildsAnIBeacon",
     SensorDictionary{{"beaconType", std::uint64_t{2}},
                      {"beaconId", std::string("iBeacon")},
                      {"uuid", std::string("E2C56DB5-DFFB-48D2-B060-D0F5A71096E0")},
                      {"major", std::int64_t{1}},
                      {"minor", std::int64_t{65535}},
                      {"rssi", std::int64_t{-71}},
                      {"status", std::int64_t{1}},
                      {"statusUpdatedDate", kSeoulMorning}},
     {{"beaconType", "2"},
      {"beaconId", "\"iBeacon\""},
      {"uuid", "\"E2C56DB5-DFFB-48D2-B060-D0F5A71096E0\""},
      {"major", "1"},
      {"minor", "65535"},
      {"rssi", "-71"},
      {"status", "1"},
      {"statusUpdatedDate", "@1457913907"}}},
    {"BeaconIdAndUniqueIdAreReadApart",
     SensorDictionary{{"beaconId", std::string("A")}, {"uniqueId", std::string("B")}},
     {{"beaconId", "\"A\""}, {"uniqueId", "\"B\""}}},
    {"OtherKeysAreIgnored",
     SensorDictionary{{"Temperature", std::string("1.00")},
                      {"beaconType ", std::int64_t{3}},
                      {"proximity", std::int64_t{2}},
                      {"", std::string("x")}},
     {}},
};

// The case name becomes part of the test name, so it has to be unique in the table and made of
// letters and digits; GoogleTest rejects names with spaces or punctuation.
INSTANTIATE_TEST_SUITE_P(Cases, RecordConversion, ::testing::ValuesIn(kRecordCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(RecordSetters, SetUniqueIdSetsBeaconIdToo) {
  // Starts with two different values to show that the setter, unlike the dictionary, ties the
  // fields together: A and B both turn into C.
  const auto record = OVTBeaconDataModel::initWithDictionary(
      SensorDictionary{{"beaconId", std::string("A")}, {"uniqueId", std::string("B")}});
  record->setUniqueId(std::string("C"));
  EXPECT_EQ(record->uniqueId(), "C");
  EXPECT_EQ(record->beaconId(), "C");
  // Clearing follows the same path: both fields become absent, not empty texts.
  record->setUniqueId(std::nullopt);
  EXPECT_EQ(record->uniqueId(), std::nullopt);
  EXPECT_EQ(record->beaconId(), std::nullopt);
}

}  // namespace
}  // namespace ovt
