// SPDX-License-Identifier: Apache-2.0
#pragma once

// The JSON-lines form of a capture event: the capture format of that name, and the
// fleet's wire format on its raw advertisement topic.
#include <optional>
#include <string>
#include <string_view>

#include "orvelant/capture/Capture.h"
#include "orvelant/export.h"

namespace ovt {

/// Reads one JSON-lines capture event into `event`, reusing its storage. Gives the
/// reason when the line is not a valid event (then `event` holds no meaning).
OVT_EXPORT std::optional<std::string> parseCaptureLine(std::string_view line, CaptureEvent& event);

/// The JSON line of `event`, without the line break.
OVT_EXPORT std::string formatCaptureLine(const CaptureEvent& event);

/// Reads each line of JSON-lines capture text into `event` (blank lines skipped) and calls
/// `read()` after each valid one, `problem(reason)` after each other.
template <typename Read, typename Problem>
void forEachCaptureLine(std::string_view text, CaptureEvent& event, Read&& read, Problem&& problem) {
  while (!text.empty()) {
    const auto end = text.find('\n');
    const std::string_view line = text.substr(0, end);
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    if (line.empty()) continue;
    if (auto reason = parseCaptureLine(line, event)) {
      problem(*reason);
    } else {
      read();
    }
  }
}

}  // namespace ovt
