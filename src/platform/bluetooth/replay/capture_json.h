#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "orvelant/platform/Capture.h"

namespace ovt::detail {

// Reads one JSON-lines capture event into `event`, reusing its storage. Gives the
// reason when the line is not a valid event (then `event` holds no meaning).
std::optional<std::string> parseCaptureLine(std::string_view line, CaptureEvent& event);

// The JSON line of `event`, without the line break.
std::string formatCaptureLine(const CaptureEvent& event);

}  // namespace ovt::detail
