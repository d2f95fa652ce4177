// SPDX-License-Identifier: Apache-2.0
#include "fleet/gateway_payloads.h"

#include <fmt/chrono.h>
#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include <cmath>

#include "records/record_fields.h"

namespace ovt::fleet::detail {
namespace {

using nlohmann::json;

// Builds the JSON texts a gateway sends over MQTT: sensor states, events and Home Assistant
// discovery configs. States and events flatten a record through the same function, then put the
// gateway and sequence number beside it or around it. For discovery, a table or a helper gives an
// entity its own settings, and entityDiscovery adds identity, topics and origin before
// serialising. The value templates read keys that the state writes, so a key renamed on one side
// must be renamed on the other.
std::string utcIso(Date date) {
  // Floor, not a cast towards zero, keeps the remainder within 0 to 999 ms even before 1970: -0.25
  // s gives second -1 and 750 ms, printed as 23:59:59.750.
  const auto seconds = std::chrono::floor<std::chrono::seconds>(date);
  const auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(date - seconds).count();
  return fmt::format("{:%Y-%m-%dT%H:%M:%S}.{:03}Z", seconds, millis);
}

// These overloads turn each kind of field into JSON. An absent text or date becomes null, so
// recordFields still writes its key.
json value(std::uint64_t number) { return number; }
json value(std::int64_t number) { return number; }
json value(const OVTBeaconDataModel::Text& text) { return text ? json(*text) : json(nullptr); }
json value(const std::optional<Date>& date) { return date ? json(utcIso(*date)) : json(nullptr); }

json recordFields(const OVTBeaconDataModel& r) {
  json fields = json::object();
  // A field's position in the walk picks its key, so kRecordFields has to keep the order in which
  // forEachField visits the fields.
  ovt::detail::RecordBuilder::forEachField(
      r, [&](auto i, const auto& v) { fields[std::string(ovt::detail::kRecordFields[i].key)] = value(v); });
  return fields;
}

// One entity of the discovery: its field, component and what Home Assistant shows.
struct Entity {
  // Names the entity in its unique id, default entity id and discovery topic, so changing it makes
  // a new entity in Home Assistant. It need not be a key of the state: presence reads status.
  const char* field;
  const char* component;
  const char* name;
  const char* valueTemplate;
  const char* deviceClass;
  const char* unit;  // nullptr for binary sensors
};

// float(none) turns a null reading into none instead of a template error. A status of 1 makes
// presence ON; a status of 2 makes it OFF, but the availability template then shows the entity as
// unavailable anyway.
constexpr Entity kEntities[] = {
    {"temperature", "sensor", "Temperature", "{{ value_json.temperature | float(none) }}", "temperature", "°C"},
    {"humidity", "sensor", "Humidity", "{{ value_json.humidity | float(none) }}", "humidity", "%"},
    {"battery", "sensor", "Battery", "{{ value_json.battery }}", "battery", "%"},
    {"rssi", "sensor", "RSSI", "{{ value_json.rssi }}", "signal_strength", "dBm"},
    {"emergency", "binary_sensor", "Emergency", "{{ 'ON' if value_json.emergency >= 1 else 'OFF' }}", "safety", nullptr},
    {"presence", "binary_sensor", "Presence", "{{ 'ON' if value_json.status == 1 else 'OFF' }}", "presence", nullptr},
};

}  // namespace

std::string statePayload(const OVTBeaconDataModel& record, const std::optional<DistanceEstimate>& distance,
                         std::string_view gateway, std::int64_t seq) {
  json state = recordFields(record);
  // Without an estimate both keys are absent; an estimate with unknown metres still writes
  // distance, as null.
  if (distance) addDistance(state, *distance);
  state["gateway"] = gateway;
  state["seq"] = seq;
  return state.dump();
}

void addDistance(json& state, const DistanceEstimate& distance) {
  // Rounds to whole centimetres: 1.2345 m becomes 123.45, then 123, then 1.23.
  state["distance"] = distance.metres ? json(std::round(*distance.metres * 100) / 100) : json(nullptr);
  state["proximity"] = proximityName(distance.proximity);
}

json distanceEntityConfig() {
  return {{"value_template", "{{ value_json.distance | float(none) }}"},
          {"unit_of_measurement", "m"},
          {"device_class", "distance"},
          {"state_class", "measurement"},
          {"entity_category", "diagnostic"},
          {"enabled_by_default", false}};
}

std::string eventPayload(std::string_view kind, const std::vector<const OVTBeaconDataModel*>& records,
                         std::string_view gateway, std::int64_t seq) {
  json event{{"event", kind}, {"gateway", gateway}, {"seq", seq}};
  // A ranged event has its list even when empty, as []. Another kind carries just the first
  // record, and no "record" key at all when there is none.
  if (kind == "ranged") {
    json list = json::array();
    for (const auto* record : records) list.push_back(recordFields(*record));
    event["records"] = std::move(list);
  } else if (!records.empty()) {
    event["record"] = recordFields(*records.front());
  }
  return event.dump();
}

namespace {

json origin(const DiscoveryContext& context) {
  json out{{"name", "orvelant"}, {"sw_version", OVT_VERSION}};
  if (!context.supportUrl.empty()) out["support_url"] = context.supportUrl;
  return out;
}

// Apart from every sensor's "ovt_KEY".
std::string gatewayDeviceId(std::string_view gateway) { return "ovtgw_" + escapeTopicLevel(gateway); }

}  // namespace

// Device and config are taken by value: the caller can pass one device for several entities while
// each call completes its own copy.
DiscoveryMessage entityDiscovery(const DiscoveryContext& context, std::string_view component, std::string_view sensorKey,
                                 std::string_view field, std::string_view name, json device, json config) {
  // With a key that escapes to A1, the humidity sensor gets unique_id ovt_A1_humidity and
  // default_entity_id sensor.ovt_A1_humidity.
  const std::string id = "ovt_" + escapeTopicLevel(sensorKey);
  device["identifiers"] = json::array({id});
  // Must equal the identifier that gatewayDiscovery gives the gateway's device, or Home Assistant
  // cannot link the two; both come from gatewayDeviceId.
  device["via_device"] = gatewayDeviceId(context.gateway);
  config["name"] = name;
  config["unique_id"] = fmt::format("{}_{}", id, field);
  config["default_entity_id"] = fmt::format("{}.{}_{}", component, id, field);
  config["state_topic"] = context.topics.sensorState(sensorKey);
  config["device"] = std::move(device);
  config["origin"] = origin(context);
  if (context.expireAfter > 0) config["expire_after"] = context.expireAfter;
  return {context.topics.discovery(component, sensorKey, field), config.dump()};
}

std::vector<DiscoveryMessage> discoveryMessages(const DiscoveryContext& context, const OVTBeaconDataModel& record,
                                                std::string_view sensorKey, bool withDistance) {
  const json device{{"name", fmt::format("Sensor {}", sensorKey)},
                    {"manufacturer", "orvelant"},
                    {"model", record.beaconType() == 2 ? "iBeacon" : "BLE sensor beacon"}};
  // Available unless the shared state says lost; expire_after covers a sensor nobody hears.
  const json availability = json::array({{{"topic", context.topics.sensorState(sensorKey)},
                                          {"value_template", "{{ 'offline' if value_json.status == 2 else 'online' }}"},
                                          {"payload_available", "online"},
                                          {"payload_not_available", "offline"}}});
  std::vector<DiscoveryMessage> out;
  for (const Entity& entity : kEntities) {
    json config{{"value_template", entity.valueTemplate}, {"device_class", entity.deviceClass}, {"availability", availability}};
    // The unit decides the kind: with one, the entity is a measurement; without one, it is binary
    // and needs the two words its template renders.
    if (entity.unit) {
      config["unit_of_measurement"] = entity.unit;
      config["state_class"] = "measurement";
    } else {
      config["payload_on"] = "ON";
      config["payload_off"] = "OFF";
    }
    // Compared as a string_view, since comparing the pointers would compare addresses, not text.
    if (std::string_view(entity.field) == "rssi") config["entity_category"] = "diagnostic";
    out.push_back(entityDiscovery(context, entity.component, sensorKey, entity.field, entity.name, device, std::move(config)));
  }
  if (withDistance) {
    json config = distanceEntityConfig();
    config["availability"] = availability;
    out.push_back(entityDiscovery(context, "sensor", sensorKey, "distance", "Distance", device, std::move(config)));
  }
  return out;
}

// Unlike a sensor, the gateway has no expire_after: its entity follows the status topic alone,
// whose payload has to be exactly "online" or "offline".
DiscoveryMessage gatewayDiscovery(const DiscoveryContext& context) {
  const std::string id = gatewayDeviceId(context.gateway);
  const json config{{"name", "Connectivity"},
                    {"unique_id", id + "_status"},
                    {"default_entity_id", "binary_sensor." + id + "_status"},
                    {"state_topic", context.topics.gatewayStatus(context.gateway)},
                    {"payload_on", "online"},
                    {"payload_off", "offline"},
                    {"device_class", "connectivity"},
                    {"entity_category", "diagnostic"},
                    {"device",
                     {{"identifiers", json::array({id})},
                      {"name", fmt::format("ovt gateway {}", context.gateway)},
                      {"manufacturer", "orvelant"},
                      {"model", "ovt gateway"},
                      {"sw_version", OVT_VERSION}}},
                    {"origin", origin(context)}};
  return {context.topics.gatewayDiscovery(context.gateway), config.dump()};
}

}  // namespace ovt::fleet::detail
