/*
 * Recognises PacketLogger captures and reads their advertisements. packetLoggerOrder() finds the
 * byte order by following the chain of record lengths through the first bytes of a file, and
 * readPacketLogger() needs that order to build the source. From then on PacketCapture::next()
 * calls readRecord() whenever its queue is empty; each call takes one record off the stream,
 * stamps its time and passes HCI events to the shared parser. The stream is read strictly forward,
 * so a bad length or a short read ends the capture.
 */
#include "capture/packetlogger_capture.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <vector>

#include "capture/packet_capture.h"
#include "capture/record_stream.h"
#include "support/coding.h"

namespace ovt::detail {
namespace {

constexpr std::size_t kLengthSize = 4;
constexpr std::size_t kRecordHeaderSize = 9;  // after the length: seconds, microseconds, type
constexpr std::uint32_t kLargestRecord = 1 << 16;
constexpr std::uint8_t kHciEvent = 0x01;
constexpr std::size_t kRecordsChecked = 3;

// Packet types PacketLogger writes: HCI command, event, ACL and SCO either way,
// vendor and diagnostic records, and its notes and markers.
bool knownType(std::uint8_t type) { return type <= 0x0D || type >= 0xF7; }

std::uint32_t read32(std::span<const std::uint8_t> p, PacketLoggerOrder order) {
  return order == PacketLoggerOrder::BigEndian ? decodeFixed32BE(p) : decodeFixed32LE(p);
}

// Judges only records whose 13 header bytes lie within head, three at most, and needs at least
// one. The wrong order soon shows: a length of 20 read the other way round is 335,544,320, far
// above the limit.
bool readsAs(std::span<const std::uint8_t> head, PacketLoggerOrder order) {
  std::size_t at = 0;
  std::size_t records = 0;
  while (records < kRecordsChecked && at + kLengthSize + kRecordHeaderSize <= head.size()) {
    const std::uint32_t length = read32(head.subspan(at), order);
    if (length < kRecordHeaderSize || length > kLargestRecord) return false;
    if (!knownType(head[at + kLengthSize + 8])) return false;
    ++records;
    at += kLengthSize + length;
  }
  return records > 0;
}

class PacketLoggerCapture final : public PacketCapture {
 public:
  PacketLoggerCapture(std::istream& in, PacketLoggerOrder order, CaptureProblemHandler problems)
      : PacketCapture(std::move(problems)), in_(in), order_(order) {}

 private:
  bool readRecord() override {
    const std::uint64_t offset = offset_;
    std::array<std::uint8_t, kLengthSize + kRecordHeaderSize> header{};
    if (const Filled got = fill(in_, header); got != Filled::Whole) {
      if (got == Filled::Short) report(offset, "truncated record header");
      return false;
    }
    const std::uint32_t length = read32(header, order_);
    // This must precede the resize below, where a length under 9 would wrap around to a huge size.
    if (length < kRecordHeaderSize || length > kLargestRecord) {
      // The lengths chain the records: past a wrong one, nothing can be followed.
      report(offset, fmt::format("record length {} is not that of a PacketLogger record", length));
      return false;
    }
    packet_.resize(length - kRecordHeaderSize);
    if (fill(in_, packet_) != Filled::Whole) {
      report(offset, "truncated record");
      return false;
    }
    // Counts the length field too, which the length itself leaves out.
    offset_ += kLengthSize + length;
    const std::int64_t seconds = read32(std::span(header).subspan(4), order_);
    const std::int64_t microseconds = read32(std::span(header).subspan(8), order_);
    // Computed in 64 bits: even the largest 32-bit seconds value gives about 4.3e18 nanoseconds,
    // within the signed range.
    stamp((seconds * 1'000'000 + microseconds) * 1'000);
    // Other record types are stamped all the same, so times count from the first record of
    // whatever type.
    if (header[12] == kHciEvent) queueHciEvent(offset, packet_);
    return true;
  }

  // Held by reference: the stream must outlive the source.
  std::istream& in_;
  PacketLoggerOrder order_;
  std::uint64_t offset_ = 0;
  std::vector<std::uint8_t> packet_;
};

}  // namespace

std::optional<PacketLoggerOrder> packetLoggerOrder(std::span<const std::uint8_t> head) {
  // Big-endian is tried first and wins if both orders fit.
  for (auto order : {PacketLoggerOrder::BigEndian, PacketLoggerOrder::LittleEndian}) {
    if (readsAs(head, order)) return order;
  }
  return std::nullopt;
}

std::unique_ptr<CaptureSource> readPacketLogger(std::istream& in, PacketLoggerOrder order,
                                                CaptureProblemHandler problems) {
  return std::make_unique<PacketLoggerCapture>(in, order, std::move(problems));
}

}  // namespace ovt::detail
