// SPDX-License-Identifier: Apache-2.0
#pragma once

#include "orvelant/export.h"

#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "orvelant/platform/BleCentral.h"

namespace ovt::detail::hci {

// Presents a device's advertisement and its scan response as one device, as the phone
// OS and bluetoothd do, for sources that hear them as separate reports (HCI events,
// captures). Per device address it keeps the data fields of the latest advertisement
// and of the latest scan response; a report then carries its own fields, completed
// from the other kind's: the other's manufacturer data, local name, TX power level and
// appearance where it has none, the other's service UUIDs and service data (of UUIDs it
// does not carry) after its own. The other kind's fields count
// while it was heard within kHoldSeconds (bluetoothd forgets an unheard device after
// as long). Reports without an address pass as they are. One thread at a time.
class OVT_EXPORT ScanResponseMerge {
 public:
  static constexpr double kHoldSeconds = 30;

  // `report` as a delegate should see it, heard `now` seconds on a clock that does not
  // go back; valid until the next call.
  const Advertisement& merge(const Advertisement& report, double now);

 private:
  struct Fields {
    std::optional<std::vector<std::uint8_t>> manufacturerData;
    std::vector<std::string> serviceUuids;
    std::vector<ServiceData> serviceData;
    std::optional<std::string> localName;
    std::optional<std::int8_t> txPowerLevel;
    std::optional<std::uint16_t> appearance;
    std::optional<double> heard;
  };
  struct Device {
    Fields advertisement;
    Fields scanResponse;
  };

  // Forgets the devices heard by neither kind within the hold time.
  void forgetUnheard(double now);

  std::unordered_map<std::string, Device> devices_;
  Advertisement merged_;
  double lastSweep_ = 0;
};

}  // namespace ovt::detail::hci
