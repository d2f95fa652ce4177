// SPDX-License-Identifier: Apache-2.0
// Arbitrary text through the JSON-lines capture reader, as one line and as a file: an
// event it takes has its time in range, and the line the writer makes of it reads back
// as the same event (its time to the microsecond) and writes the same line again.
#include <cmath>
#include <cstdint>
#include <sstream>
#include <string>
#include <string_view>

#include "fuzz_check.h"
#include "orvelant/capture/Capture.h"
#include "orvelant/platform/Uuid.h"
#include "orvelant/capture/CaptureLines.h"

using ovt::CaptureEvent;
using ovt::fuzz::check;

namespace {

void checkEvent(const CaptureEvent& event) {
  check(event.t >= 0 && event.t <= ovt::kLatestCaptureTime);
  for (const auto& uuid : event.advertisement.serviceUuids) check(ovt::serviceUuidString(uuid) == uuid);
  for (const auto& entry : event.advertisement.serviceData) check(ovt::serviceUuidString(entry.uuid) == entry.uuid);
  check(event.advertisement.rssi >= -128 && event.advertisement.rssi <= 127);
}

void checkRoundTrip(const CaptureEvent& event) {
  const std::string line = ovt::formatCaptureLine(event);
  CaptureEvent back;
  check(!ovt::parseCaptureLine(line, back));
  check(back.kind == event.kind);
  check(back.t == std::round(event.t * 1e6) / 1e6);
  // Only an advertisement line carries an advertisement: the writer leaves any other
  // fields of a power or end line out, as the reader ignores them.
  if (event.kind == CaptureEvent::Kind::Power) {
    check(back.poweredOn == event.poweredOn);
  } else if (event.kind == CaptureEvent::Kind::Advertisement) {
    check(back.advertisement.manufacturerData == event.advertisement.manufacturerData);
    check(back.advertisement.serviceUuids == event.advertisement.serviceUuids);
    check(back.advertisement.rssi == event.advertisement.rssi);
    check(back.advertisement.address == event.advertisement.address);
    check(back.advertisement.serviceData == event.advertisement.serviceData);
    check(back.advertisement.localName == event.advertisement.localName);
    check(back.advertisement.addressType == event.advertisement.addressType);
    check(back.advertisement.txPowerLevel == event.advertisement.txPowerLevel);
    check(back.advertisement.flags == event.advertisement.flags);
    check(back.advertisement.appearance == event.advertisement.appearance);
  }
  check(ovt::formatCaptureLine(back) == line);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  CaptureEvent event;
  if (!ovt::parseCaptureLine(text.substr(0, text.find('\n')), event)) {
    checkEvent(event);
    checkRoundTrip(event);
  }

  std::istringstream in{std::string(text)};
  std::size_t problems = 0;
  auto source = ovt::readCaptureLines(in, [&](const std::string& message) {
    check(message.starts_with("line "));
    ++problems;
  });
  std::size_t events = 0;
  while (source->next(event)) {
    checkEvent(event);
    ++events;
  }
  check(events + problems <= static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')) + 1);
  return 0;
}
