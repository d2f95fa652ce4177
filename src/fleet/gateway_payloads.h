// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "orvelant/OVTBeaconDataModel.h"
#include "orvelant/fleet/Topics.h"

namespace ovt::fleet::detail {

// The record's 18 fields as one flat JSON object, with "gateway" and "seq" beside them
// and the status date in UTC ISO 8601 ("2026-12-18T09:33:19.123Z"); a sensor's retained state.
std::string statePayload(const OVTBeaconDataModel& record, std::string_view gateway, std::int64_t seq);
// {"event": KIND, "gateway": ..., "seq": ..., "record": {...}} or, for "ranged", "records": [...].
std::string eventPayload(std::string_view kind, const std::vector<const OVTBeaconDataModel*>& records,
                         std::string_view gateway, std::int64_t seq);

// One Home Assistant discovery message.
struct DiscoveryMessage {
  std::string topic;
  std::string payload;
};
// The entities of one sensor: temperature, humidity, battery and RSSI sensors, emergency
// and presence binary sensors, all reading the sensor's state topic, with unique ids
// made from the sensor's key alone (the same from every gateway) and the publishing
// gateway's status as their availability.
std::vector<DiscoveryMessage> discoveryMessages(const FleetTopics& topics, const OVTBeaconDataModel& record,
                                                std::string_view sensorKey, std::string_view gateway);

}  // namespace ovt::fleet::detail
