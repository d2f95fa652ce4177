#pragma once

#include <string>

#include "orvelant/capture/Capture.h"

namespace ovt::tool {

// Reports a capture's unreadable lines or records on stderr, naming `file`, and goes on.
CaptureProblemHandler reportTo(std::string file);

// The format a capture is written in: `option` ("jsonl" or "btsnoop"), or when it is
// empty, btsnoop for a `path` ending in ".btsnoop" and JSON lines otherwise.
CaptureFormat captureFormatFor(const std::string& option, const std::string& path);

// Counts the events a writer has no place for, and says so once on stderr.
class LeftOut {
 public:
  void count(bool written) { left_ += written ? 0 : 1; }
  // One line on stderr when anything was left out; `where` leads it ("ovt record").
  void tell(const std::string& where, const std::string& file) const;

 private:
  std::size_t left_ = 0;
};

}  // namespace ovt::tool
