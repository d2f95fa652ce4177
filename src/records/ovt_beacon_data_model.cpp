#include <climits>
#include <cstdint>
#include <string_view>
#include <type_traits>

#include "orvelant/OVTBeaconDataModel.h"
#include "records/date_text.h"

namespace ovt {

namespace {

// How a record reads a value of another kind than its field's:
// - a text under a number key gives the integer its text starts with (optional
//   whitespace, an optional sign, decimal digits), 0 when it starts with none,
//   clamped to the signed 32-bit range, as the platform's text intValue reads it;
// - a date under a number key gives 0: a date has no integer value;
// - a number under a text key gives its decimal text;
// - a date under a text key gives its local "yyyy-MM-dd HH:mm:ss" text, the form the
//   sensor log writes;
// - under "statusUpdatedDate", a date is taken, a text in the log's
//   "yyyy-MM-dd HH:mm:ss" local form is read back as that date, anything else (the
//   null marker included) gives none.

constexpr const char* kLogDatePattern = "%Y-%m-%d %H:%M:%S";

std::int32_t leadingInt32(std::string_view text) {
  std::size_t at = 0;
  while (at < text.size() && (text[at] == ' ' || (text[at] >= '\t' && text[at] <= '\r'))) ++at;
  bool negative = false;
  if (at < text.size() && (text[at] == '+' || text[at] == '-')) negative = text[at++] == '-';
  // Accumulated as a negative number so that INT32_MIN needs no special case.
  std::int64_t value = 0;
  for (; at < text.size() && text[at] >= '0' && text[at] <= '9'; ++at) {
    value = value * 10 - (text[at] - '0');
    if (value < INT32_MIN) return negative ? INT32_MIN : INT32_MAX;
  }
  if (negative) return static_cast<std::int32_t>(value);
  return value < -INT32_MAX ? INT32_MAX : static_cast<std::int32_t>(-value);
}

// The platform's intValue: numbers keep their low 32 bits, taken as signed.
std::int32_t intValue(const SensorValue& value) {
  return std::visit(
      [](const auto& v) -> std::int32_t {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, std::int64_t> || std::is_same_v<T, std::uint64_t>) {
          return static_cast<std::int32_t>(v);
        } else if constexpr (std::is_same_v<T, std::string>) {
          return leadingInt32(v);
        } else {
          return 0;  // the null marker, a date
        }
      },
      value);
}

std::string text(const SensorValue& value) {
  return std::visit(
      [](const auto& v) -> std::string {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, std::string>) {
          return v;
        } else if constexpr (std::is_same_v<T, Date>) {
          return detail::formatLocalDate(v, kLogDatePattern);
        } else if constexpr (std::is_same_v<T, NullMarker>) {
          return {};
        } else {
          return std::to_string(v);
        }
      },
      value);
}

std::optional<Date> date(const SensorValue& value) {
  if (const auto* d = std::get_if<Date>(&value)) return *d;
  if (const auto* t = std::get_if<std::string>(&value)) return detail::parseLocalDate(*t);
  return std::nullopt;
}

// Number fields: absent gives 0.
std::int64_t numberAt(const SensorDictionary& dictionary, std::string_view key) {
  const auto it = dictionary.find(key);
  return it == dictionary.end() ? 0 : intValue(it->second);
}

// Text fields: absent gives none.
OVTBeaconDataModel::Text textAt(const SensorDictionary& dictionary, std::string_view key) {
  const auto it = dictionary.find(key);
  if (it == dictionary.end()) return std::nullopt;
  return text(it->second);
}

std::optional<Date> dateAt(const SensorDictionary& dictionary, std::string_view key) {
  const auto it = dictionary.find(key);
  if (it == dictionary.end()) return std::nullopt;
  return date(it->second);
}

}  // namespace

std::shared_ptr<OVTBeaconDataModel> OVTBeaconDataModel::initWithDictionary(const SensorDictionary* dictionary) {
  auto record = std::make_shared<OVTBeaconDataModel>();
  if (dictionary == nullptr) return record;
  const SensorDictionary& d = *dictionary;
  OVTBeaconDataModel& r = *record;
  // The unsigned type keeps the bits of the sign-widened value: -1 gives all bits set.
  r.beaconType_ = static_cast<std::uint64_t>(numberAt(d, "beaconType"));
  r.beaconId_ = textAt(d, "beaconId");
  r.uuid_ = textAt(d, "uuid");
  r.major_ = numberAt(d, "major");
  r.minor_ = numberAt(d, "minor");
  r.rssi_ = numberAt(d, "rssi");
  r.txPower_ = numberAt(d, "txPower");
  r.status_ = numberAt(d, "status");
  r.statusUpdatedDate_ = dateAt(d, "statusUpdatedDate");
  r.emergency_ = numberAt(d, "emergency");
  r.battery_ = numberAt(d, "battery");
  r.temperature_ = textAt(d, "temperature");
  r.humidity_ = textAt(d, "humidity");
  r.uniqueId_ = textAt(d, "uniqueId");
  r.tbd_ = textAt(d, "tbd");
  r.xAccel_ = textAt(d, "xAccel");
  r.yAccel_ = textAt(d, "yAccel");
  r.zAccel_ = textAt(d, "zAccel");
  return record;
}

}  // namespace ovt
