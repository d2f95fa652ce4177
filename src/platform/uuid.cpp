#include "orvelant/platform/Uuid.h"

#include <cctype>

namespace ovt {
namespace {
int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool allHex(std::string_view text) {
  for (char c : text) {
    if (hexValue(c) < 0) return false;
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
    const int hi = hexValue(text[i]);
    const int lo = hexValue(text[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    uuid.bytes[byte++] = static_cast<std::uint8_t>(hi * 16 + lo);
    i += 2;
  }
  return uuid;
}

std::string Uuid::string() const {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(36);
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += kDigits[bytes[i] >> 4];
    out += kDigits[bytes[i] & 0xF];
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
    if (shortForm.starts_with("0000")) shortForm.erase(0, 4);
    return shortForm;
  }
  return full;
}

}  // namespace ovt
