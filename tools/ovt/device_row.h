// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "orvelant/OVTBeaconDataModel.h"

namespace ovt::tool {

// The key a device is shown under: a sensor's key (its service UUID text), or an
// iBeacon's proximity UUID with "major/minor".
std::string deviceKey(std::string_view uuid, std::uint64_t beaconType, std::int64_t major, std::int64_t minor);

// What a table of devices shows of one record, copied in the delegate's callback: the
// engine may change the record itself at any time after it. Texts that are none are empty.
struct DeviceRow {
  std::string key;
  std::string uniqueId;
  std::string temperature;
  std::string humidity;
  std::int64_t battery = 0;
  std::int64_t rssi = 0;
  std::int64_t status = 0;
  std::int64_t emergency = 0;
  std::optional<Date> heardAt;

  // Sets every field from `record`.
  void copy(const OVTBeaconDataModel& record);
};

}  // namespace ovt::tool
