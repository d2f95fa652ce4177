// SPDX-License-Identifier: Apache-2.0
// An application of every component, through orvelant::orvelant.
#include <orvelant/SensorPayload.h>
#include <orvelant/bluez/LinuxCentral.h>
#include <orvelant/capture/Capture.h>
#include <orvelant/fleet/Topics.h>

#include <cstdio>
#include <sstream>
#include <vector>

int main() {
  const std::vector<std::uint8_t> data = {0x29, 0x09, 0xD7, 0x11, 0xC5, 0x64, 0x00, 0x00, 0x1A, 0x2B, 0x3C,
                                          0x4D, 0x5E, 0xFF, 0x38, 0x00, 0x10, 0x03, 0xE8, 0x01, 0x02, 0x0A};
  std::istringstream lines("{\"t\": 1.0, \"type\": \"end\"}\n");
  auto source = ovt::readCaptureLines(lines, {});
  ovt::CaptureEvent event;
  // The only line is the end event, and status 0 needs next() to return true for it, so the end
  // has to arrive as an event of its own.
  const bool read = source->next(event);
  const bool decoded = ovt::decodeSensorPayload(data).has_value();
  const bool factory = static_cast<bool>(ovt::linuxCentralFactory({}));
  // The topic is only printed. It has no part in the exit status, which joins the other three
  // results.
  std::printf("all components %s\n", ovt::fleet::FleetTopics("home").gatewayStatus("gw").c_str());
  return read && decoded && factory ? 0 : 1;
}
