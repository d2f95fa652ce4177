#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <tuple>
#include <utility>
#include <variant>

#include "orvelant/OVTBeaconDataModel.h"

namespace ovt::detail {

// What a field holds: Unsigned a 64-bit unsigned number, Integer a signed one, Text a
// text that may be none, Date a date that may be none.
enum class RecordFieldKind { Unsigned, Integer, Text, Date };

struct RecordField {
  std::string_view key;
  RecordFieldKind kind;
};

// The 18 fields of a record, in the order of the sensor log's columns: the one table
// behind the record's dictionary, the log's attributes and the JSON forms.
inline constexpr std::array<RecordField, 18> kRecordFields{{
    {"beaconType", RecordFieldKind::Unsigned},
    {"beaconId", RecordFieldKind::Text},
    {"uuid", RecordFieldKind::Text},
    {"major", RecordFieldKind::Integer},
    {"minor", RecordFieldKind::Integer},
    {"rssi", RecordFieldKind::Integer},
    {"txPower", RecordFieldKind::Integer},
    {"status", RecordFieldKind::Integer},
    {"statusUpdatedDate", RecordFieldKind::Date},
    {"emergency", RecordFieldKind::Integer},
    {"battery", RecordFieldKind::Integer},
    {"temperature", RecordFieldKind::Text},
    {"humidity", RecordFieldKind::Text},
    {"uniqueId", RecordFieldKind::Text},
    {"tbd", RecordFieldKind::Text},
    {"xAccel", RecordFieldKind::Text},
    {"yAccel", RecordFieldKind::Text},
    {"zAccel", RecordFieldKind::Text},
}};

// Calls `f(std::integral_constant<std::size_t, i>{})` for each field index i, in order:
// the index is a constant, so `f` can pick each field's own type.
template <typename F>
constexpr void forEachRecordFieldIndex(F&& f) {
  [&]<std::size_t... i>(std::index_sequence<i...>) {
    (f(std::integral_constant<std::size_t, i>{}), ...);
  }(std::make_index_sequence<kRecordFields.size()>{});
}

// One field's value as a record is built from it, a view of where the value is kept
// (a dictionary entry, a row of the sensor log); monostate: the field's key is absent.
using RecordFieldValue = std::variant<std::monostate, NullMarker, std::int64_t, std::uint64_t, std::string_view, Date>;

using RecordFields = std::array<RecordFieldValue, kRecordFields.size()>;

// The position of `key` in kRecordFields; none for a key that no field is read from.
constexpr std::optional<std::size_t> recordFieldIndex(std::string_view key) {
  for (std::size_t i = 0; i < kRecordFields.size(); ++i) {
    if (kRecordFields[i].key == key) return i;
  }
  return std::nullopt;
}

// Makes records from their fields' values, each converted as initWithDictionary
// describes: the one conversion behind records from dictionaries and from log rows.
class RecordBuilder {
 public:
  static BeaconRecord make(const RecordFields& fields);

  // Calls `f(i, value)` for each field of `record` in the order of kRecordFields, `i` its
  // index as a constant; `value` is a std::uint64_t, a std::int64_t, a const Text& or a
  // const std::optional<Date>&, as kRecordFields[i].kind says.
  template <typename F>
  static void forEachField(const OVTBeaconDataModel& record, F&& f) {
    forEachRecordFieldIndex([&](auto i) { f(i, record.*std::get<i>(kMembers)); });
  }

 private:
  using R = OVTBeaconDataModel;
  // The record's members, in the order of kRecordFields.
  static constexpr std::tuple kMembers{
      &R::beaconType_, &R::beaconId_, &R::uuid_,        &R::major_,    &R::minor_,  &R::rssi_,
      &R::txPower_,    &R::status_,   &R::statusUpdatedDate_, &R::emergency_, &R::battery_, &R::temperature_,
      &R::humidity_,   &R::uniqueId_, &R::tbd_,         &R::xAccel_,   &R::yAccel_, &R::zAccel_};
  static_assert(std::tuple_size_v<decltype(kMembers)> == kRecordFields.size());
};

}  // namespace ovt::detail
