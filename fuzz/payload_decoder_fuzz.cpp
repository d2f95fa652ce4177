// SPDX-License-Identifier: Apache-2.0
// Arbitrary manufacturer data through the payload decoder: data shorter than the
// payload is refused, anything longer decodes, both forms agree, and every text reads
// back as the bytes it came from.
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>
#include <string_view>

#include "orvelant/SensorPayload.h"

namespace {

void check(bool condition) {
  if (!condition) std::abort();
}

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;  // lower case included: the texts are upper case
}

// `text` is `bytes` as "%02X" pairs, `separator` between pairs unless it is '\0'.
void checkHex(std::string_view text, const std::uint8_t* bytes, std::size_t count, char separator) {
  const std::size_t width = separator != '\0' ? 3 : 2;
  check(text.size() == count * width - (width - 2));
  for (std::size_t i = 0; i < count; ++i) {
    const std::string_view pair = text.substr(i * width, 2);
    check(hexDigit(pair[0]) >= 0 && hexDigit(pair[1]) >= 0);
    check(hexDigit(pair[0]) * 16 + hexDigit(pair[1]) == bytes[i]);
    if (separator != '\0' && i + 1 < count) check(text[i * width + 2] == separator);
  }
}

// The value of an optional "-" and decimal digits; nothing else is allowed, nor a
// leading zero unless the digits are just "0".
long readDecimal(std::string_view text) {
  const bool negative = !text.empty() && text[0] == '-';
  if (negative) text.remove_prefix(1);
  check(!text.empty() && text.size() <= 5);
  check(text.size() == 1 || text[0] != '0');
  long value = 0;
  for (const char c : text) {
    check(c >= '0' && c <= '9');
    value = value * 10 + (c - '0');
  }
  check(!(negative && value == 0));
  return negative ? -value : value;
}

// "" for 0, else "-"?digits "." two digits, equal to raw / 100.
void checkHundredths(std::string_view text, long raw) {
  if (raw == 0) {
    check(text.empty());
    return;
  }
  check(text.size() >= 4 && text[text.size() - 3] == '.');
  const bool negative = text[0] == '-';
  const std::string_view whole = text.substr(negative, text.size() - 3 - negative);
  check(!whole.empty() && (whole.size() == 1 || whole[0] != '0'));
  const std::string digits = std::string(whole) + std::string(text.substr(text.size() - 2));
  for (const char c : digits) check(c >= '0' && c <= '9');
  const long magnitude = std::stol(digits);
  check((negative ? -magnitude : magnitude) == raw);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> bytes(data, size);

  const auto texts = ovt::byteTexts(bytes);
  check(texts.size() == size);
  for (std::size_t i = 0; i < size; ++i) checkHex(texts[i], data + i, 1, '\0');

  const auto payload = ovt::decodeSensorPayload(bytes);
  ovt::SensorPayload inPlace;
  inPlace.humidity = "left over";
  const bool decoded = ovt::decodeSensorPayload(bytes, inPlace);
  check(payload.has_value() == (size >= ovt::kSensorPayloadSize));
  check(decoded == payload.has_value());
  if (!payload) return 0;
  check(inPlace == *payload);

  const auto signed16 = [](int high, int low) { return static_cast<long>(static_cast<std::int16_t>(high << 8 | low)); };
  checkHundredths(payload->temperature, signed16(data[1], data[0]));
  checkHundredths(payload->humidity, data[3] << 8 | data[2]);
  check(payload->txPower == data[4] && payload->battery == data[5] && payload->emergency == data[6]);
  checkHex(payload->uniqueId, data + 7, 6, '-');
  check(readDecimal(payload->xAccel) == signed16(data[13], data[14]));
  check(readDecimal(payload->yAccel) == signed16(data[15], data[16]));
  check(readDecimal(payload->zAccel) == signed16(data[17], data[18]));
  checkHex(payload->tbd, data + 19, 3, '\0');
  check(ovt::toSensorDictionary(*payload).size() == 10);
  return 0;
}
