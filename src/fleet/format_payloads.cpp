// SPDX-License-Identifier: Apache-2.0
#include "fleet/format_payloads.h"

#include <cmath>
#include <map>

#include <nlohmann/json.hpp>

namespace ovt::fleet::detail {
namespace {

using nlohmann::json;

// Home Assistant's device class of a field, by the field's name; nullptr: none.
const char* sensorDeviceClass(std::string_view name) {
  // Both an unlisted name and one listed with nullptr yield nullptr, and the caller then leaves
  // device_class out.
  static const std::map<std::string_view, const char*> kClasses{
      {"temperature", "temperature"}, {"dew_point", "temperature"}, {"humidity", "humidity"},
      {"pressure", "pressure"},       {"battery", "battery"},       {"voltage", "voltage"},
      {"illuminance", "illuminance"}, {"co2", "carbon_dioxide"},    {"pm25", "pm25"},
      {"pm10", "pm10"},               {"tvoc", "volatile_organic_compounds"}, {"power", "power"},
      {"energy", "energy"},           {"current", "current"},       {"moisture", "moisture"},
      {"gas", "gas"},                 {"water", "water"},           {"volume", "volume"},
      {"volume_storage", "volume_storage"}, {"distance", "distance"}, {"speed", "speed"},
      {"mass", "weight"},             {"duration", "duration"},     {"precipitation", "precipitation"},
      {"volume_flow_rate", "volume_flow_rate"}, {"conductivity", "conductivity"}, {"timestamp", nullptr},
      {"tx_power", "signal_strength"}, {"reference_rssi", "signal_strength"}, {"tx_power_0m", "signal_strength"},
      {"measured_power", "signal_strength"},
  };
  const auto found = kClasses.find(name);
  return found == kClasses.end() ? nullptr : found->second;
}

// BTHome's binary sensors are named as Home Assistant's classes, but for these; "" for none.
std::string_view binaryDeviceClass(std::string_view name) {
  static const std::map<std::string_view, std::string_view> kRenamed{
      {"power_on", "power"}, {"battery_low", "battery"}, {"moisture_detected", "moisture"}, {"generic_boolean", ""}};
  const auto found = kRenamed.find(name);
  // An unlisted name is returned as the same view it came in, so the result lives no longer than
  // the caller's name.
  return found == kRenamed.end() ? name : found->second;
}

// Turns "dew_point" into "Dew point": only the first letter is raised.
std::string label(std::string_view name) {
  std::string text(name);
  for (char& c : text) c = c == '_' ? ' ' : c;
  // The cast to unsigned char is needed because toupper is undefined for negative char values.
  if (!text.empty()) text[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(text[0])));
  return text;
}

json fieldValue(const FormatReading& reading, const ReadingField& field) {
  switch (field.kind) {
    case FieldKind::kNumber:
      // Parsing the text makes it a JSON number rather than a string. The text must be valid JSON,
      // or parse throws.
      return json::parse(fieldText(reading, field));  // at the field's own precision
    case FieldKind::kBinary:
    case FieldKind::kEvent:
      // Sent as an integer, which the binary sensors' value template compares with 1.
      return static_cast<std::int64_t>(field.value);
    default:
      return fieldText(reading, field);
  }
}

}  // namespace

// An address "A1:B2" gives the format's name, a dash and "A1B2", so one address seen in two
// formats makes two sensors.
std::string readingSensorKey(const FormatReading& reading, std::string_view address) {
  std::string key = std::string(formatName(reading.format)) + "-";
  for (const char c : address) {
    if (c != ':') key += c;  // a colon would be escaped in the topic
  }
  return key;
}

// Gives one name per field, in field order; a repeated name is numbered from its second use:
// "temperature", "temperature_2". The state payload and the discovery templates both take their
// names from here, so they must keep agreeing on this numbering.
std::vector<std::string> stateFieldNames(const FormatReading& reading) {
  std::vector<std::string> names;
  std::map<std::string_view, int> seen;
  for (const ReadingField& field : reading.fieldList()) {
    const int count = ++seen[field.name];
    names.push_back(count == 1 ? std::string(field.name) : std::string(field.name) + "_" + std::to_string(count));
  }
  return names;
}

std::string readingStatePayload(const FormatReading& reading, std::string_view address, long rssi,
                                const DistanceEstimate& distance, std::string_view gateway, std::int64_t seq) {
  json state{{"format", formatName(reading.format)}, {"address", address}, {"rssi", rssi}};
  const std::vector<std::string> names = stateFieldNames(reading);
  // Pairs names with fields by index, so fieldList() and `fields` must run in the same order.
  for (std::size_t i = 0; i < names.size(); ++i) state[names[i]] = fieldValue(reading, reading.fields[i]);
  addDistance(state, distance);
  state["gateway"] = gateway;
  state["seq"] = seq;
  // dump() throws on a string that is not valid UTF-8, so text fields and names have to be.
  return state.dump();
}

// Builds one entity per field that is a state, then one for the RSSI and, where it can be
// estimated, one for the distance. Each template reads a key that readingStatePayload() writes.
std::vector<DiscoveryMessage> readingDiscoveryMessages(const DiscoveryContext& context, const FormatReading& reading,
                                                       std::string_view sensorKey, std::string_view address) {
  // The same device block goes into every message, which groups the entities under one device in
  // Home Assistant.
  const json device{{"name", std::string(formatName(reading.format)) + " " + std::string(address)},
                    {"manufacturer", "orvelant"},
                    {"model", formatName(reading.format)}};
  std::vector<DiscoveryMessage> out;
  const auto add = [&](const std::string& field, bool binary, json config) {
    out.push_back(entityDiscovery(context, binary ? "binary_sensor" : "sensor", sensorKey, field, label(field), device,
                                  std::move(config)));
  };
  const std::vector<std::string> names = stateFieldNames(reading);
  for (std::size_t i = 0; i < names.size(); ++i) {
    const ReadingField& field = reading.fields[i];
    // Skipped only here, after the names were made: they remain in the state payload, and the
    // numbering of the other fields does not shift.
    if (field.kind == FieldKind::kEvent || field.name == "packet_id") continue;  // not states
    json config;
    if (field.kind == FieldKind::kBinary) {
      config["value_template"] = "{{ 'ON' if value_json." + names[i] + " == 1 else 'OFF' }}";
      config["payload_on"] = "ON";
      config["payload_off"] = "OFF";
      // The class is looked up by the field's plain name, not the numbered one, so a second field
      // of a name gets the same class as the first.
      if (const std::string_view deviceClass = binaryDeviceClass(field.name); !deviceClass.empty()) {
        config["device_class"] = deviceClass;
      }
      add(names[i], true, std::move(config));
      continue;
    }
    config["value_template"] = "{{ value_json." + names[i] + " }}";
    if (field.kind == FieldKind::kNumber) {
      if (!field.unit.empty()) config["unit_of_measurement"] = field.unit;
      if (const char* deviceClass = sensorDeviceClass(field.name)) config["device_class"] = deviceClass;
      config["state_class"] = "measurement";
    } else {
      // Text has neither unit nor state class, as Home Assistant expects numbers from a sensor
      // that has them.
      config["entity_category"] = "diagnostic";  // identifiers: ids, addresses, a URL
    }
    add(names[i], false, std::move(config));
  }
  add("rssi", false,
      {{"value_template", "{{ value_json.rssi }}"}, {"unit_of_measurement", "dBm"}, {"device_class", "signal_strength"},
       {"state_class", "measurement"}, {"entity_category", "diagnostic"}});
  // Without the RSSI at one metre there is no reference to estimate a distance from, so no entity
  // is announced.
  if (reading.hasRssiAtOneMetre) {
    add("distance", false, distanceEntityConfig());
  }
  return out;
}

}  // namespace ovt::fleet::detail
