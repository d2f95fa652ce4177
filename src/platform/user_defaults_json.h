// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "orvelant/platform/UserDefaults.h"

namespace ovt::detail {

using DefaultsValues = std::map<std::string, UserDefaults::Value>;

// The values of a user-defaults file's text: one JSON object, key to value; booleans,
// integers, doubles and texts are kept (1 and 1.0 differ), values of other kinds are
// left out. Throws std::exception (saying why) when the text is not such an object.
DefaultsValues parseUserDefaults(std::string_view text);

// The text of a user-defaults file holding `values`, which parseUserDefaults reads back
// as they are.
std::string formatUserDefaults(const DefaultsValues& values);

}  // namespace ovt::detail
