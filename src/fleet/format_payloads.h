// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fleet/gateway_payloads.h"
#include "orvelant/fleet/Topics.h"
#include "orvelant/formats/BeaconFormats.h"
#include "orvelant/formats/Distance.h"

namespace ovt::fleet::detail {

// The key of a device of an open format: the format and the address's digits ("ruuvi-CBB8334C884F").
std::string readingSensorKey(const FormatReading& reading, std::string_view address);
// The names a reading's fields have in its state: their own, a repeated one with "_2",
// "_3" after it (BTHome may send two temperatures).
std::vector<std::string> stateFieldNames(const FormatReading& reading);
// A device's retained state: {"format", "address", "rssi", each field by its state name,
// "distance" (metres, null when unknown), "proximity", "gateway", "seq"}.
std::string readingStatePayload(const FormatReading& reading, std::string_view address, long rssi,
                                const DistanceEstimate& distance, std::string_view gateway, std::int64_t seq);
// Home Assistant discovery for the fields this reading has, with the conventions of the
// library's own sensors (see entityDiscovery; available until expire_after passes without
// a state), plus RSSI and distance as diagnostic sensors, distance disabled by default.
std::vector<DiscoveryMessage> readingDiscoveryMessages(const DiscoveryContext& context, const FormatReading& reading,
                                                       std::string_view sensorKey, std::string_view address);

}  // namespace ovt::fleet::detail
