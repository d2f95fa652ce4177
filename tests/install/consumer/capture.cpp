// SPDX-License-Identifier: Apache-2.0
// An application of orvelant::capture: read a capture's lines.
#include <orvelant/capture/Capture.h>

#include <cstdio>
#include <sstream>

int main() {
  std::istringstream lines(R"({"t": 0.5, "type": "adv", "rssi": -60}
{"t": 2.0, "type": "end"}
)");
  auto source = ovt::readCaptureLines(lines, {});
  ovt::CaptureEvent event;
  int events = 0;
  while (source->next(event)) ++events;
  std::printf("capture events %d\n", events);
  return 0;
}
