#include "support/ibeacon_advertisement.h"

namespace ovt::testing {

std::vector<std::uint8_t> ibeaconData(const Uuid& uuid, std::uint16_t major, std::uint16_t minor) {
  std::vector<std::uint8_t> data{0x4C, 0x00, 0x02, 0x15};
  data.reserve(25);  // GCC 12 at -O3 reads the inserts below as past the end without it
  data.insert(data.end(), uuid.bytes.begin(), uuid.bytes.end());
  data.insert(data.end(), {static_cast<std::uint8_t>(major >> 8), static_cast<std::uint8_t>(major),
                           static_cast<std::uint8_t>(minor >> 8), static_cast<std::uint8_t>(minor), 0xC5});
  return data;
}

Advertisement ibeaconAdvertisement(const Uuid& uuid, std::uint16_t major, std::uint16_t minor, long rssi) {
  return {ibeaconData(uuid, major, minor), {}, rssi, "00:00:00:00:00:01"};
}

}  // namespace ovt::testing
