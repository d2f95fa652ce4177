// SPDX-License-Identifier: Apache-2.0
// Arbitrary btsnoop files through the btsnoop reader. An odd first byte puts a valid
// header (datalink H4 or monitor, by its second bit) before the rest, so that most
// inputs reach the records. Every event read has its time in range; every problem
// names a byte offset inside the file; the capture's end comes last.
#include <cstdint>
#include <sstream>
#include <stdexcept>
#include <string>

#include "fuzz_check.h"
#include "capture/btsnoop_capture.h"

using ovt::fuzz::check;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  std::string file;
  if (data[0] & 1) {
    file.assign(ovt::detail::kBtsnoopMagic);
    const std::uint32_t datalink = data[0] & 2 ? ovt::detail::kBtsnoopDatalinkH4 : ovt::detail::kBtsnoopDatalinkMonitor;
    for (const std::uint32_t field : {1u, datalink}) {  // version, datalink: big-endian
      for (int shift = 24; shift >= 0; shift -= 8) file += static_cast<char>(field >> shift);
    }
  }
  file.append(reinterpret_cast<const char*>(data) + 1, size - 1);

  std::istringstream in(file);
  try {
    auto source = ovt::detail::readBtsnoop(in, "fuzz", [&](const std::string& message) {
      check(message.starts_with("offset "));
      check(std::stoull(message.substr(7)) < file.size());
    });
    ovt::CaptureEvent event;
    while (source->next(event)) {
      // Advertisements, then at most the capture's end.
      check(event.kind == ovt::CaptureEvent::Kind::Advertisement || event.kind == ovt::CaptureEvent::Kind::End);
      check(event.t >= 0 && event.t <= ovt::kLatestCaptureTime);
    }
  } catch (const std::runtime_error&) {
    // A header that is not btsnoop version 1 of a datalink read.
  }
  return 0;
}
