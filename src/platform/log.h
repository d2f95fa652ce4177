// SPDX-License-Identifier: Apache-2.0
#pragma once

#include "orvelant/export.h"

#include <fmt/printf.h>

#include <string>
#include <string_view>

namespace ovt::detail {

// Writes one line to the platform's log sink.
OVT_EXPORT void logLine(std::string_view line);

// The printf-style format with the object placeholder %@ turned into %s.
OVT_EXPORT std::string objectFormat(std::string_view format);

// One log line from a printf-style format ("%s", "%d", "%ld", "%li", "%@"), checked
// against its arguments' types by fmt instead of trusted like printf.
template <typename... Args>
void logf(std::string_view format, const Args&... args) {
  logLine(fmt::sprintf(objectFormat(format), args...));
}

}  // namespace ovt::detail
