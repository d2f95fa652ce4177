// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "orvelant/export.h"

namespace ovt::fleet {

/// One topic level made from any text: letters, digits and '-' stay, every other byte
/// becomes '_' and two upper-case hexadecimal digits ("a/b#" -> "a_2Fb_23", "_" ->
/// "_5F"), the empty text becomes "_". The result never holds '/', '+', '#', NUL or a
/// space, so it can neither split nor widen a topic, it is a valid Home Assistant
/// node id, and different texts give different levels.
OVT_EXPORT std::string escapeTopicLevel(std::string_view text);
/// The text escapeTopicLevel was given; nullopt for a level it cannot have made.
OVT_EXPORT std::optional<std::string> unescapeTopicLevel(std::string_view level);

/// Time 0 of the advertisement batches: 2020-01-01T00:00:00Z (a capture's times stay
/// within kLatestCaptureTime of its time 0, so batches read as captures until 2051).
inline constexpr std::int64_t kBatchEpoch = 1577836800;

/// The topics of one fleet. Every name in them is escaped with escapeTopicLevel.
///
///   ovt/FLEET/gateway/GW/status       "online" / "offline", retained, QoS 1; "offline" is
///                                     the gateway's last will
///   ovt/FLEET/gateway/GW/adv          raw advertisements, QoS 0, in batches: capture
///                                     JSON lines, "t" the gateway's receive time in seconds
///                                     since kBatchEpoch; after the gateway's source ended,
///                                     an end line last. The MQTT 5 user property "until"
///                                     (seconds since kBatchEpoch): the gateway has sent
///                                     everything it heard before it (see FleetGateway)
///   ovt/FLEET/gateway/GW/event/KIND   KIND new | update | emergency | lost | ranged, QoS 1
///   ovt/FLEET/sensor/KEY/state        the sensor's latest record, retained, QoS 1
///   DISCOVERY/sensor/ovt_KEY/FIELD/config, DISCOVERY/binary_sensor/ovt_KEY/FIELD/config
///                                     Home Assistant discovery, retained, QoS 1
///   DISCOVERY/binary_sensor/ovtgw_GW/status/config
///                                     the gateway's own device in Home Assistant
struct OVT_EXPORT FleetTopics {
  explicit FleetTopics(std::string_view fleet, std::string discoveryPrefix = "homeassistant");

  std::string gatewayStatus(std::string_view gateway) const;
  std::string advertisements(std::string_view gateway) const;
  std::string event(std::string_view gateway, std::string_view kind) const;
  std::string sensorState(std::string_view sensorKey) const;
  /// `component`: "sensor" or "binary_sensor"; `field` one of the entity names.
  std::string discovery(std::string_view component, std::string_view sensorKey, std::string_view field) const;
  std::string gatewayDiscovery(std::string_view gateway) const;

  /// The subscriptions of a fleet central: every gateway's advertisements and status.
  std::string allAdvertisements() const;
  std::string allGatewayStatus() const;
  /// Every sensor's state (a gateway listens to the others' in a fleet).
  std::string allSensorStates() const;
  /// The sensor key of a state topic of this fleet, unescaped.
  std::optional<std::string> sensorOf(std::string_view stateTopic) const;
  /// The gateway named by an advertisement or status topic of this fleet, unescaped.
  std::optional<std::string> gatewayOf(std::string_view topic) const;

 private:
  std::string root_;  // "ovt/FLEET/"
  std::string discoveryPrefix_;
};

}  // namespace ovt::fleet
