// SPDX-License-Identifier: Apache-2.0
#include "device_row.h"

#include <fmt/format.h>

namespace ovt::tool {

// Builds the key of a device and copies a record into plain fields that stay the same when the
// record changes. For beacon type 2 the key carries major and minor, so "U" with 1 and 7 becomes
// "U 1/7" and beacons sharing a UUID stay apart; any other type is keyed by the UUID alone.
std::string deviceKey(std::string_view uuid, std::uint64_t beaconType, std::int64_t major, std::int64_t minor) {
  if (beaconType == 2) return fmt::format("{} {}/{}", uuid, major, minor);
  return std::string(uuid);
}

void DeviceRow::copy(const OVTBeaconDataModel& record) {
  key = deviceKey(record.uuid().value_or(""), record.beaconType(), record.major(), record.minor());
  uniqueId = record.uniqueId().value_or("");
  temperature = record.temperature().value_or("");
  humidity = record.humidity().value_or("");
  battery = record.battery();
  rssi = record.rssi();
  status = record.status();
  emergency = record.emergency();
  heardAt = record.statusUpdatedDate();
}

}  // namespace ovt::tool
