#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "orvelant/export.h"
#include "orvelant/platform/Uuid.h"

namespace ovt {

/// Size of an iBeacon frame in manufacturer data; bytes after it are ignored.
inline constexpr std::size_t kIBeaconFrameSize = 25;

/// The fields of an iBeacon advertisement.
struct IBeaconFrame {
  Uuid proximityUUID;
  std::uint16_t major = 0;
  std::uint16_t minor = 0;
  std::int8_t measuredPower = 0;  ///< RSSI at one metre, dBm
};

/// The iBeacon frame in manufacturer data as a central hands it: company 0x004C
/// (little-endian), type 0x02, length 0x15, the 16-byte proximity UUID, major and
/// minor big-endian, the signed measured power; bytes after these (some beacons add a
/// battery level) are ignored. nullopt for any other data. Pure; any thread.
OVT_EXPORT std::optional<IBeaconFrame> parseIBeaconFrame(std::span<const std::uint8_t> manufacturerData);

/// Writes `frame` into `out` in the form parseIBeaconFrame() reads, as a beacon sends it.
OVT_EXPORT void encodeIBeaconFrame(const IBeaconFrame& frame, std::span<std::uint8_t, kIBeaconFrameSize> out);

}  // namespace ovt
