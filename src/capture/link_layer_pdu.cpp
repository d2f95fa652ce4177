#include "capture/link_layer_pdu.h"

#include <fmt/format.h>

#include "capture/hci_event_parser.h"
#include "support/coding.h"

namespace ovt::detail {
namespace {

constexpr std::size_t kLePhdrSize = 10;
constexpr std::uint16_t kLePhdrSignalValid = 0x0002;
constexpr std::uint16_t kLePhdrCrcChecked = 0x0400;
constexpr std::uint16_t kLePhdrCrcValid = 0x0800;
constexpr std::uint8_t kNordicCrcOk = 0x01;

constexpr std::size_t kNordicUartHeaderSize = 7;  // board id and UART header
constexpr std::uint8_t kNordicEventPacket = 0x06;           // protocol versions 1 and 2
constexpr std::uint8_t kNordicEventAdvertisingPacket = 0x02;  // protocol version 3
constexpr std::uint8_t kNordicAuxScanResponse = 3;

constexpr std::uint32_t kAdvertisingAccessAddress = 0x8E89BED6;
constexpr std::size_t kAccessAddressSize = 4;
constexpr std::size_t kPduHeaderSize = 2;
constexpr std::size_t kAddressSize = 6;
constexpr std::size_t kLargestKnownSets = 256;

enum PduType : std::uint8_t {
  kAdvInd = 0,
  kAdvNonconnInd = 2,
  kScanRsp = 4,
  kAdvScanInd = 6,
  kAdvExtInd = 7,
};

// Flags of the extended header, in the order of the fields they announce.
enum ExtendedHeaderFlag : std::uint8_t {
  kHasAdvA = 0x01,
  kHasTargetA = 0x02,
  kHasCteInfo = 0x04,
  kHasAdi = 0x08,
  kHasAuxPtr = 0x10,
  kHasSyncInfo = 0x20,
  kHasTxPower = 0x40,
};

std::string addressOf(std::span<const std::uint8_t> bytes) { return hci::addressText(bytes.first<kAddressSize>()); }

constexpr std::size_t kCrcSize = 3;

// Whether the CRC that follows an advertising channel PDU in `packet` (access address,
// PDU, CRC) is the PDU's own. A packet cut short holds no CRC to check: the decoder
// reports it. Data channel PDUs are not ours to check (their CRC starts elsewhere).
bool advertisingCrcHolds(std::span<const std::uint8_t> packet) {
  if (packet.size() < kAccessAddressSize + kPduHeaderSize) return true;
  if (decodeFixed32LE(packet) != kAdvertisingAccessAddress) return true;
  const std::size_t length = packet[kAccessAddressSize + 1];
  if (packet.size() < kAccessAddressSize + kPduHeaderSize + length + kCrcSize) return true;
  const auto pdu = packet.subspan(kAccessAddressSize, kPduHeaderSize + length);
  const auto crc = packet.subspan(kAccessAddressSize + kPduHeaderSize + length, kCrcSize);
  return leCrc24(pdu, kAdvertisingCrcInit) == decodeFixed24LE(crc);
}

std::optional<std::string> decodeData(std::span<const std::uint8_t> data, Advertisement& advertisement) {
  if (auto fault = hci::decodeAdvertisingData(data, advertisement)) {
    return fmt::format("advertising PDU from {}: {}", advertisement.address, *fault);
  }
  return std::nullopt;
}

}  // namespace

std::uint32_t leCrc24(std::span<const std::uint8_t> pdu, std::uint32_t init) {
  // The shift register of Bluetooth Core Vol 6 Part B 3.1.1, held bit-reversed, so that
  // the bits go in least significant first, as they go on air, and the result reads as
  // the three CRC bytes that follow the PDU, little-endian.
  std::uint32_t state = 0;
  for (int i = 0; i < 24; ++i) state |= ((init >> i) & 1u) << (23 - i);
  for (std::uint8_t byte : pdu) {
    for (int bit = 0; bit < 8; ++bit) {
      const bool feedback = ((state ^ byte) & 1u) != 0;
      byte >>= 1;
      state >>= 1;
      if (feedback) state ^= 0xDA6000;  // x^24 + x^10 + x^9 + x^6 + x^4 + x^3 + x + 1, reversed
    }
  }
  return state;
}

std::optional<LinkLayerPacket> parseLeLinkLayerFrame(std::span<const std::uint8_t> frame, std::string& fault) {
  if (frame.size() < kLePhdrSize) {
    fault = fmt::format("link-layer frame of {} bytes is shorter than its pseudo-header", frame.size());
    return std::nullopt;
  }
  const auto flags = decodeFixed16LE(frame.subspan(8));
  const auto bytes = frame.subspan(kLePhdrSize);
  // Received damaged, as the sniffer says, or as the CRC says when the sniffer did not check it.
  if (flags & kLePhdrCrcChecked) {
    if (!(flags & kLePhdrCrcValid)) return std::nullopt;
  } else if (!advertisingCrcHolds(bytes)) {
    return std::nullopt;
  }
  LinkLayerPacket packet{bytes, std::nullopt, false};
  if (flags & kLePhdrSignalValid) packet.rssi = static_cast<std::int8_t>(frame[1]);
  return packet;
}

std::optional<LinkLayerPacket> parseNordicBleFrame(std::span<const std::uint8_t> frame, std::string& fault) {
  if (frame.size() < kNordicUartHeaderSize + 1) {
    fault = fmt::format("nRF Sniffer frame of {} bytes is cut short", frame.size());
    return std::nullopt;
  }
  const std::uint8_t version = frame[3];
  const std::uint8_t id = frame[6];
  const bool advertising = version >= 3 ? id == kNordicEventAdvertisingPacket : id == kNordicEventPacket;
  if (version < 1 || version > 3 || !advertising) return std::nullopt;
  const std::size_t headerSize = frame[kNordicUartHeaderSize];
  if (headerSize < 10 || frame.size() < kNordicUartHeaderSize + headerSize) {
    fault = fmt::format("nRF Sniffer frame of {} bytes is cut short", frame.size());
    return std::nullopt;
  }
  const auto header = frame.subspan(kNordicUartHeaderSize, headerSize);
  const std::uint8_t flags = header[1];
  const std::uint8_t channel = header[2];
  if (!(flags & kNordicCrcOk)) return std::nullopt;  // received damaged
  LinkLayerPacket packet{frame.subspan(kNordicUartHeaderSize + headerSize), -static_cast<long>(header[3]), false};
  packet.scanResponse = channel < 37 && ((flags >> 1) & 0x3) == kNordicAuxScanResponse;
  return packet;
}

std::optional<std::string> AdvertisingPduDecoder::decode(const LinkLayerPacket& packet,
                                                         std::vector<Advertisement>& out) {
  const auto bytes = packet.packet;
  if (bytes.size() < kAccessAddressSize + kPduHeaderSize) {
    return fmt::format("LE packet of {} bytes is cut short", bytes.size());
  }
  if (decodeFixed32LE(bytes) != kAdvertisingAccessAddress) return std::nullopt;  // a data channel PDU
  const std::uint8_t type = bytes[kAccessAddressSize] & 0x0F;
  const std::size_t length = bytes[kAccessAddressSize + 1];
  if (bytes.size() < kAccessAddressSize + kPduHeaderSize + length) {
    return fmt::format("advertising PDU claims {} bytes, {} present", length,
                       bytes.size() - kAccessAddressSize - kPduHeaderSize);
  }
  const auto payload = bytes.subspan(kAccessAddressSize + kPduHeaderSize, length);

  Advertisement advertisement;
  advertisement.rssi = packet.rssi.value_or(0);
  switch (type) {
    case kAdvInd:
    case kAdvNonconnInd:
    case kAdvScanInd:
    case kScanRsp: {
      if (payload.size() < kAddressSize) return fmt::format("advertising PDU of {} bytes has no address", length);
      advertisement.address = addressOf(payload);
      advertisement.scanResponse = type == kScanRsp;
      auto fault = decodeData(payload.subspan(kAddressSize), advertisement);
      if (!fault) out.push_back(std::move(advertisement));
      return fault;
    }
    case kAdvExtInd:
      break;
    default:
      return std::nullopt;  // directed, requests, connections
  }

  // The common extended advertising payload: header length and mode, the extended
  // header (flags, then the fields they announce), the data.
  if (payload.empty()) return "extended advertising PDU without a header";
  const std::size_t headerLength = payload[0] & 0x3F;
  if (1 + headerLength > payload.size()) {
    return fmt::format("extended header claims {} bytes, {} present", headerLength, payload.size() - 1);
  }
  const auto header = payload.subspan(1, headerLength);
  const auto data = payload.subspan(1 + headerLength);
  const std::uint8_t flags = header.empty() ? 0 : header[0];
  std::size_t at = 1;
  std::optional<std::string> address;
  std::optional<std::uint16_t> set;
  auto field = [&](std::uint8_t flag, std::size_t size) -> std::optional<std::span<const std::uint8_t>> {
    if (!(flags & flag)) return std::nullopt;
    if (at + size > header.size()) return std::span<const std::uint8_t>{};
    auto bytesOfField = header.subspan(at, size);
    at += size;
    return bytesOfField;
  };
  auto advA = field(kHasAdvA, kAddressSize);
  field(kHasTargetA, kAddressSize);
  field(kHasCteInfo, 1);
  auto adi = field(kHasAdi, 2);
  auto auxPtr = field(kHasAuxPtr, 3);
  field(kHasSyncInfo, 18);
  field(kHasTxPower, 1);
  if ((advA && advA->empty()) || (adi && adi->empty()) || (auxPtr && auxPtr->empty())) {
    return fmt::format("extended header of {} bytes is too short for its fields (flags 0x{:02X})", headerLength, flags);
  }
  if (advA) address = addressOf(*advA);
  if (adi) set = decodeFixed16LE(*adi);

  if (auxPtr && data.empty()) {
    // An ADV_EXT_IND: its data is in the auxiliary PDU it points to.
    if (address && set) {
      if (addressBySet_.size() >= kLargestKnownSets) addressBySet_.clear();
      addressBySet_[*set] = *address;
    }
    return std::nullopt;
  }
  if (!address && set) {
    // The address serves the one auxiliary PDU its ADV_EXT_IND points to; the chain
    // PDUs after it (more of the same data) have none, and are left out.
    auto known = addressBySet_.find(*set);
    if (known != addressBySet_.end()) {
      address = std::move(known->second);
      addressBySet_.erase(known);
    }
  }
  if (!address) return std::nullopt;  // an anonymous advertisement or a chain without its start
  advertisement.address = *address;
  advertisement.scanResponse = packet.scanResponse;
  auto fault = decodeData(data, advertisement);
  if (!fault) out.push_back(std::move(advertisement));
  return fault;
}

}  // namespace ovt::detail
