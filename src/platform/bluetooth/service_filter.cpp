// SPDX-License-Identifier: Apache-2.0
#include "platform/bluetooth/service_filter.h"

#include <algorithm>
#include <cctype>

#include "orvelant/platform/Uuid.h"

namespace ovt::detail {

ServiceFilter makeServiceFilter(const std::optional<std::vector<std::string>>& services) {
  if (!services) return std::nullopt;
  std::vector<std::string> out;
  for (const std::string& text : *services) {
    // A list without a valid UUID gives an empty filter, with which passes() matches nothing;
    // nullopt would let everything through.
    if (auto normal = serviceUuidString(text)) out.push_back(std::move(*normal));
  }
  return out;
}

bool passes(const Advertisement& advertisement, const ServiceFilter& filter) {
  if (!filter) return true;
  // Texts are compared exactly, so the advertisement's UUIDs must be in the filter's form: "fff0"
  // does not match "FFF0".
  return std::ranges::any_of(advertisement.serviceUuids, [&](const std::string& uuid) {
    return std::ranges::find(*filter, uuid) != filter->end();
  });
}

ServiceFilter combinedFilter(const std::vector<ServiceFilter>& scans) {
  std::vector<std::string> all;
  for (const ServiceFilter& scan : scans) {
    if (!scan) return std::nullopt;
    for (const std::string& uuid : *scan) {
      if (std::ranges::find(all, uuid) == all.end()) all.push_back(uuid);
    }
  }
  return all;
}

std::string bluezUuidText(std::string_view serviceUuid) {
  std::string text(serviceUuid);
  if (text.size() == 4) text = "0000" + text;
  // Runs after the line above, so a 16-bit UUID takes both steps: "FFE0" becomes "0000FFE0", then
  // gains the base UUID's tail. A full 36-character text skips both.
  if (text.size() == 8) text += "-0000-1000-8000-00805F9B34FB";
  std::ranges::transform(text, text.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

}  // namespace ovt::detail
