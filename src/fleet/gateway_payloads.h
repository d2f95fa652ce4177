// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "orvelant/OVTBeaconDataModel.h"
#include "orvelant/fleet/Topics.h"
#include "orvelant/formats/Distance.h"

namespace ovt::fleet::detail {

// The record's 18 fields as one flat JSON object, with "gateway" and "seq" beside them
// and the status date in UTC ISO 8601 ("2026-12-18T09:33:19.123Z"); a sensor's retained
// state. With a distance, "distance" and "proximity" beside them too (see addDistance).
std::string statePayload(const OVTBeaconDataModel& record, const std::optional<DistanceEstimate>& distance,
                         std::string_view gateway, std::int64_t seq);
// "distance" (metres to the centimetre, null when unknown) and "proximity" ("near"...) in a state.
void addDistance(nlohmann::json& state, const DistanceEstimate& distance);
// The config of a device's distance sensor: a diagnostic in metres, disabled by default
// as it is a rough estimate (as RSSI, which it comes from).
nlohmann::json distanceEntityConfig();
// {"event": KIND, "gateway": ..., "seq": ..., "record": {...}} or, for "ranged", "records": [...].
std::string eventPayload(std::string_view kind, const std::vector<const OVTBeaconDataModel*>& records,
                         std::string_view gateway, std::int64_t seq);

// One Home Assistant discovery message.
struct DiscoveryMessage {
  std::string topic;
  std::string payload;
};
// What every discovery message of one gateway shares.
struct DiscoveryContext {
  const FleetTopics& topics;
  std::string_view gateway;
  std::string_view supportUrl;  // empty: none in the origin
  // Seconds without a state after which Home Assistant shows the entities unavailable;
  // 0: never.
  long expireAfter = 0;
};
// One entity of a device, with what every entity of the library carries: its name,
// unique_id and default_entity_id made from the device's key and the field (the same from
// every gateway), the device's state topic, the device routed through the gateway's own
// (via_device), the origin, and expire_after. `config` holds the entity's own fields
// (value template, device class, unit, availability...).
DiscoveryMessage entityDiscovery(const DiscoveryContext& context, std::string_view component, std::string_view sensorKey,
                                 std::string_view field, std::string_view name, nlohmann::json device,
                                 nlohmann::json config);
// The entities of one sensor: temperature, humidity, battery and RSSI sensors, emergency
// and presence binary sensors, all reading the sensor's state topic, with unique ids
// made from the sensor's key alone (the same from every gateway). They are available
// while the state's status is not lost, and expire after `expireAfter` without a state,
// so that in a fleet a sensor stays available while any gateway publishes its state,
// whichever gateway announced it. The device is named by the key and routed through
// the announcing gateway's device (via_device). `withDistance` adds its distance sensor.
std::vector<DiscoveryMessage> discoveryMessages(const DiscoveryContext& context, const OVTBeaconDataModel& record,
                                                std::string_view sensorKey, bool withDistance);
// The gateway's own device: a connectivity binary sensor on its status topic.
DiscoveryMessage gatewayDiscovery(const DiscoveryContext& context);

}  // namespace ovt::fleet::detail
