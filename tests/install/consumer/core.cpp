// SPDX-License-Identifier: Apache-2.0
// An application of orvelant::core alone: decode a payload into a record.
#include <orvelant/OVTBeaconDataModel.h>
#include <orvelant/SensorPayload.h>
#include <orvelant/version.h>

#include <cstdio>
#include <vector>

int main() {
  const std::vector<std::uint8_t> data = {0x29, 0x09, 0xD7, 0x11, 0xC5, 0x64, 0x00, 0x00, 0x1A, 0x2B, 0x3C,
                                          0x4D, 0x5E, 0xFF, 0x38, 0x00, 0x10, 0x03, 0xE8, 0x01, 0x02, 0x0A};
  auto payload = ovt::decodeSensorPayload(data);
  // A payload that does not decode ends the run with status 1. Past this point the status is 0
  // whatever the record holds: a missing temperature prints as "none" and is no failure.
  if (!payload) return 1;
  auto record = ovt::OVTBeaconDataModel::initWithDictionary(ovt::toSensorDictionary(*payload));
  std::printf("temperature %s (orvelant %s)\n", record->temperature().value_or("none").c_str(), ovt::kVersion);
  return 0;
}
