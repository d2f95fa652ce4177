#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <variant>

#include "orvelant/OVTBeaconDataModel.h"

namespace ovt::detail {

// One field's value as a record is built from it, a view of where the value is kept
// (a dictionary entry, a row of the sensor log); monostate: the field's key is absent.
using RecordFieldValue = std::variant<std::monostate, NullMarker, std::int64_t, std::uint64_t, std::string_view, Date>;

// The keys a record reads its fields from, in the order of RecordFields.
inline constexpr std::array<std::string_view, 18> kRecordFieldKeys{
    "beaconType", "beaconId", "uuid", "major", "minor", "rssi", "txPower", "status", "statusUpdatedDate",
    "emergency", "battery", "temperature", "humidity", "uniqueId", "tbd", "xAccel", "yAccel", "zAccel"};

using RecordFields = std::array<RecordFieldValue, kRecordFieldKeys.size()>;

// The position of `key` in kRecordFieldKeys; none for a key that no field is read from.
constexpr std::optional<std::size_t> recordFieldIndex(std::string_view key) {
  for (std::size_t i = 0; i < kRecordFieldKeys.size(); ++i) {
    if (kRecordFieldKeys[i] == key) return i;
  }
  return std::nullopt;
}

// Makes records from their fields' values, each converted as initWithDictionary
// describes: the one conversion behind records from dictionaries and from log rows.
class RecordBuilder {
 public:
  static BeaconRecord make(const RecordFields& fields);
};

}  // namespace ovt::detail
