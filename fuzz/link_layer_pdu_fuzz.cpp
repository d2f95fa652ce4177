// SPDX-License-Identifier: Apache-2.0
// Feeds arbitrary bytes to the link-layer frame readers (LE link layer with its
// pseudo-header, nRF Sniffer) and the advertising PDU decoder, and to the decoder as a
// bare packet; the decoder keeps its state across inputs, as over a capture.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "capture/link_layer_pdu.h"

using namespace ovt::detail;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static AdvertisingPduDecoder decoder;
  std::vector<ovt::Advertisement> out;
  const std::span<const std::uint8_t> frame(data, size);
  std::string fault;
  for (auto parse : {parseLeLinkLayerFrame, parseNordicBleFrame}) {
    if (auto packet = parse(frame, fault)) decoder.decode(*packet, out);
  }
  decoder.decode(LinkLayerPacket{frame, std::nullopt, false}, out);
  return 0;
}
