// SPDX-License-Identifier: Apache-2.0
// Arbitrary text through the hexadecimal readers: capture hex (pairs of digits with
// optional separators between bytes) against a plain reading of that rule, and the
// UUID texts, whose forms read back as themselves.
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "fuzz_check.h"
#include "orvelant/capture/Capture.h"
#include "orvelant/platform/Uuid.h"

using ovt::fuzz::check;

namespace {

int digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The rule as written: any run of ' ', ':' and '-' between pairs of digits.
std::optional<std::vector<std::uint8_t>> expectedBytes(std::string_view text) {
  std::vector<std::uint8_t> bytes;
  std::size_t i = 0;
  while (i < text.size()) {
    const char c = text[i];
    if (c == ' ' || c == ':' || c == '-') {
      ++i;
    } else if (i + 1 < text.size() && digit(c) >= 0 && digit(text[i + 1]) >= 0) {
      bytes.push_back(static_cast<std::uint8_t>(digit(c) << 4 | digit(text[i + 1])));
      i += 2;
    } else {
      return std::nullopt;
    }
  }
  return bytes;
}

bool isUpperHex(std::string_view text) {
  for (const char c : text) {
    if (digit(c) < 0 || (c >= 'a' && c <= 'f')) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  const auto bytes = ovt::parseHexBytes(text);
  check(bytes == expectedBytes(text));
  if (bytes) check(ovt::parseHexBytes(ovt::hexBytes(*bytes)) == bytes);

  if (const auto uuid = ovt::Uuid::parse(text)) {
    const std::string form = uuid->string();
    check(form.size() == 36 && ovt::Uuid::parse(form) == uuid);
  }
  if (const auto service = ovt::serviceUuidString(text)) {
    check(service->size() == 4 || service->size() == 8 || service->size() == 36);
    check(ovt::serviceUuidString(*service) == service);
    std::string digits;
    for (const char c : *service) {
      if (c != '-') digits += c;
    }
    check(isUpperHex(digits));
  }
  return 0;
}
