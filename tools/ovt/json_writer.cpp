// SPDX-License-Identifier: Apache-2.0
#include "json_writer.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cmath>

namespace ovt::tool {

namespace {

// Writes JSON values at the end of the string. Each method asks grow for the most its value can
// take, writes through the pointer it gets and passes the end to shrinkTo, so only what was
// written counts as text. That pointer holds until the next grow, which may move the string.
// needComma_ is read before a value and set after it.
bool needsEscape(char c) {
  // Unsigned, since where char is signed the UTF-8 bytes from 0x80 up would be negative and pass
  // for control characters.
  const auto u = static_cast<unsigned char>(c);
  return u < 0x20 || c == '"' || c == '\\';
}

}  // namespace

JsonWriter& JsonWriter::value(std::string_view text) {
  if (std::none_of(text.begin(), text.end(), needsEscape)) [[likely]] {
    char* p = grow(text.size() + 3);
    if (needComma_) *p++ = ',';
    *p++ = '"';
    std::memcpy(p, text.data(), text.size());
    p += text.size();
    *p++ = '"';
    shrinkTo(p);
    needComma_ = true;
    return *this;
  }
  // Room for the worst case, every character escaped as \u00XX.
  char* p = grow(text.size() * 6 + 3);
  if (needComma_) *p++ = ',';
  *p++ = '"';
  for (const char c : text) {
    if (!needsEscape(c)) {
      *p++ = c;
    } else if (c == '"' || c == '\\') {
      *p++ = '\\';
      *p++ = c;
    } else if (c == '\n') {
      *p++ = '\\';
      *p++ = 'n';
    } else if (c == '\t') {
      *p++ = '\\';
      *p++ = 't';
    } else {
      static constexpr char kDigits[] = "0123456789abcdef";
      const auto u = static_cast<unsigned char>(c);
      std::memcpy(p, "\\u00", 4);
      p[4] = kDigits[u >> 4];
      p[5] = kDigits[u & 0xF];
      p += 6;
    }
  }
  *p++ = '"';
  shrinkTo(p);
  needComma_ = true;
  return *this;
}

template <typename Integer>
JsonWriter& JsonWriter::integer(Integer number) {
  // A comma and 21 more; the longest 64-bit number takes 20, sign included.
  char* p = grow(22);
  if (needComma_) *p++ = ',';
  shrinkTo(std::to_chars(p, p + 21, number).ptr);
  needComma_ = true;
  return *this;
}

JsonWriter& JsonWriter::value(std::int64_t number) { return integer(number); }
JsonWriter& JsonWriter::value(std::uint64_t number) { return integer(number); }

JsonWriter& JsonWriter::value(double number) {
  char* p = grow(33);
  if (needComma_) *p++ = ',';
  shrinkTo(fmt::format_to_n(p, 32, "{}", number).out);
  needComma_ = true;
  return *this;
}

JsonWriter& JsonWriter::milliseconds(double seconds) {
  // Rounded before it is split: 12.3 gives 12300, so whole 12 and fraction 300.
  const long long ms = std::llround(seconds * 1000);
  const long long whole = ms / 1000;
  long long fraction = std::llabs(ms % 1000);
  char* p = grow(26);
  if (needComma_) *p++ = ',';
  // For -0.5 whole is 0, which to_chars writes without a sign.
  if (ms < 0 && whole == 0) *p++ = '-';
  p = std::to_chars(p, p + 20, whole).ptr;
  if (fraction != 0) {
    *p++ = '.';
    int digits = 3;
    // Drops trailing zeros: 300 becomes 3, with digits at 1.
    while (fraction % 10 == 0) {
      fraction /= 10;
      --digits;
    }
    // Filled from the right, which keeps leading zeros: 29 with three digits gives 029.
    for (int i = digits - 1; i >= 0; --i) {
      p[i] = static_cast<char>('0' + fraction % 10);
      fraction /= 10;
    }
    p += digits;
  }
  shrinkTo(p);
  needComma_ = true;
  return *this;
}

JsonWriter& JsonWriter::raw(std::string_view json) {
  char* p = grow(json.size() + 1);
  if (needComma_) *p++ = ',';
  std::memcpy(p, json.data(), json.size());
  shrinkTo(p + json.size());
  needComma_ = true;
  return *this;
}

}  // namespace ovt::tool
