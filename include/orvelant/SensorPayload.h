#pragma once

#include <cstddef>
#include <array>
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

/// The raw fields of a payload, as a sensor sends them (the layout above): what a
/// simulator or a test encodes with encodeSensorPayload().
struct SensorPayloadFields {
  std::int16_t temperatureHundredths = 0;
  std::uint16_t humidityHundredths = 0;
  std::uint8_t txPower = 0;
  std::uint8_t battery = 0;
  std::uint8_t emergency = 0;
  std::array<std::uint8_t, 6> uniqueId{};
  std::int16_t xAccel = 0;
  std::int16_t yAccel = 0;
  std::int16_t zAccel = 0;
  std::array<std::uint8_t, 3> tbd{};
};

/// Writes `fields` into `out` in the layout decodeSensorPayload() reads. Pure; any thread.
OVT_EXPORT void encodeSensorPayload(const SensorPayloadFields& fields, std::span<std::uint8_t, kSensorPayloadSize> out);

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
