// Arbitrary service data under 0x181A: the thermometer layouts are told apart by length
// alone, and a reading encodes back to the bytes it came from.
#include <cmath>
#include <cstdint>
#include <vector>

#include "fuzz_check.h"
#include "orvelant/formats/BeaconFormats.h"

using ovt::fuzz::check;

namespace {

// Undoes the decoder's scaling to get the raw integer back. Rounding matters because a quotient
// such as 23.45 / 0.01 may land just below 2345, and truncation would lose a unit. The field must
// exist, since the result of find is dereferenced unchecked.
long value(const ovt::FormatReading& reading, const char* name, double scale) {
  return std::lround(reading.find(name)->value / scale);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  ovt::FormatReading reading;
  const ovt::DecodeStatus status = ovt::decodeFrame({ovt::FrameView::Kind::kServiceData, 0x181A, {data, size}, {}}, reading);
  // Checked in both directions: these two lengths must decode whatever their bytes, and no other
  // length may.
  check((status == ovt::DecodeStatus::kOk) == (size == 13 || size == 15));
  if (status != ovt::DecodeStatus::kOk) return 0;
  const auto mac = reading.bytesOf(*reading.find("mac"));
  check(mac.size() == 6);
  std::vector<std::uint8_t> encoded;
  // The casts keep the low eight bits, so negative values survive as two's complement: -5 gives FB
  // FF here and FF FB from big.
  const auto little = [&](long v) {
    encoded.push_back(static_cast<std::uint8_t>(v));
    encoded.push_back(static_cast<std::uint8_t>(v >> 8));
  };
  const auto big = [&](long v) {
    encoded.push_back(static_cast<std::uint8_t>(v >> 8));
    encoded.push_back(static_cast<std::uint8_t>(v));
  };
  if (reading.format == ovt::BeaconFormat::kAtc1441) {
    // 6 address bytes, then 2 + 1 + 1 + 2 + 1 make 13.
    encoded.assign(mac.begin(), mac.end());
    big(value(reading, "temperature", 0.1));
    encoded.push_back(static_cast<std::uint8_t>(value(reading, "humidity", 1)));
    encoded.push_back(static_cast<std::uint8_t>(value(reading, "battery", 1)));
    big(value(reading, "voltage", 0.001));
    encoded.push_back(static_cast<std::uint8_t>(value(reading, "frame_counter", 1)));
  } else {
    check(reading.format == ovt::BeaconFormat::kPvvx);
    // This layout carries the address in reverse order; 6 + 2 + 2 + 2 + 1 + 1 + 1 make 15.
    encoded.assign(mac.rbegin(), mac.rend());
    little(value(reading, "temperature", 0.01));
    little(value(reading, "humidity", 0.01));
    little(value(reading, "voltage", 0.001));
    encoded.push_back(static_cast<std::uint8_t>(value(reading, "battery", 1)));
    encoded.push_back(static_cast<std::uint8_t>(value(reading, "measurement_count", 1)));
    encoded.push_back(static_cast<std::uint8_t>(value(reading, "flags", 1)));
  }
  // The size comparison comes first, so equal never reads beyond data.
  check(encoded.size() == size && std::equal(encoded.begin(), encoded.end(), data));
  return 0;
}
