/*
 * Turns the bytes of a sensor payload into a SensorPayload, most of whose fields are text. The
 * bytes first become a numeric SensorReading through readSensorPayload; the write helpers then
 * size each target string once and fill it in place. The overload with an out parameter does the
 * work, and the optional one wraps it. A SensorPayload reused across calls keeps the capacity of
 * its strings.
 */
#include <array>

#include "orvelant/SensorPayload.h"

namespace ovt {

namespace {

constexpr std::array<char, 16> kHexDigits{'0', '1', '2', '3', '4', '5', '6', '7',
                                          '8', '9', 'A', 'B', 'C', 'D', 'E', 'F'};

// Texts are written straight into the target string, which keeps its capacity: a
// warmed payload costs no allocation and no copy.
char* overwrite(std::string& out, std::size_t length) {
  // Characters from the earlier text survive the resize, so a caller has to write all `length`
  // positions. The pointer holds only until the string is next resized.
  out.resize(length);
  return out.data();
}

std::size_t decimalDigits(std::uint32_t value) {  // value < 100000
  return value < 10 ? 1 : value < 100 ? 2 : value < 1000 ? 3 : value < 10000 ? 4 : 5;
}

// Writes the decimal digits of `value` so that they end just before `end`.
void writeDigitsBefore(char* end, std::uint32_t value) {
  // The loop runs at least once, so 0 still gives the digit '0': 50 hundredths come out as "0.50".
  do {
    *--end = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value != 0);
}

// "%0.2f" of value / 100, the same text whether the quotient is taken exactly or in
// single precision, for every 16-bit value; "" for 0.
void writeHundredths(std::int32_t value, std::string& out) {
  if (value == 0) {
    out.clear();
    return;
  }
  const bool negative = value < 0;
  // The sign is dropped in 32 bits, where -32768 has a positive counterpart.
  const auto magnitude = static_cast<std::uint32_t>(negative ? -value : value);
  const std::size_t wholeDigits = decimalDigits(magnitude / 100);
  // `negative` counts as 1, and the 3 are the point and two decimals: -1234 needs 1 + 2 + 3 = 6
  // characters, "-12.34".
  char* text = overwrite(out, negative + wholeDigits + 3);
  if (negative) *text++ = '-';
  writeDigitsBefore(text + wholeDigits, magnitude / 100);
  text[wholeDigits] = '.';
  text[wholeDigits + 1] = static_cast<char>('0' + magnitude / 10 % 10);
  text[wholeDigits + 2] = static_cast<char>('0' + magnitude % 10);
}

// "%d".
void writeDecimal(std::int16_t value, std::string& out) {
  const bool negative = value < 0;
  const auto magnitude = static_cast<std::uint32_t>(negative ? -value : value);
  const std::size_t length = negative + decimalDigits(magnitude);
  char* text = overwrite(out, length);
  if (negative) text[0] = '-';
  writeDigitsBefore(text + length, magnitude);
}

// "%02X" per byte, with `Separator` between neighbours unless it is '\0'.
template <std::size_t Count, char Separator>
void writeHex(const std::uint8_t* bytes, std::string& out) {
  // Six bytes with '-' take 12 + 5 = 17 characters, three bytes without a separator take 6.
  constexpr std::size_t kLength = Count * 2 + (Separator != '\0' ? Count - 1 : 0);
  char* text = overwrite(out, kLength);
  for (std::size_t i = 0; i < Count; ++i) {
    if (Separator != '\0' && i != 0) *text++ = Separator;
    *text++ = kHexDigits[bytes[i] >> 4];
    *text++ = kHexDigits[bytes[i] & 0x0F];
  }
}

}  // namespace

bool decodeSensorPayload(std::span<const std::uint8_t> data, SensorPayload& out) {
  SensorReading reading;
  // A refused payload returns before the first write, so `out` keeps its earlier values.
  if (!readSensorPayload(data, reading)) return false;
  writeHundredths(reading.temperature, out.temperature);
  writeHundredths(reading.humidity, out.humidity);
  out.txPower = reading.txPower;
  out.battery = reading.battery;
  out.emergency = reading.emergency;
  writeHex<6, '-'>(reading.uniqueId.data(), out.uniqueId);
  writeDecimal(reading.xAccel, out.xAccel);
  writeDecimal(reading.yAccel, out.yAccel);
  writeDecimal(reading.zAccel, out.zAccel);
  writeHex<3, '\0'>(reading.tbd.data(), out.tbd);
  return true;
}

std::optional<SensorPayload> decodeSensorPayload(std::span<const std::uint8_t> data) {
  // The payload is built inside the optional and decoded there, so success needs no move; failure
  // empties it again.
  std::optional<SensorPayload> payload(std::in_place);
  if (!decodeSensorPayload(data, *payload)) payload.reset();
  return payload;
}

SensorDictionary toSensorDictionary(const SensorPayload& payload) {
  return {
      {"temperature", payload.temperature}, {"humidity", payload.humidity},
      {"txPower", payload.txPower},         {"battery", payload.battery},
      {"emergency", payload.emergency},     {"uniqueId", payload.uniqueId},
      {"xAccel", payload.xAccel},           {"yAccel", payload.yAccel},
      {"zAccel", payload.zAccel},           {"tbd", payload.tbd},
  };
}

std::vector<std::string> byteTexts(std::span<const std::uint8_t> data) {
  std::vector<std::string> texts;
  texts.reserve(data.size());
  // The braces make a string from a list of two characters: 0x0A gives "0A".
  for (const std::uint8_t byte : data) texts.push_back({kHexDigits[byte >> 4], kHexDigits[byte & 0x0F]});
  return texts;
}

}  // namespace ovt
