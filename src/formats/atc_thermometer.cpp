// The custom firmware of the common LYWSD03MMC-style thermometers sends service data
// under UUID 0x181A in one of two layouts, told apart by their length: atc1441's
// (13 bytes, big-endian) and pvvx's "custom" one (15 bytes, little-endian), as the
// README of github.com/pvvx/ATC_MiThermometer documents them.
#include <array>

#include "formats/reading_builder.h"

namespace ovt::formats {

namespace {

constexpr std::size_t kAtc1441Size = 13;
constexpr std::size_t kPvvxSize = 15;

DecodeStatus decodeAtc1441(const std::uint8_t* b, FormatReading& out) {
  out.format = BeaconFormat::kAtc1441;
  ReadingBuilder builder(out);
  builder.bytes("mac", FieldKind::kAddress, {b, 6});
  builder.number("temperature", "°C", static_cast<std::int16_t>(bigEndian16(b + 6)) / 10.0, 1);
  builder.number("humidity", "%", b[8], 0);
  builder.number("battery", "%", b[9], 0);
  builder.number("voltage", "V", bigEndian16(b + 10) / 1000.0, 3);
  builder.number("frame_counter", "", b[12], 0);
  return builder.status();
}

DecodeStatus decodePvvx(const std::uint8_t* b, FormatReading& out) {
  out.format = BeaconFormat::kPvvx;
  ReadingBuilder builder(out);
  const std::array<std::uint8_t, 6> mac{b[5], b[4], b[3], b[2], b[1], b[0]};  // sent least significant first
  builder.bytes("mac", FieldKind::kAddress, mac);
  builder.number("temperature", "°C", static_cast<std::int16_t>(littleEndian16(b + 6)) / 100.0, 2);
  builder.number("humidity", "%", littleEndian16(b + 8) / 100.0, 2);
  builder.number("voltage", "V", littleEndian16(b + 10) / 1000.0, 3);
  builder.number("battery", "%", b[12], 0);
  builder.number("measurement_count", "", b[13], 0);
  builder.number("flags", "", b[14], 0);
  return builder.status();
}

}  // namespace

DecodeStatus decodeAtcThermometer(std::span<const std::uint8_t> data, FormatReading& out) {
  switch (data.size()) {
    case kAtc1441Size:
      return decodeAtc1441(data.data(), out);
    case kPvvxSize:
      return decodePvvx(data.data(), out);
    default:
      return DecodeStatus::kUnsupportedVersion;  // the encrypted layouts, and other environmental data
  }
}

}  // namespace ovt::formats
