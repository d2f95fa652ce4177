// SPDX-License-Identifier: Apache-2.0
#include "capture/pcap_capture.h"

#include <fmt/format.h>
#include <pcap/pcap.h>

#include <array>
#include <cstdio>
#include <optional>
#include <stdexcept>
#include <vector>

#include "capture/link_layer_pdu.h"
#include "capture/packet_capture.h"

namespace ovt::detail {
namespace {

constexpr int kLinkTypeH4 = 187;
constexpr int kLinkTypeH4WithPhdr = 201;
constexpr std::size_t kDirectionHeaderSize = 4;
constexpr std::uint8_t kH4Event = 0x04;
constexpr int kPcapMajorVersion = 2;
constexpr std::uint64_t kPcapHeaderSize = 24;
constexpr std::uint64_t kPcapRecordHeaderSize = 16;
// pcapng stamps times in 64 bits: beyond this second (in 2255) nanoseconds overflow.
constexpr long long kLatestSecond = 9'000'000'000LL;

// pcap_close() also closes the FILE the handle was opened on, so the handle is the file's only
// owner once it exists.
struct PcapClose {
  void operator()(pcap_t* handle) const { pcap_close(handle); }
};

class PcapCapture final : public PacketCapture {
 public:
  PcapCapture(std::unique_ptr<pcap_t, PcapClose> handle, int linkType, CaptureProblemHandler problems)
      : PacketCapture(std::move(problems)), handle_(std::move(handle)), linkType_(linkType) {
    // A pcap file's records follow its header back to back, so their offsets are
    // counted rather than asked of the file (ftell costs a sixth of the reading);
    // pcapng (version 1) blocks vary, and there the file is asked.
    if (pcap_major_version(handle_.get()) == kPcapMajorVersion) nextOffset_ = kPcapHeaderSize;
  }

 private:
  bool readRecord() override {
    // Taken before the read, which moves the file position on, so that problems name the start of
    // the record.
    const std::uint64_t offset =
        nextOffset_ ? *nextOffset_ : static_cast<std::uint64_t>(std::ftell(pcap_file(handle_.get())));
    pcap_pkthdr* header = nullptr;
    const std::uint8_t* bytes = nullptr;
    // Gives 1 for a packet and PCAP_ERROR_BREAK at the end of the file; other results are errors
    // and end the capture as well. The bytes stay libpcap's and hold only until the next read.
    const int got = pcap_next_ex(handle_.get(), &header, &bytes);
    if (got == PCAP_ERROR_BREAK) return false;
    if (got != 1) {
      report(offset, pcap_geterr(handle_.get()));
      return false;
    }
    // caplen, not len, is what the file stores of a packet. A first record of 50 captured bytes
    // puts the next at 24 + 16 + 50 = 90. This comes before the checks below, so that skipped
    // records are counted too.
    if (nextOffset_) *nextOffset_ += kPcapRecordHeaderSize + header->caplen;
    // Such a record is dropped before it can be stamped, but true lets the reading go on with the
    // next one.
    if (header->ts.tv_sec < 0 || header->ts.tv_sec > kLatestSecond) {
      report(offset, fmt::format("timestamp of {} s is out of range", static_cast<long long>(header->ts.tv_sec)));
      return true;
    }
    // Opened with nanosecond precision: tv_usec holds nanoseconds.
    stamp(static_cast<std::int64_t>(header->ts.tv_sec) * 1'000'000'000 + header->ts.tv_usec);
    std::span<const std::uint8_t> frame(bytes, header->caplen);
    switch (linkType_) {
      case kLinkTypeH4WithPhdr:
        if (frame.size() < kDirectionHeaderSize) {
          report(offset, fmt::format("H4 frame of {} bytes has no direction header", frame.size()));
          return true;
        }
        // What is left has the layout of plain H4, hence the fall through.
        frame = frame.subspan(kDirectionHeaderSize);
        [[fallthrough]];
      case kLinkTypeH4:
        // The packet type byte is taken off because queueHciEvent() expects the event without it.
        // Other H4 packets are passed over silently.
        if (!frame.empty() && frame[0] == kH4Event) queueHciEvent(offset, frame.subspan(1));
        return true;
      // readPcap() admits four link types only, so these are the two link-layer ones.
      default:
        readLinkLayer(offset, frame);
        return true;
    }
  }

  void readLinkLayer(std::uint64_t offset, std::span<const std::uint8_t> frame) {
    std::string fault;
    auto packet = linkType_ == kLinkTypeLeLinkLayerWithPhdr ? parseLeLinkLayerFrame(frame, fault)
                                                            : parseNordicBleFrame(frame, fault);
    if (!packet) {
      // No packet and no fault means a frame passed over on purpose, such as one with a failed
      // CRC; only a fault is reported.
      if (!fault.empty()) report(offset, fault);
      return;
    }
    // decode() appends, so without this the moved-from advertisements of the last frame would be
    // queued again.
    advertisements_.clear();
    if (auto problem = pdus_.decode(*packet, advertisements_)) report(offset, *problem);
    for (auto& advertisement : advertisements_) queue(std::move(advertisement));
  }

  std::unique_ptr<pcap_t, PcapClose> handle_;
  int linkType_;
  std::optional<std::uint64_t> nextOffset_;  // pcap only: where the next record starts
  // Lives as long as the capture, because an address learned from one record may serve an
  // auxiliary PDU in a later one.
  AdvertisingPduDecoder pdus_;
  std::vector<Advertisement> advertisements_;
};

}  // namespace

bool isPcap(std::span<const std::uint8_t> head) {
  static constexpr std::array<std::array<std::uint8_t, 4>, 5> kMagics{{
      {0xA1, 0xB2, 0xC3, 0xD4},  // pcap, microseconds, big-endian
      {0xD4, 0xC3, 0xB2, 0xA1},  // the same, little-endian
      {0xA1, 0xB2, 0x3C, 0x4D},  // pcap, nanoseconds, big-endian
      {0x4D, 0x3C, 0xB2, 0xA1},  // the same, little-endian
      {0x0A, 0x0D, 0x0D, 0x0A},  // pcapng section header block
  }};
  // std::equal() below reads four bytes of head without checking its size.
  if (head.size() < 4) return false;
  for (const auto& magic : kMagics) {
    if (std::equal(magic.begin(), magic.end(), head.begin())) return true;
  }
  return false;
}

std::unique_ptr<CaptureSource> readPcap(const std::filesystem::path& path, CaptureProblemHandler problems) {
  // The FILE passes to the other overload, which closes it on failure too.
  FILE* file = std::fopen(path.c_str(), "rb");
  if (!file) throw std::runtime_error(fmt::format("{}: cannot open the capture", path.string()));
  return readPcap(file, path.string(), std::move(problems));
}

// Takes over file: the handle closes it once opened, also when the link type is refused.
std::unique_ptr<CaptureSource> readPcap(FILE* file, const std::string& name, CaptureProblemHandler problems) {
  std::array<char, PCAP_ERRBUF_SIZE> error{};
  // Asking for nanoseconds makes libpcap scale up files stamped in microseconds, so readRecord()
  // can treat both alike.
  std::unique_ptr<pcap_t, PcapClose> handle(
      pcap_fopen_offline_with_tstamp_precision(file, PCAP_TSTAMP_PRECISION_NANO, error.data()));
  if (!handle) {
    // A failed open leaves the file with the caller, and no handle exists to close it.
    std::fclose(file);
    throw std::runtime_error(fmt::format("{}: {}", name, error.data()));
  }
  const int linkType = pcap_datalink(handle.get());
  if (linkType != kLinkTypeH4 && linkType != kLinkTypeH4WithPhdr && linkType != kLinkTypeLeLinkLayerWithPhdr &&
      linkType != kLinkTypeNordicBle) {
    // Null for a number libpcap has no name for, hence the "unknown" below.
    const char* linkName = pcap_datalink_val_to_name(linkType);
    throw std::runtime_error(fmt::format(
        "{}: a capture of link type {} ({}), which holds no Bluetooth LE packets ovt reads (it reads 187, 201, 256 "
        "and 272)",
        name, linkType, linkName ? linkName : "unknown"));
  }
  return std::make_unique<PcapCapture>(std::move(handle), linkType, std::move(problems));
}

}  // namespace ovt::detail
