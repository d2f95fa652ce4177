// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "orvelant/export.h"

namespace ovt {

/// A 128-bit UUID, as beacon proximity UUIDs and service UUIDs are.
struct OVT_EXPORT Uuid {
  std::array<std::uint8_t, 16> bytes{};

  /// Parses the standard 36-character form (8-4-4-4-12 hexadecimal digits, any case).
  static std::optional<Uuid> parse(std::string_view text);
  /// The standard form in upper case, as UUIDString gives it.
  std::string string() const;
  friend bool operator==(const Uuid&, const Uuid&) = default;
};

/// The text form the phone OS gives a service UUID (CBUUID UUIDString): 4 upper-case
/// hexadecimal digits for a 16-bit UUID on the Bluetooth base
/// (0000XXXX-0000-1000-8000-00805F9B34FB), 8 for a 32-bit one, otherwise the full
/// upper-case form. Accepts 4, 8 or 36 character input; nullopt when it is none of those.
OVT_EXPORT std::optional<std::string> serviceUuidString(std::string_view text);

}  // namespace ovt
