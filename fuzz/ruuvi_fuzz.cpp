// Arbitrary Ruuvi manufacturer data: a RAWv2 reading encodes back to the 24 bytes it came
// from, each field left out exactly when its bytes are the "not available" value.
#include <array>
#include <cmath>
#include <cstdint>

#include "fuzz_check.h"
#include "orvelant/formats/BeaconFormats.h"

using ovt::fuzz::check;

namespace {

// The raw integer of a field, or `missing` when the reading has none.
long raw(const ovt::FormatReading& reading, const char* name, double scale, double offset, long missing) {
  const ovt::ReadingField* field = reading.find(name);
  return field == nullptr ? missing : std::lround((field->value - offset) / scale);
}

void put16(std::array<std::uint8_t, 24>& out, std::size_t at, long value) {
  out[at] = static_cast<std::uint8_t>(value >> 8);
  out[at + 1] = static_cast<std::uint8_t>(value);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  ovt::FormatReading reading;
  const ovt::DecodeStatus status = ovt::decodeFrame({ovt::FrameView::Kind::kManufacturerData, 0x0499, {data, size}, {}}, reading);
  if (status != ovt::DecodeStatus::kOk || reading.format != ovt::BeaconFormat::kRuuviRawV2) return 0;
  check(size >= 24 && data[0] == 0x05);
  std::array<std::uint8_t, 24> encoded{};
  encoded[0] = 0x05;
  put16(encoded, 1, raw(reading, "temperature", 0.005, 0, -32768));
  put16(encoded, 3, raw(reading, "humidity", 0.0025, 0, 0xFFFF));
  put16(encoded, 5, raw(reading, "pressure", 0.01, 500, 0xFFFF));
  put16(encoded, 7, raw(reading, "acceleration_x", 0.001, 0, -32768));
  put16(encoded, 9, raw(reading, "acceleration_y", 0.001, 0, -32768));
  put16(encoded, 11, raw(reading, "acceleration_z", 0.001, 0, -32768));
  put16(encoded, 13, raw(reading, "voltage", 0.001, 1.6, 0x7FF) << 5 | raw(reading, "tx_power", 2, -40, 0x1F));
  encoded[15] = static_cast<std::uint8_t>(raw(reading, "movement_counter", 1, 0, 0xFF));
  put16(encoded, 16, raw(reading, "measurement_sequence", 1, 0, 0xFFFF));
  encoded[18] = encoded[19] = encoded[20] = encoded[21] = encoded[22] = encoded[23] = 0xFF;
  if (const ovt::ReadingField* mac = reading.find("mac")) {
    const auto bytes = reading.bytesOf(*mac);
    check(bytes.size() == 6);
    std::copy(bytes.begin(), bytes.end(), encoded.begin() + 18);
  }
  check(std::equal(encoded.begin(), encoded.end(), data));
  return 0;
}
