#pragma once

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace ovt::testing {

// One line per scan callback, without dates: "12.345 beacon A001 1 0" (t, event, the
// record's uuid, status and emergency), "12.345 bytes 22" (how many), "12.345 ranged 3"
// (how many records).
std::vector<std::string> scanDigest(const std::vector<nlohmann::json>& lines);

// The digest of one record's events only, without times: what a sensor went through.
std::vector<std::string> recordHistory(const std::vector<nlohmann::json>& lines, const std::string& uuid);

}  // namespace ovt::testing
