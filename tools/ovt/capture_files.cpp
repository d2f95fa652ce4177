// SPDX-License-Identifier: Apache-2.0
#include "capture_files.h"

#include <fmt/format.h>

#include <cstdio>

namespace ovt::tool {

// Helpers for commands that read or write captures: one makes the handler that prints a reader's
// problems, one picks the output format, and one reports after writing what the writer refused.
// The handler owns its copy of the file name, so it can outlive the caller's string.
CaptureProblemHandler reportTo(std::string file) {
  return [file = std::move(file)](const std::string& message) {
    std::fprintf(stderr, "ovt: %s: %s (skipped)\n", file.c_str(), message.c_str());
  };
}

CaptureFormat captureFormatFor(const std::string& option, const std::string& path) {
  if (option == "btsnoop") return CaptureFormat::Btsnoop;
  // The ending counts only without an option: "jsonl" with "a.btsnoop" gives JSON lines. The match
  // is case-sensitive, so "a.BTSNOOP" does too.
  if (option.empty() && path.ends_with(".btsnoop")) return CaptureFormat::Btsnoop;
  return CaptureFormat::JsonLines;
}

bool tellLeftOut(const std::string& where, const std::string& file, const CaptureWriter& writer) {
  const auto& refused = writer.refused();
  if (refused.noPlace > 0) {
    std::fprintf(stderr, "%s: %s: %zu power or end events have no place in a btsnoop file and were left out\n",
                 where.c_str(), file.c_str(), refused.noPlace);
  }
  if (refused.rssiOutOfRange > 0) {
    std::fprintf(stderr,
                 "%s: %s: %zu advertisements have an RSSI a btsnoop file cannot hold (-127 to 126 dBm) and were left "
                 "out; convert to JSON lines to keep them\n",
                 where.c_str(), file.c_str(), refused.rssiOutOfRange);
  }
  // Power and end events are reported above but do not count here.
  return refused.rssiOutOfRange > 0;
}

}  // namespace ovt::tool
