/*
 * Converts between the raw bytes of an iBeacon frame and IBeaconFrame. Parsing and encoding share
 * one set of field offsets, so the two must change together.
 */
#include "orvelant/IBeaconFrame.h"

#include <algorithm>

#include "support/coding.h"

namespace ovt {
namespace {
constexpr std::uint8_t kHeader[] = {0x4C, 0x00, 0x02, 0x15};
// Each offset starts where the previous field ends: UUID at 4, major at 20, minor at 22, measured
// power at 24, which makes 25 bytes in all.
constexpr std::size_t kUuidAt = sizeof kHeader;
constexpr std::size_t kMajorAt = kUuidAt + 16;
constexpr std::size_t kMinorAt = kMajorAt + 2;
constexpr std::size_t kMeasuredPowerAt = kMinorAt + 2;
static_assert(kMeasuredPowerAt + 1 == kIBeaconFrameSize);
}  // namespace

std::optional<IBeaconFrame> parseIBeaconFrame(std::span<const std::uint8_t> data) {
  // The size test must come first, since std::equal does not check the length of data. Bytes after
  // the frame are ignored.
  if (data.size() < kIBeaconFrameSize || !std::equal(std::begin(kHeader), std::end(kHeader), data.begin())) {
    return std::nullopt;
  }
  IBeaconFrame frame;
  std::copy_n(data.begin() + kUuidAt, 16, frame.proximityUUID.bytes.begin());
  frame.major = detail::decodeFixed16BE(data.subspan(kMajorAt));
  frame.minor = detail::decodeFixed16BE(data.subspan(kMinorAt));
  // The byte is a signed value: 0xC5 becomes -59.
  frame.measuredPower = static_cast<std::int8_t>(data[kMeasuredPowerAt]);
  return frame;
}

void encodeIBeaconFrame(const IBeaconFrame& frame, std::span<std::uint8_t, kIBeaconFrameSize> out) {
  std::ranges::copy(kHeader, out.begin());
  std::ranges::copy(frame.proximityUUID.bytes, out.begin() + kUuidAt);
  detail::encodeFixed16BE(out.subspan(kMajorAt), frame.major);
  detail::encodeFixed16BE(out.subspan(kMinorAt), frame.minor);
  out[kMeasuredPowerAt] = static_cast<std::uint8_t>(frame.measuredPower);
}

}  // namespace ovt
