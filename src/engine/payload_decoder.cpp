#include <array>

#include "orvelant/SensorPayload.h"

namespace ovt {

namespace {

constexpr std::array<char, 16> kHexDigits{'0', '1', '2', '3', '4', '5', '6', '7',
                                          '8', '9', 'A', 'B', 'C', 'D', 'E', 'F'};

// Texts are composed backwards from the end of a small buffer, then copied into the
// target string in one assign (which keeps the string's capacity).
class BackwardText {
 public:
  void digits(std::uint32_t value) {
    do {
      put(static_cast<char>('0' + value % 10));
      value /= 10;
    } while (value != 0);
  }
  void put(char c) { *--start_ = c; }
  void assignTo(std::string& out) const {
    out.assign(start_, static_cast<std::size_t>(buffer_.end() - start_));
  }

 private:
  std::array<char, 8> buffer_;  // "-327.68", "-32768" and "655.35" fit
  char* start_ = buffer_.end();
};

std::uint16_t littleEndian(const std::uint8_t* bytes) {
  return static_cast<std::uint16_t>(bytes[0] | bytes[1] << 8);
}

std::uint16_t bigEndian(const std::uint8_t* bytes) { return static_cast<std::uint16_t>(bytes[0] << 8 | bytes[1]); }

// "%0.2f" of value / 100 (the text is that of the exact quotient for every 16-bit
// value, single-precision division or not); "" for 0, which the sensors send when
// they have no reading.
void writeHundredths(std::int32_t value, std::string& out) {
  if (value == 0) {
    out.clear();
    return;
  }
  const std::uint32_t magnitude = static_cast<std::uint32_t>(value < 0 ? -value : value);
  BackwardText text;
  text.put(static_cast<char>('0' + magnitude % 10));
  text.put(static_cast<char>('0' + magnitude / 10 % 10));
  text.put('.');
  text.digits(magnitude / 100);
  if (value < 0) text.put('-');
  text.assignTo(out);
}

// "%d".
void writeDecimal(std::int16_t value, std::string& out) {
  BackwardText text;
  text.digits(static_cast<std::uint32_t>(value < 0 ? -value : value));
  if (value < 0) text.put('-');
  text.assignTo(out);
}

// "%02X" per byte, with `separator` between neighbours when it is not '\0'.
template <std::size_t Count>
void writeHex(const std::uint8_t* bytes, char separator, std::string& out) {
  constexpr std::size_t kWidth = 3;  // two digits and room for a separator
  std::array<char, Count * kWidth> text;
  char* at = text.data();
  for (std::size_t i = 0; i < Count; ++i) {
    if (i != 0 && separator != '\0') *at++ = separator;
    *at++ = kHexDigits[bytes[i] >> 4];
    *at++ = kHexDigits[bytes[i] & 0x0F];
  }
  out.assign(text.data(), static_cast<std::size_t>(at - text.data()));
}

}  // namespace

bool decodeSensorPayload(std::span<const std::uint8_t> data, SensorPayload& out) {
  if (data.size() < kSensorPayloadSize) return false;
  const std::uint8_t* bytes = data.data();
  writeHundredths(static_cast<std::int16_t>(littleEndian(bytes + 0)), out.temperature);
  writeHundredths(littleEndian(bytes + 2), out.humidity);
  out.txPower = bytes[4];
  out.battery = bytes[5];
  out.emergency = bytes[6];
  writeHex<6>(bytes + 7, '-', out.uniqueId);
  writeDecimal(static_cast<std::int16_t>(bigEndian(bytes + 13)), out.xAccel);
  writeDecimal(static_cast<std::int16_t>(bigEndian(bytes + 15)), out.yAccel);
  writeDecimal(static_cast<std::int16_t>(bigEndian(bytes + 17)), out.zAccel);
  writeHex<3>(bytes + 19, '\0', out.tbd);
  return true;
}

std::optional<SensorPayload> decodeSensorPayload(std::span<const std::uint8_t> data) {
  std::optional<SensorPayload> payload(std::in_place);
  if (!decodeSensorPayload(data, *payload)) payload.reset();
  return payload;
}

SensorDictionary toSensorDictionary(const SensorPayload& payload) {
  return {
      {"temperature", payload.temperature},
      {"humidity", payload.humidity},
      {"txPower", payload.txPower},
      {"battery", payload.battery},
      {"emergency", payload.emergency},
      {"uniqueId", payload.uniqueId},
      {"xAccel", payload.xAccel},
      {"yAccel", payload.yAccel},
      {"zAccel", payload.zAccel},
      {"tbd", payload.tbd},
  };
}

std::vector<std::string> byteTexts(std::span<const std::uint8_t> data) {
  std::vector<std::string> texts;
  texts.reserve(data.size());
  for (const std::uint8_t byte : data) texts.push_back({kHexDigits[byte >> 4], kHexDigits[byte & 0x0F]});
  return texts;
}

}  // namespace ovt
