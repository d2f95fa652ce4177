#include <algorithm>

#include "orvelant/SensorPayload.h"
#include "support/coding.h"

namespace ovt {

void encodeSensorPayload(const SensorPayloadFields& fields, std::span<std::uint8_t, kSensorPayloadSize> out) {
  detail::encodeFixed16LE(out, static_cast<std::uint16_t>(fields.temperatureHundredths));
  detail::encodeFixed16LE(out.subspan(2), fields.humidityHundredths);
  out[4] = fields.txPower;
  out[5] = fields.battery;
  out[6] = fields.emergency;
  std::ranges::copy(fields.uniqueId, out.begin() + 7);
  detail::encodeFixed16BE(out.subspan(13), static_cast<std::uint16_t>(fields.xAccel));
  detail::encodeFixed16BE(out.subspan(15), static_cast<std::uint16_t>(fields.yAccel));
  detail::encodeFixed16BE(out.subspan(17), static_cast<std::uint16_t>(fields.zAccel));
  std::ranges::copy(fields.tbd, out.begin() + 19);
}

}  // namespace ovt
