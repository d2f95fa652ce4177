/*
 * Checks the length and header of manufacturer data and decodes the iBeacon fields behind them.
 */
#include "platform/location/beacon/ibeacon_frame.h"

#include <algorithm>

namespace ovt::detail {
namespace {
constexpr std::uint8_t kHeader[] = {0x4C, 0x00, 0x02, 0x15};
// 4 + 16 + 2 + 2 + 1 = 25 bytes; bytes beyond these are ignored.
constexpr std::size_t kFrameSize = sizeof kHeader + 16 + 2 + 2 + 1;
}  // namespace

std::optional<IBeaconFrame> parseIBeaconFrame(std::span<const std::uint8_t> data) {
  if (data.size() < kFrameSize || !std::equal(std::begin(kHeader), std::end(kHeader), data.begin())) {
    return std::nullopt;
  }
  IBeaconFrame frame;
  std::copy_n(data.begin() + 4, 16, frame.proximityUUID.bytes.begin());
  // High byte first: 0x01, 0x02 gives 258.
  frame.major = static_cast<std::uint16_t>(data[20] << 8 | data[21]);
  frame.minor = static_cast<std::uint16_t>(data[22] << 8 | data[23]);
  // Signed: 0xC5 reads as -59.
  frame.measuredPower = static_cast<std::int8_t>(data[24]);
  return frame;
}

}  // namespace ovt::detail
