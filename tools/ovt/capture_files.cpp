/*
 * Holds the choices and stderr messages for reading and writing capture files.
 */
#include "capture_files.h"

#include <fmt/format.h>

#include <cstdio>

namespace ovt::tool {

CaptureProblemHandler reportTo(std::string file) {
  return [file = std::move(file)](const std::string& message) {
    std::fprintf(stderr, "ovt: %s: %s (skipped)\n", file.c_str(), message.c_str());
  };
}

CaptureFormat captureFormatFor(const std::string& option, const std::string& path) {
  if (option == "btsnoop") return CaptureFormat::Btsnoop;
  // The ending counts only without an option: "jsonl" with "x.btsnoop" still gives JSON lines.
  if (option.empty() && path.ends_with(".btsnoop")) return CaptureFormat::Btsnoop;
  return CaptureFormat::JsonLines;
}

void LeftOut::tell(const std::string& where, const std::string& file) const {
  // Stays silent when every event was written, as with a format that has room for them all.
  if (left_ == 0) return;
  std::fprintf(stderr, "%s: %s: %zu power or end events have no place in a btsnoop file and were left out\n",
               where.c_str(), file.c_str(), left_);
}

}  // namespace ovt::tool
