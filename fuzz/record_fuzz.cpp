// SPDX-License-Identifier: Apache-2.0
// Arbitrary sensor dictionaries through the record's construction: every field follows
// from its own key alone, numbers stay in the signed 32-bit range, texts keep none and
// "" apart, and a status date read from text renders back as that text.
#include <fuzzer/FuzzedDataProvider.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <string>

#include "orvelant/OVTBeaconDataModel.h"
#include "records/date_text.h"

namespace {

using ovt::OVTBeaconDataModel;
using ovt::SensorDictionary;
using ovt::SensorValue;

void check(bool condition) {
  if (!condition) std::abort();
}

// The record's 18 keys and one it ignores.
constexpr std::array<const char*, 19> kKeys{
    "beaconType", "beaconId", "uuid",        "major",    "minor",    "rssi", "txPower", "status", "statusUpdatedDate",
    "emergency",  "battery",  "temperature", "humidity", "uniqueId", "tbd",  "xAccel",  "yAccel", "zAccel",
    "other"};

// Draws one of the value kinds, with integers from the full 64-bit ranges so that narrowing to 32
// bits is exercised. Once the input has run out, the provider returns the lowest choice, which
// makes the value a null marker.
SensorValue anyValue(FuzzedDataProvider& input) {
  switch (input.ConsumeIntegralInRange(0, 4)) {
    case 0:
      return ovt::NullMarker{};
    case 1:
      return input.ConsumeIntegral<std::int64_t>();
    case 2:
      return input.ConsumeIntegral<std::uint64_t>();
    case 3:
      return input.ConsumeRandomLengthString(32);
    default:  // within the ±292 years that a nanosecond date can hold
      // 2^33 seconds is about 272 years either side of the epoch.
      return ovt::Date(std::chrono::seconds(input.ConsumeIntegralInRange<std::int64_t>(-(1LL << 33), 1LL << 33)));
  }
}

// Null means the key is absent, which the text checks must tell apart from a null marker stored
// under it. The pointer refers into the dictionary, so it must not be changed while the result is
// in use.
const SensorValue* valueAt(const SensorDictionary& dictionary, const char* key) {
  const auto it = dictionary.find(key);
  return it == dictionary.end() ? nullptr : &it->second;
}

// Expects integers to keep their low 32 bits, read as signed: 4294967295 gives -1 and 2147483648
// gives -2147483648. A text value is held to the range check alone.
void checkNumber(const SensorDictionary& dictionary, const char* key, std::int64_t field) {
  check(field >= INT32_MIN && field <= INT32_MAX);
  const SensorValue* value = valueAt(dictionary, key);
  if (value == nullptr || std::holds_alternative<ovt::NullMarker>(*value) ||
      std::holds_alternative<ovt::Date>(*value)) {
    check(field == 0);
  } else if (const auto* n = std::get_if<std::int64_t>(value)) {
    check(field == static_cast<std::int32_t>(*n));
  } else if (const auto* u = std::get_if<std::uint64_t>(value)) {
    check(field == static_cast<std::int32_t>(*u));
  }
}

// A field is none exactly when its key is absent, so a null marker must give a present but empty
// text. For a date value only presence is checked.
void checkText(const SensorDictionary& dictionary, const char* key, const OVTBeaconDataModel::Text& field) {
  const SensorValue* value = valueAt(dictionary, key);
  check(field.has_value() == (value != nullptr));
  if (value == nullptr) return;
  if (std::holds_alternative<ovt::NullMarker>(*value)) check(field->empty());
  if (const auto* t = std::get_if<std::string>(value)) check(*field == *t);
  if (const auto* n = std::get_if<std::int64_t>(value)) check(*field == std::to_string(*n));
  if (const auto* u = std::get_if<std::uint64_t>(value)) check(*field == std::to_string(*u));
}

void checkDate(const SensorDictionary& dictionary, const std::optional<ovt::Date>& field) {
  const SensorValue* value = valueAt(dictionary, "statusUpdatedDate");
  if (value != nullptr && std::holds_alternative<ovt::Date>(*value)) {
    // An empty optional compares unequal to a date, so a lost date fails here too.
    check(field == std::get<ovt::Date>(*value));
  } else if (value != nullptr && std::holds_alternative<std::string>(*value)) {
    const auto& text = std::get<std::string>(*value);
    // A text may be refused and leave the field none. One that is taken must render back character
    // for character, so a form without zero padding, such as "2024-1-5 00:00:00", must not be
    // accepted.
    if (field) check(ovt::detail::formatLocalDate(*field, "%Y-%m-%d %H:%M:%S") == text);
  } else {
    check(!field.has_value());
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  setenv("TZ", "UTC", 1);  // no daylight-saving gaps: every date text read renders back the same
  // Makes the C library take up the new TZ before the first input is run, as local-time
  // conversions depend on it.
  tzset();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider input(data, size);
  SensorDictionary dictionary;
  while (input.remaining_bytes() > 0) {
    // Each round uses up at least the byte that picks the key, so the loop ends. A repeated key
    // replaces the earlier value, and the checks below compare against the last one.
    dictionary.insert_or_assign(kKeys[input.ConsumeIntegralInRange<std::size_t>(0, kKeys.size() - 1)], anyValue(input));
  }
  const auto record = OVTBeaconDataModel::initWithDictionary(dictionary);
  const auto& r = *record;

  // The getter is unsigned and holds the sign-extended bits: -1 is stored as 64 set bits, and the
  // cast brings it back to -1 for the range check.
  checkNumber(dictionary, "beaconType", static_cast<std::int64_t>(r.beaconType()));
  checkNumber(dictionary, "major", r.major());
  checkNumber(dictionary, "minor", r.minor());
  checkNumber(dictionary, "rssi", r.rssi());
  checkNumber(dictionary, "txPower", r.txPower());
  checkNumber(dictionary, "status", r.status());
  checkNumber(dictionary, "emergency", r.emergency());
  checkNumber(dictionary, "battery", r.battery());
  // beaconId and uniqueId are each checked against their own key: construction must not copy one
  // into the other, as setUniqueId() does.
  checkText(dictionary, "beaconId", r.beaconId());
  checkText(dictionary, "uuid", r.uuid());
  checkText(dictionary, "temperature", r.temperature());
  checkText(dictionary, "humidity", r.humidity());
  checkText(dictionary, "uniqueId", r.uniqueId());
  checkText(dictionary, "tbd", r.tbd());
  checkText(dictionary, "xAccel", r.xAccel());
  checkText(dictionary, "yAccel", r.yAccel());
  checkText(dictionary, "zAccel", r.zAccel());
  checkDate(dictionary, r.statusUpdatedDate());
  return 0;
}
