// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "orvelant/platform/BleCentral.h"

namespace ovt::detail {

// pcap link types of link-layer captures: the LE packet after a pseudo-header.
inline constexpr int kLinkTypeLeLinkLayerWithPhdr = 256;
inline constexpr int kLinkTypeNordicBle = 272;

// One LE packet as a sniffer heard it: from its access address to its CRC.
struct LinkLayerPacket {
  std::span<const std::uint8_t> packet;
  // Received signal strength in dBm; nullopt when the sniffer did not measure it.
  std::optional<long> rssi;
  // The sniffer says the PDU answers a scan request (an AUX_SCAN_RSP).
  bool scanResponse = false;
};

// The CRC initial value of the advertising channels.
inline constexpr std::uint32_t kAdvertisingCrcInit = 0x555555;

// The LE link layer's CRC-24 of `pdu` (header and payload) from `init`, as the three
// bytes after the PDU read little-endian.
std::uint32_t leCrc24(std::span<const std::uint8_t> pdu, std::uint32_t init);

// The packet behind the 10-byte LINKTYPE_BLUETOOTH_LE_LL_WITH_PHDR pseudo-header
// (channel, signal and noise power, access address offenses, reference access
// address, flags); nullopt for a packet received damaged (its CRC failed, as the
// sniffer says or, where it did not check, as the packet's own CRC says) and, with
// `fault` set, for a frame that is cut short.
std::optional<LinkLayerPacket> parseLeLinkLayerFrame(std::span<const std::uint8_t> frame, std::string& fault);

// The packet of an nRF Sniffer frame (board id, UART header of protocol version 1 to
// 3, event packet header) that carries an advertising channel PDU; nullopt for the
// sniffer's other messages, for a packet whose CRC failed and, with `fault` set, for a
// frame that is cut short.
std::optional<LinkLayerPacket> parseNordicBleFrame(std::span<const std::uint8_t> frame, std::string& fault);

// Turns advertising channel PDUs into advertisements as a scanning controller reports
// them: ADV_IND, ADV_NONCONN_IND, ADV_SCAN_IND and SCAN_RSP with their advertiser
// address and data; of the extended PDUs (ADV_EXT_IND and its auxiliary AUX_ADV_IND,
// AUX_SCAN_RSP), the one that holds the data, with the advertiser address of its
// ADV_EXT_IND when it does not carry one itself. Data PDUs, requests, directed PDUs
// and AUX_CHAIN_IND continuations (their data is not joined) give nothing.
class AdvertisingPduDecoder {
 public:
  // Appends what `packet` advertises to `out`; returns the fault when the PDU is
  // malformed. Never reads outside the packet.
  std::optional<std::string> decode(const LinkLayerPacket& packet, std::vector<Advertisement>& out);

 private:
  // Advertiser addresses of ADV_EXT_IND PDUs by advertising set (ADI: set and data id),
  // for auxiliary PDUs that leave the address out.
  std::map<std::uint16_t, std::string> addressBySet_;
};

}  // namespace ovt::detail
