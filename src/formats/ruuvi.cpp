// Ruuvi data format 5, "RAWv2" (manufacturer data of company 0x0499), as docs.ruuvi.com
// lays it out: 24 bytes, big-endian. Each field has a value that means "not available";
// such a field is left out of the reading.
#include "formats/reading_builder.h"

namespace ovt::formats {

namespace {
constexpr std::uint8_t kFormat5 = 0x05;
constexpr std::size_t kFrameSize = 24;
}  // namespace

DecodeStatus decodeRuuviRawV2(std::span<const std::uint8_t> data, FormatReading& out) {
  if (data.empty()) return DecodeStatus::kMalformed;
  if (data[0] != kFormat5) return DecodeStatus::kUnsupportedVersion;
  if (data.size() < kFrameSize) return DecodeStatus::kMalformed;
  out.format = BeaconFormat::kRuuviRawV2;
  ReadingBuilder builder(out);
  const std::uint8_t* b = data.data();

  const auto temperature = static_cast<std::int16_t>(bigEndian16(b + 1));
  if (temperature != INT16_MIN) builder.number("temperature", "°C", temperature * 0.005, 3);
  const std::uint16_t humidity = bigEndian16(b + 3);
  if (humidity != 0xFFFF) builder.number("humidity", "%", humidity * 0.0025, 4);
  const std::uint16_t pressure = bigEndian16(b + 5);
  if (pressure != 0xFFFF) builder.number("pressure", "hPa", (pressure + 50000) / 100.0, 2);
  constexpr std::array<std::string_view, 3> kAxes{"acceleration_x", "acceleration_y", "acceleration_z"};
  for (std::size_t axis = 0; axis < 3; ++axis) {
    const auto milliG = static_cast<std::int16_t>(bigEndian16(b + 7 + 2 * axis));
    if (milliG != INT16_MIN) builder.number(kAxes[axis], "g", milliG / 1000.0, 3);
  }
  // 11 bits of battery voltage above 1.6 V in mV, then 5 bits of transmit power in 2 dB steps above -40 dBm.
  const std::uint16_t power = bigEndian16(b + 13);
  if (power >> 5 != 0x7FF) builder.number("voltage", "V", ((power >> 5) + 1600) / 1000.0, 3);
  if ((power & 0x1F) != 0x1F) builder.number("tx_power", "dBm", -40 + 2 * (power & 0x1F), 0);
  if (b[15] != 0xFF) builder.number("movement_counter", "", b[15], 0);
  const std::uint16_t sequence = bigEndian16(b + 16);
  if (sequence != 0xFFFF) builder.number("measurement_sequence", "", sequence, 0);
  const std::span<const std::uint8_t> mac = data.subspan(18, 6);
  bool macKnown = false;
  for (const std::uint8_t byte : mac) macKnown = macKnown || byte != 0xFF;
  if (macKnown) builder.bytes("mac", FieldKind::kAddress, mac);
  return builder.status();
}

}  // namespace ovt::formats
