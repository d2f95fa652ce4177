// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <variant>

namespace ovt {

/// The null marker: an explicit absence of a value (what a parsed JSON null gives).
struct NullMarker {
  friend bool operator==(NullMarker, NullMarker) = default;
};

using Date = std::chrono::system_clock::time_point;

/// One value of a sensor dictionary: the null marker, a signed or unsigned integer,
/// a text or a date.
using SensorValue = std::variant<NullMarker, std::int64_t, std::uint64_t, std::string, Date>;

/// The keyed form from which a beacon record is built: text key to value.
using SensorDictionary = std::map<std::string, SensorValue, std::less<>>;

}  // namespace ovt
