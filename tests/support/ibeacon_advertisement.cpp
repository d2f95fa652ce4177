/*
 * Builds iBeacon advertisements for tests, with the frame's bytes made by the library's own
 * encoder.
 */
#include "support/ibeacon_advertisement.h"

#include "orvelant/IBeaconFrame.h"

namespace ovt::testing {

std::vector<std::uint8_t> ibeaconData(const Uuid& uuid, std::uint16_t major, std::uint16_t minor) {
  std::vector<std::uint8_t> data(kIBeaconFrameSize);
  // The span has a fixed extent, so the vector must already hold kIBeaconFrameSize bytes.
  encodeIBeaconFrame({uuid, major, minor, -59}, std::span<std::uint8_t, kIBeaconFrameSize>(data));
  return data;
}

Advertisement ibeaconAdvertisement(const Uuid& uuid, std::uint16_t major, std::uint16_t minor, long rssi) {
  return {ibeaconData(uuid, major, minor), {}, rssi, "00:00:00:00:00:01"};
}

}  // namespace ovt::testing
