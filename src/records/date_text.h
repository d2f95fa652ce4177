// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "orvelant/SensorDictionary.h"

namespace ovt::detail {

// The date as local wall-clock text with a strftime pattern ("%Y-%m-%d %H:%M:%S"),
// whole seconds (the fraction is dropped, rounding towards the past). Uses the time
// zone the process has at the call; safe to call from any thread.
std::string formatLocalDate(Date date, const char* strftimePattern);

// Reads "yyyy-MM-dd HH:mm:ss" (exactly 19 characters, all fields two digits, year four)
// as local wall-clock time. A time that falls into a daylight-saving gap is moved as
// mktime moves it. nullopt for any other text or an impossible date (2016-02-30).
std::optional<Date> parseLocalDate(std::string_view text);

}  // namespace ovt::detail
