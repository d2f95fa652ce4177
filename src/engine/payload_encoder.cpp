/*
 * Writes a SensorReading into the fixed byte layout of a payload. Byte order differs by field:
 * temperature and humidity go low byte first, the accelerations high byte first, so -2 is FE FF as
 * a temperature and FF FE as an acceleration.
 */
#include <algorithm>

#include "orvelant/SensorPayload.h"
#include "support/coding.h"

namespace ovt {

void encodeSensorPayload(const SensorReading& reading, std::span<std::uint8_t, kSensorPayloadSize> out) {
  detail::encodeFixed16LE(out, static_cast<std::uint16_t>(reading.temperature));
  detail::encodeFixed16LE(out.subspan(2), reading.humidity);
  out[4] = reading.txPower;
  out[5] = reading.battery;
  out[6] = reading.emergency;
  std::ranges::copy(reading.uniqueId, out.begin() + 7);
  detail::encodeFixed16BE(out.subspan(13), static_cast<std::uint16_t>(reading.xAccel));
  detail::encodeFixed16BE(out.subspan(15), static_cast<std::uint16_t>(reading.yAccel));
  detail::encodeFixed16BE(out.subspan(17), static_cast<std::uint16_t>(reading.zAccel));
  std::ranges::copy(reading.tbd, out.begin() + 19);
}

}  // namespace ovt
