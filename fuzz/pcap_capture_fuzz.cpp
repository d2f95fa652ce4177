// SPDX-License-Identifier: Apache-2.0
// Feeds arbitrary bytes to the pcap reader (through libpcap): after a pcap header of
// the link type the first byte picks (187, 201, 256, 272), so that the records reach
// the reader's own code, which libpcap, uninstrumented, would hide from the fuzzer;
// and once as a whole file, header included.
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <stdexcept>
#include <vector>

#include "capture/pcap_capture.h"

namespace {

void readAll(std::vector<std::uint8_t> bytes) {
  if (bytes.empty()) return;
  std::FILE* file = fmemopen(bytes.data(), bytes.size(), "rb");
  if (!file) return;
  try {
    auto source = ovt::detail::readPcap(file, "fuzz", [](const std::string&) {});
    ovt::CaptureEvent event;
    while (source->next(event)) {
    }
  } catch (const std::runtime_error&) {
    // Refused as a whole, as a file of no known link type is.
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  constexpr std::array<std::uint32_t, 4> kLinkTypes = {187, 201, 256, 272};
  const std::uint32_t linkType = kLinkTypes[data[0] % kLinkTypes.size()];
  // Little-endian pcap header: magic, version 2.4, zone, accuracy, snapshot length, link type.
  std::vector<std::uint8_t> file = {0xD4, 0xC3, 0xB2, 0xA1, 2, 0, 4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 0, 0};
  for (int i = 0; i < 4; ++i) file.push_back(static_cast<std::uint8_t>(linkType >> (8 * i)));
  file.insert(file.end(), data + 1, data + size);
  readAll(std::move(file));
  readAll({data, data + size});
  return 0;
}
