#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "orvelant/SensorDictionary.h"
#include "orvelant/export.h"

namespace ovt {

/// Size of the sensors' manufacturer-data payload; bytes after it are ignored.
inline constexpr std::size_t kSensorPayloadSize = 22;

/// One decoded sensor reading: the ten sensor-dictionary entries of a payload.
///
/// Layout (offsets in bytes): 0-1 temperature, signed hundredths, little-endian;
/// 2-3 humidity, unsigned hundredths, little-endian; 4 transmit power; 5 battery;
/// 6 emergency (1 or more means emergency); 7-12 unique identifier; 13-14, 15-16, 17-18
/// X, Y, Z acceleration, signed, big-endian; 19-21 tbd.
struct SensorPayload {
  std::string temperature;  ///< "23.45", "-0.02"; "" when both bytes are 0
  std::string humidity;     ///< "45.67", "655.35"; "" when both bytes are 0
  std::uint64_t txPower = 0;
  std::uint64_t battery = 0;
  std::uint64_t emergency = 0;
  std::string uniqueId;  ///< "00-1A-2B-3C-4D-5E": upper-case hexadecimal pairs joined by "-"
  std::string xAccel;    ///< "-200": signed decimal
  std::string yAccel;
  std::string zAccel;
  std::string tbd;  ///< "01020A": upper-case hexadecimal, no separator

  friend bool operator==(const SensorPayload&, const SensorPayload&) = default;
};

/// The values of a payload as numbers, as they are on the air: what SensorPayload holds as
/// texts. For code that computes with readings (columns of many, say) rather than shows them.
struct SensorReading {
  std::int16_t temperature = 0;  ///< hundredths of a degree Celsius
  std::uint16_t humidity = 0;    ///< hundredths of a percent
  std::uint8_t txPower = 0;
  std::uint8_t battery = 0;
  std::uint8_t emergency = 0;
  std::array<std::uint8_t, 6> uniqueId{};
  std::int16_t xAccel = 0;
  std::int16_t yAccel = 0;
  std::int16_t zAccel = 0;
  std::array<std::uint8_t, 3> tbd{};
  friend bool operator==(const SensorReading&, const SensorReading&) = default;
};

/// Reads the first 22 bytes of `data` (layout above). false, with `out` unchanged, when
/// `data` is shorter. Pure, inline: a few loads, for loops over millions of payloads.
inline bool readSensorPayload(std::span<const std::uint8_t> data, SensorReading& out) {
  if (data.size() < kSensorPayloadSize) return false;
  const std::uint8_t* b = data.data();
  auto little = [b](std::size_t at) { return static_cast<std::uint16_t>(b[at] | b[at + 1] << 8); };
  auto big = [b](std::size_t at) { return static_cast<std::int16_t>(static_cast<std::uint16_t>(b[at] << 8 | b[at + 1])); };
  out.temperature = static_cast<std::int16_t>(little(0));
  out.humidity = little(2);
  out.txPower = b[4];
  out.battery = b[5];
  out.emergency = b[6];
  for (std::size_t i = 0; i < 6; ++i) out.uniqueId[i] = b[7 + i];
  out.xAccel = big(13);
  out.yAccel = big(15);
  out.zAccel = big(17);
  for (std::size_t i = 0; i < 3; ++i) out.tbd[i] = b[19 + i];
  return true;
}

/// The other way: writes `reading` into `out` in the layout above, as a sensor sends it;
/// for simulators and tests. Pure; any thread.
OVT_EXPORT void encodeSensorPayload(const SensorReading& reading, std::span<std::uint8_t, kSensorPayloadSize> out);

/// Decodes the first 22 bytes of `data`. nullopt when `data` is shorter (nothing beyond
/// its end is read): such an advertisement is not a sensor reading. Pure; any thread.
OVT_EXPORT std::optional<SensorPayload> decodeSensorPayload(std::span<const std::uint8_t> data);

/// The same into `out`, reusing the capacity of its texts, so that a warmed `out` costs
/// no allocation. false, with `out` unchanged, when `data` is shorter than 22 bytes.
OVT_EXPORT bool decodeSensorPayload(std::span<const std::uint8_t> data, SensorPayload& out);

/// The sensor-dictionary form: exactly the keys "temperature", "humidity", "txPower",
/// "battery", "emergency", "uniqueId", "xAccel", "yAccel", "zAccel", "tbd"; the three
/// numbers as unsigned integers, the rest as texts.
OVT_EXPORT SensorDictionary toSensorDictionary(const SensorPayload& payload);

/// One "%02X" text per byte of `data`, in byte order, whatever its length.
OVT_EXPORT std::vector<std::string> byteTexts(std::span<const std::uint8_t> data);

}  // namespace ovt
