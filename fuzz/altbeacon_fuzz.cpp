// Arbitrary manufacturer data: an AltBeacon is claimed only by its beacon code, from any
// company, and its id and reference RSSI read back as the bytes they came from.
#include <algorithm>
#include <cstdint>

#include "fuzz_check.h"
#include "orvelant/formats/BeaconFormats.h"

using ovt::fuzz::check;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const auto company = static_cast<std::uint16_t>(data[0] | data[1] << 8);
  ovt::FormatReading reading;
  const ovt::DecodeStatus status = ovt::decodeFrame({ovt::FrameView::Kind::kManufacturerData, company, {data + 2, size - 2}, {}}, reading);
  const bool beaconCode = size >= 4 && data[2] == 0xBE && data[3] == 0xAC;
  if (beaconCode) {
    check(status == (size - 2 >= 24 ? ovt::DecodeStatus::kOk : ovt::DecodeStatus::kMalformed));
  }
  if (status != ovt::DecodeStatus::kOk || reading.format != ovt::BeaconFormat::kAltBeacon) return 0;
  check(beaconCode);
  const auto id = reading.bytesOf(*reading.find("beacon_id"));
  check(id.size() == 20 && std::equal(id.begin(), id.end(), data + 4));
  check(reading.hasRssiAtOneMetre && reading.rssiAtOneMetre == static_cast<std::int8_t>(data[24]));
  check(reading.find("manufacturer_reserved")->value == data[25]);
  return 0;
}
