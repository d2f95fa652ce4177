// SPDX-License-Identifier: Apache-2.0
#include "ovt_cli_test_util.h"

#include <fmt/format.h>

#include <map>

namespace ovt::testing {
namespace {

// Boils the JSON lines of a scan down to short strings and counts that tests can compare.
// recordDigest gives the common form of a record, used by scanDigest with times and by
// recordHistory without them, and leaves out all its other fields. loggedReadings instead walks
// the lines in order and follows each sensor's status to count the changes.
std::string recordDigest(const nlohmann::json& record) {
  return fmt::format("{} {} {}", record["uuid"].get<std::string>(), record["status"].get<int>(),
                     record["emergency"].get<int>());
}

}  // namespace

std::vector<std::string> scanDigest(const std::vector<nlohmann::json>& lines) {
  std::vector<std::string> digest;
  for (const auto& line : lines) {
    const std::string event = line["event"];
    std::string what;
    if (event == "bytes") {
      what = std::to_string(line["bytes"].size());
    } else if (event == "ranged") {
      what = std::to_string(line["records"].size());
    } else {
      what = recordDigest(line["record"]);
    }
    // Three decimals: times that differ by less than that can compare equal.
    digest.push_back(fmt::format("{:.3f} {} {}", line["t"].get<double>(), event, what));
  }
  return digest;
}

bool hasShape(std::string_view text, std::string_view shape) {
  // Lengths must agree, so "##" fits "42" but neither "4" nor "421".
  if (text.size() != shape.size()) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const bool digit = text[i] >= '0' && text[i] <= '9';
    if (shape[i] == '#' ? !digit : text[i] != shape[i]) return false;
  }
  return true;
}

std::vector<std::string> recordHistory(const std::vector<nlohmann::json>& lines, const std::string& uuid) {
  std::vector<std::string> history;
  for (const auto& line : lines) {
    // Events such as "bytes" and "ranged" have no single record and are passed over.
    if (line.contains("record") && line["record"]["uuid"] == uuid) {
      history.push_back(line["event"].get<std::string>() + " " + recordDigest(line["record"]));
    }
  }
  return history;
}

// How many readings a scan logs: new records, emergencies of present sensors, returns,
// and losses reported by the lost timers (not those of the final stop, at its time).
std::size_t loggedReadings(const std::vector<nlohmann::json>& lines) {
  std::map<std::string, int> status;
  // Needs at least one line. The last one is taken as the time of the final stop.
  const double stoppedAt = lines.back()["t"];
  std::size_t logged = 0;
  for (const auto& line : lines) {
    if (!line.contains("record")) continue;
    const nlohmann::json& record = line["record"];
    const std::string uuid = record["uuid"];
    const int now = record["status"];
    if (line["event"] == "emergency") {
      ++logged;
    } else if (now == 1 && status[uuid] != 1) {
      ++logged;
    } else if (now == 2 && status[uuid] == 1 && line["t"] != stoppedAt) {
      ++logged;
    }
    // Updated after the checks, which need the previous status.
    if (line["event"] == "beacon") status[uuid] = now;
  }
  return logged;
}

}  // namespace ovt::testing
