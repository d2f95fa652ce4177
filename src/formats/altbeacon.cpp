// SPDX-License-Identifier: Apache-2.0
// AltBeacon manufacturer data (any company id), as the AltBeacon protocol lays it
// out: beacon code 0xBEAC, a 20-byte beacon id, the reference RSSI at 1 m and a byte
// reserved for the manufacturer.
#include "formats/reading_builder.h"

namespace ovt::formats {

namespace {
constexpr std::size_t kFrameSize = 24;
}

bool isAltBeacon(std::span<const std::uint8_t> data) {
  return data.size() >= 2 && data[0] == 0xBE && data[1] == 0xAC;
}

DecodeStatus decodeAltBeacon(std::span<const std::uint8_t> data, FormatReading& out) {
  if (data.size() < kFrameSize) return DecodeStatus::kMalformed;
  out.format = BeaconFormat::kAltBeacon;
  ReadingBuilder builder(out);
  builder.bytes("beacon_id", FieldKind::kBytes, data.subspan(2, 20));
  const int reference = static_cast<std::int8_t>(data[22]);
  builder.number("reference_rssi", "dBm", reference, 0);
  builder.rssiAtOneMetre(reference);
  builder.number("manufacturer_reserved", "", data[23], 0);
  return builder.status();
}

}  // namespace ovt::formats
