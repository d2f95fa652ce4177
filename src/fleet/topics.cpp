// SPDX-License-Identifier: Apache-2.0
#include "orvelant/fleet/Topics.h"

#include "platform/hex_digits.h"

namespace ovt::fleet {
namespace {

// Builds the fleet's MQTT topics and reads names back out of them. Names pass through
// escapeTopicLevel(), which leaves ASCII letters, digits and '-' and writes other bytes as '_' and
// two hex digits, so a name can hold no '/', '+' or '#' and fills exactly one level.
// unescapeTopicLevel() undoes this and refuses text the escaping could not have made. FleetTopics
// puts the levels together under one root per fleet.
bool keptAsIs(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
}

}  // namespace

std::string escapeTopicLevel(std::string_view text) {
  // A lone '_' cannot come from any other text, as an escaped byte has two digits after it, so the
  // empty name stays distinct.
  if (text.empty()) return "_";
  std::string out;
  out.reserve(text.size());
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (keptAsIs(c)) {
      out += ch;
    } else {
      // '_' is escaped as well, or the result could not be read back: "a b" gives "a_20b" and
      // "a_b" gives "a_5Fb".
      out += '_';
      out += detail::kUpperHexDigits[c >> 4];
      out += detail::kUpperHexDigits[c & 0xF];
    }
  }
  return out;
}

std::optional<std::string> unescapeTopicLevel(std::string_view level) {
  if (level == "_") return std::string();
  if (level.empty()) return std::nullopt;
  std::string out;
  for (std::size_t i = 0; i < level.size(); ++i) {
    const auto c = static_cast<unsigned char>(level[i]);
    if (keptAsIs(c)) {
      out += level[i];
      continue;
    }
    // Two digits must follow the '_'. In "a_2" i is 1 and the size 3, so 1 + 2 >= 3 refuses it.
    if (c != '_' || i + 2 >= level.size()) return std::nullopt;
    const int high = detail::hexDigitValue(level[i + 1]);
    const int low = detail::hexDigitValue(level[i + 2]);
    if (high < 0 || low < 0) return std::nullopt;
    // For "_2F", 2 << 4 | 15 is 47, the '/'.
    const auto byte = static_cast<unsigned char>(high << 4 | low);
    if (keptAsIs(byte)) return std::nullopt;  // escapeTopicLevel keeps these as they are
    out += static_cast<char>(byte);
    i += 2;
  }
  return out;
}

// The discovery prefix is used as given, not escaped, so it may span several levels. An empty
// fleet name gives the root "ovt/_/".
FleetTopics::FleetTopics(std::string_view fleet, std::string discoveryPrefix)
    : root_("ovt/" + escapeTopicLevel(fleet) + "/"), discoveryPrefix_(std::move(discoveryPrefix)) {}

std::string FleetTopics::gatewayStatus(std::string_view gateway) const {
  return root_ + "gateway/" + escapeTopicLevel(gateway) + "/status";
}

std::string FleetTopics::advertisements(std::string_view gateway) const {
  return root_ + "gateway/" + escapeTopicLevel(gateway) + "/adv";
}

std::string FleetTopics::event(std::string_view gateway, std::string_view kind) const {
  return root_ + "gateway/" + escapeTopicLevel(gateway) + "/event/" + escapeTopicLevel(kind);
}

std::string FleetTopics::sensorState(std::string_view sensorKey) const {
  return root_ + "sensor/" + escapeTopicLevel(sensorKey) + "/state";
}

// `component` goes in unescaped, so it must already be a valid topic level. A key "A1:B2" becomes
// the level "ovt_A1_3AB2".
std::string FleetTopics::discovery(std::string_view component, std::string_view sensorKey,
                                   std::string_view field) const {
  return discoveryPrefix_ + "/" + std::string(component) + "/ovt_" + escapeTopicLevel(sensorKey) + "/" +
         escapeTopicLevel(field) + "/config";
}

std::string FleetTopics::gatewayDiscovery(std::string_view gateway) const {
  return discoveryPrefix_ + "/binary_sensor/ovtgw_" + escapeTopicLevel(gateway) + "/status/config";
}

// '+' matches exactly one level, which is enough because an escaped gateway name holds no '/'.
std::string FleetTopics::allAdvertisements() const { return root_ + "gateway/+/adv"; }
std::string FleetTopics::allGatewayStatus() const { return root_ + "gateway/+/status"; }

std::string FleetTopics::allSensorStates() const { return root_ + "sensor/+/state"; }

std::optional<std::string> FleetTopics::sensorOf(std::string_view stateTopic) const {
  const std::string prefix = root_ + "sensor/";
  constexpr std::string_view suffix = "/state";
  if (!stateTopic.starts_with(prefix) || !stateTopic.ends_with(suffix)) return std::nullopt;
  return unescapeTopicLevel(stateTopic.substr(prefix.size(), stateTopic.size() - prefix.size() - suffix.size()));
}

// Reads the level after "gateway/", so it serves status, adv and event topics alike. A topic that
// ends at the name is refused for want of a '/', and a filter with '+' in that place is refused by
// the unescaping.
std::optional<std::string> FleetTopics::gatewayOf(std::string_view topic) const {
  const std::string prefix = root_ + "gateway/";
  if (!topic.starts_with(prefix)) return std::nullopt;
  topic.remove_prefix(prefix.size());
  const auto slash = topic.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  return unescapeTopicLevel(topic.substr(0, slash));
}

}  // namespace ovt::fleet
