// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace ovt::testing {

// One line per scan callback, without dates: "12.345 beacon A001 1 0" (t, event, the
// record's uuid, status and emergency), "12.345 bytes 22" (how many), "12.345 ranged 3"
// (how many records).
std::vector<std::string> scanDigest(const std::vector<nlohmann::json>& lines);

// Whether `text` has the shape `shape`: each '#' a decimal digit, every other character itself.
bool hasShape(std::string_view text, std::string_view shape);

// How many readings a scan with --log logs, from its JSON lines: new records,
// emergencies of present sensors, returns, and losses reported by the lost timers (not
// those of the final stop, at its time).
std::size_t loggedReadings(const std::vector<nlohmann::json>& lines);

// The digest of one record's events only, without times: what a sensor went through.
std::vector<std::string> recordHistory(const std::vector<nlohmann::json>& lines, const std::string& uuid);

}  // namespace ovt::testing
