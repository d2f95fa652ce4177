// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <cstdint>

#include "orvelant/platform/BleCentral.h"
#include "orvelant/platform/Uuid.h"

namespace ovt::testing {

// The manufacturer data of an iBeacon (company 0x004C first, measured power -59 dBm).
std::vector<std::uint8_t> ibeaconData(const Uuid& uuid, std::uint16_t major, std::uint16_t minor);

// An advertisement of that iBeacon from 00:00:00:00:00:01, without service UUIDs.
Advertisement ibeaconAdvertisement(const Uuid& uuid, std::uint16_t major, std::uint16_t minor, long rssi);

}  // namespace ovt::testing
