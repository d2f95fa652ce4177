// SPDX-License-Identifier: Apache-2.0
// Feeds arbitrary bytes to the HCI event parser, once as a whole event and once as
// the parameters of an LE advertising report event of each format; a parser kept
// across inputs holds the parts of split extended reports, as over a capture.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "capture/hci_event_parser.h"

using namespace ovt::detail::hci;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  parseHciEvent({data, size});
  for (std::uint8_t subevent : {kLeAdvertisingReport, kLeExtendedAdvertisingReport}) {
    std::vector<std::uint8_t> packet{kLeMetaEvent, static_cast<std::uint8_t>(size < 254 ? size + 1 : 255), subevent};
    packet.insert(packet.end(), data, data + (size < 254 ? size : 254));
    parseHciEvent(packet);
    static HciEventParser stream;
    stream.parse(packet);
  }
  return 0;
}
