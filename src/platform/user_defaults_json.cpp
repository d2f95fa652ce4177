// SPDX-License-Identifier: Apache-2.0
#include "platform/user_defaults_json.h"

#include <nlohmann/json.hpp>
#include <stdexcept>

namespace ovt::detail {

// Turns JSON text into a typed map and back, with the JSON library's own number kinds carrying the
// difference between 1 and 1.0. Neither function keeps state. Malformed text fails inside the
// library's parser, and a top level such as an array fails in the check here.
DefaultsValues parseUserDefaults(std::string_view text) {
  const auto json = nlohmann::json::parse(text);
  if (!json.is_object()) throw std::runtime_error("top level is not an object");
  DefaultsValues values;
  for (const auto& [key, value] : json.items()) {
    if (value.is_boolean()) {
      values[key] = value.get<bool>();
    } else if (value.is_number_integer()) {
      values[key] = value.get<std::int64_t>();
    } else if (value.is_number_float()) {
      values[key] = value.get<double>();
    } else if (value.is_string()) {
      values[key] = value.get<std::string>();
    }
  }
  return values;
}

std::string formatUserDefaults(const DefaultsValues& values) {
  // Starts as an object, not as null, so that an empty map is written as {} and passes the object
  // check when read again.
  nlohmann::json json = nlohmann::json::object();
  for (const auto& [key, value] : values) {
    std::visit([&json, &name = key](const auto& v) { json[name] = v; }, value);  // clang 14 cannot capture a binding
  }
  return json.dump(2) + "\n";
}

}  // namespace ovt::detail
