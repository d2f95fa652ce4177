// The iBeacon frame (company 0x004C), as the engine's iBeacon mode reads it, for the
// readings of ovt scan --formats and the distance of ranged beacons.
#include <algorithm>
#include <array>

#include "formats/reading_builder.h"
#include "orvelant/IBeaconFrame.h"

namespace ovt::formats {

DecodeStatus decodeIBeacon(std::span<const std::uint8_t> data, FormatReading& out) {
  // The parser takes manufacturer data as a central hands it, company id first.
  std::array<std::uint8_t, kIBeaconFrameSize> whole{0x4C, 0x00};
  if (data.size() < whole.size() - 2) return DecodeStatus::kNotThisFormat;
  std::copy_n(data.begin(), whole.size() - 2, whole.begin() + 2);
  const auto frame = parseIBeaconFrame(whole);
  if (!frame) return DecodeStatus::kNotThisFormat;  // Apple's other frames
  out.format = BeaconFormat::kIBeacon;
  ReadingBuilder builder(out);
  builder.bytes("uuid", FieldKind::kUuid, frame->proximityUUID.bytes);
  builder.number("major", "", frame->major, 0);
  builder.number("minor", "", frame->minor, 0);
  builder.number("measured_power", "dBm", frame->measuredPower, 0);
  builder.rssiAtOneMetre(frame->measuredPower);
  return builder.status();
}

}  // namespace ovt::formats
