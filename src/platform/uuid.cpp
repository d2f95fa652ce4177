// SPDX-License-Identifier: Apache-2.0
#include "orvelant/platform/Uuid.h"

#include <cctype>

#include "platform/hex_digits.h"

namespace ovt {
namespace {
// Reads and writes 128-bit UUID text and reduces service UUIDs to their shortest upper-case form,
// so that different spellings of one service give the same string. serviceUuidString handles 4 or
// 8 hex digits directly and sends other text through Uuid::parse and Uuid::string, which settles
// the letter case before the tail is compared with kBaseSuffix.
bool allHex(std::string_view text) {
  for (char c : text) {
    if (detail::hexDigitValue(c) < 0) return false;
  }
  return true;
}

std::string upper(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

constexpr std::string_view kBaseSuffix = "-0000-1000-8000-00805F9B34FB";
}  // namespace

std::optional<Uuid> Uuid::parse(std::string_view text) {
  if (text.size() != 36) return std::nullopt;
  Uuid uuid;
  std::size_t byte = 0;
  for (std::size_t i = 0; i < text.size();) {
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (text[i] != '-') return std::nullopt;
      ++i;
      continue;
    }
    const int hi = detail::hexDigitValue(text[i]);
    // i + 1 stays in range: between the hyphens the digits come in whole pairs, and the last pair
    // is at 34 and 35.
    const int lo = detail::hexDigitValue(text[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    uuid.bytes[byte++] = static_cast<std::uint8_t>(hi * 16 + lo);
    i += 2;
  }
  return uuid;
}

std::string Uuid::string() const {
  std::string out;
  out.reserve(36);
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    // Hyphens before bytes 4, 6, 8 and 10 land at text positions 8, 13, 18 and 23, where parse
    // expects them.
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += detail::kUpperHexDigits[bytes[i] >> 4];
    out += detail::kUpperHexDigits[bytes[i] & 0xF];
  }
  return out;
}

std::optional<std::string> serviceUuidString(std::string_view text) {
  if ((text.size() == 4 || text.size() == 8) && allHex(text)) {
    std::string out = upper(text);
    // A 32-bit UUID whose upper half is zero is the 16-bit one.
    if (out.size() == 8 && out.starts_with("0000")) out.erase(0, 4);
    return out;
  }
  auto uuid = Uuid::parse(text);
  if (!uuid) return std::nullopt;
  std::string full = uuid->string();
  if (full.ends_with(kBaseSuffix)) {
    std::string shortForm = full.substr(0, 8);
    // 0000180F-0000-1000-8000-00805F9B34FB becomes 180F; with a nonzero upper half all eight
    // digits stay.
    if (shortForm.starts_with("0000")) shortForm.erase(0, 4);
    return shortForm;
  }
  return full;
}

}  // namespace ovt
