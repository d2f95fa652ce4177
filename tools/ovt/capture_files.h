// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <string>

#include "orvelant/capture/Capture.h"

namespace ovt::tool {

// Reports a capture's unreadable lines or records on stderr, naming `file`, and goes on.
CaptureProblemHandler reportTo(std::string file);

// The format a capture is written in: `option` ("jsonl" or "btsnoop"), or when it is
// empty, btsnoop for a `path` ending in ".btsnoop" and JSON lines otherwise.
CaptureFormat captureFormatFor(const std::string& option, const std::string& path);

// Says on stderr what `writer` left out of `file`, a line per cause; `where` leads each
// ("ovt record"). True when advertisements were left out: the capture is not whole.
bool tellLeftOut(const std::string& where, const std::string& file, const CaptureWriter& writer);

}  // namespace ovt::tool
