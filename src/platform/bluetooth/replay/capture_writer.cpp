/*
 * Writes a capture event as one JSON line and its line break, leaving stream errors to the caller.
 */
#include <ostream>

#include "orvelant/platform/Capture.h"
#include "platform/bluetooth/replay/capture_json.h"

namespace ovt {

void CaptureWriter::write(const CaptureEvent& event) {
  const std::string line = detail::formatCaptureLine(event);
  out_.write(line.data(), static_cast<std::streamsize>(line.size()));
  out_.put('\n');
}

}  // namespace ovt
