// Feeds arbitrary bytes to the pcap/pcapng reader (through libpcap) as a whole file,
// and reads every event it gives.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <stdexcept>

#include "platform/bluetooth/replay/pcap_capture.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  std::FILE* file = fmemopen(const_cast<std::uint8_t*>(data), size, "rb");
  if (!file) return 0;
  try {
    auto source = ovt::detail::readPcap(file, "fuzz", [](const std::string&) {});
    ovt::CaptureEvent event;
    while (source->next(event)) {
    }
  } catch (const std::runtime_error&) {
    // Refused as a whole: what a file of no known link type gets.
  }
  return 0;
}
