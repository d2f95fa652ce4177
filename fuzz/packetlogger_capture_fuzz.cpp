// SPDX-License-Identifier: Apache-2.0
// Feeds arbitrary bytes to the PacketLogger reader in both byte orders, and to the
// check that tells a PacketLogger file from its first bytes.
#include <cstddef>
#include <cstdint>
#include <sstream>
#include <string>

#include "capture/packetlogger_capture.h"

using namespace ovt::detail;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  packetLoggerOrder({data, size});
  for (auto order : {PacketLoggerOrder::BigEndian, PacketLoggerOrder::LittleEndian}) {
    std::istringstream in(std::string(reinterpret_cast<const char*>(data), size));
    auto source = readPacketLogger(in, order, [](const std::string&) {});
    ovt::CaptureEvent event;
    while (source->next(event)) {
    }
  }
  return 0;
}
