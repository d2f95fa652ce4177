// SPDX-License-Identifier: Apache-2.0
#include "capture/hex_bytes.h"

#include "orvelant/capture/Capture.h"

#include "platform/hex_digits.h"

namespace ovt {
namespace {
bool isSeparator(char c) { return c == ' ' || c == ':' || c == '-'; }
}  // namespace

std::string hexBytes(std::span<const std::uint8_t> bytes) {
  std::string out(bytes.size() * 2, '0');
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    // High digit first, so 0x3F reads "3F".
    out[2 * i] = detail::kUpperHexDigits[bytes[i] >> 4];
    out[2 * i + 1] = detail::kUpperHexDigits[bytes[i] & 0xF];
  }
  return out;
}

std::optional<std::vector<std::uint8_t>> parseHexBytes(std::string_view text) {
  std::vector<std::uint8_t> bytes;
  if (!detail::readHexBytes(text, bytes)) return std::nullopt;
  return bytes;
}

namespace detail {

bool readHexBytes(std::string_view text, std::vector<std::uint8_t>& out) {
  // A byte takes two characters, so n cannot pass this size: "0A:1B:2C" makes room for 4 bytes and
  // is cut to 3.
  out.resize(text.size() / 2);  // at most; cut to what was read
  std::size_t n = 0;
  std::size_t i = 0;
  while (i < text.size()) {
    if (isSeparator(text[i])) {
      ++i;
      continue;
    }
    // Separators may stand only between whole bytes: "0A:1" ends in half a byte and fails here,
    // "A:BC" fails on its colon.
    if (i + 1 >= text.size()) return false;
    const int hi = detail::hexDigitValue(text[i]);
    const int lo = detail::hexDigitValue(text[i + 1]);
    if (hi < 0 || lo < 0) return false;
    out[n++] = static_cast<std::uint8_t>(hi * 16 + lo);
    i += 2;
  }
  // An empty text, or one of separators alone, succeeds with no bytes.
  out.resize(n);
  return true;
}

}  // namespace detail

}  // namespace ovt
