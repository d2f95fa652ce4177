/*
 * Turns a btsnoop stream into a sequence of timed advertisement events. readBtsnoop checks the
 * file header and hands the stream, now at the first record, to a source that reads one record at
 * a time. A call to next() serves the queue of decoded advertisements and reads further records
 * only when that queue is empty, so memory does not grow with the length of the file. The stream
 * is held by reference and must outlive the source.
 */
#include "capture/btsnoop_capture.h"

#include <fmt/format.h>

#include <array>
#include <deque>
#include <stdexcept>
#include <vector>

#include "capture/hci_event_parser.h"
#include "capture/record_stream.h"
#include "support/coding.h"

namespace ovt::detail {
namespace {

constexpr std::size_t kHeaderSize = 16;
// Five big-endian fields: original length at 0, included length at 4, flags at 8, drop count at 12
// and a 64-bit timestamp at 16.
constexpr std::size_t kRecordHeaderSize = 24;
constexpr std::uint8_t kH4Event = 0x04;
constexpr std::uint32_t kMonitorEventOpcode = 3;
// The included length comes from the file and sizes a buffer, so this limit of 1 MiB also bounds
// that allocation.
constexpr std::uint32_t kLargestRecord = 1 << 20;

// Timestamps are signed microseconds since the start of year 0: a negative one is bad.
constexpr std::uint64_t kLatestStamp = INT64_MAX;
// The JSON line reader refuses times above the same kLatestCaptureTime, so both sources keep to
// one range.
constexpr std::uint64_t kLatestOffsetMicros = static_cast<std::uint64_t>(kLatestCaptureTime * 1e6);

class BtsnoopCapture final : public CaptureSource {
 public:
  BtsnoopCapture(std::istream& in, std::uint32_t datalink, CaptureProblemHandler problems)
      : in_(in), datalink_(datalink), problems_(std::move(problems)) {}

  bool next(CaptureEvent& event) override {
    // A loop, because a record may queue nothing: it may be skipped or hold another kind of
    // packet. One holding three advertisements serves three calls, all with the same time.
    while (pending_.empty()) {
      if (!readRecord()) return end(event);
    }
    event.kind = CaptureEvent::Kind::Advertisement;
    event.t = pendingTime_;
    event.advertisement = std::move(pending_.front());
    pending_.pop_front();
    return true;
  }

 private:
  // The End event at the time of the last record, once; false after it.
  bool end(CaptureEvent& event) {
    // A file without a single usable timestamp gets no End event, as there is no time to give it.
    if (ended_ || !firstTimestamp_) return false;
    ended_ = true;
    event.kind = CaptureEvent::Kind::End;
    event.t = pendingTime_;
    return true;
  }

  void report(std::uint64_t offset, std::string_view what) {
    if (problems_) problems_(fmt::format("offset {}: {}", offset, what));
  }

  // Reads one record and queues its advertisements; false at the end of the file.
  bool readRecord() {
    const std::uint64_t offset = offset_;
    std::array<std::uint8_t, kRecordHeaderSize> header{};
    if (const Filled got = fill(in_, header); got != Filled::Whole) {
      if (got == Filled::Short) report(offset, "truncated record header");
      return false;
    }
    const std::uint32_t included = decodeFixed32BE(std::span(header).subspan(4));
    const std::uint32_t flags = decodeFixed32BE(std::span(header).subspan(8));
    const std::uint64_t timestamp = decodeFixed64BE(std::span(header).subspan(16));
    if (included > kLargestRecord) {
      // No HCI packet is this large: the file is damaged and cannot be followed further.
      report(offset, fmt::format("record of {} bytes is too large", included));
      return false;
    }
    packet_.resize(included);
    if (fill(in_, packet_) != Filled::Whole) {
      report(offset, "truncated record");
      return false;
    }
    // Moved on before the record is judged, so that skipping it leaves later offsets right. A
    // first record at 16 with 40 bytes of data puts the next at 16 + 24 + 40 = 80.
    offset_ += kRecordHeaderSize + included;
    if (timestamp > kLatestStamp) {
      report(offset, "timestamp out of range (before year 0)");
      return true;
    }
    // Set by the first record with a usable timestamp, whatever its packet type, so time 0 need
    // not be an advertisement.
    if (!firstTimestamp_) firstTimestamp_ = timestamp;
    // Times stay in file order: a record stamped earlier than the first counts as the first.
    const std::uint64_t micros = timestamp > *firstTimestamp_ ? timestamp - *firstTimestamp_ : 0;
    if (micros > kLatestOffsetMicros) {
      report(offset, fmt::format("timestamp out of range ({} s after the first record, more than {} s)",
                                 micros / 1000000, kLatestOffsetMicros / 1000000));
      return true;
    }
    // Set before the packet type is looked at, so the End event also counts records that hold no
    // advertisement. 1500000 microseconds give 1.5.
    pendingTime_ = static_cast<double>(micros) / 1e6;

    std::span<const std::uint8_t> event(packet_);
    if (datalink_ == kBtsnoopDatalinkH4) {
      if (event.empty() || event[0] != kH4Event) return true;
      // The parser takes a packet without the H4 type byte, which the monitor format does not
      // have.
      event = event.subspan(1);
    } else if ((flags & 0xFFFF) != kMonitorEventOpcode) {
      return true;
    }
    auto reports = parser_.parse(event);
    // A fault does not discard the record: advertisements returned along with it are still queued.
    if (reports.fault) report(offset, *reports.fault);
    for (auto& advertisement : reports.advertisements) pending_.push_back(std::move(advertisement));
    return true;
  }

  std::istream& in_;
  std::uint32_t datalink_;
  CaptureProblemHandler problems_;
  hci::HciEventParser parser_;
  std::uint64_t offset_ = kHeaderSize;
  std::optional<std::uint64_t> firstTimestamp_;
  std::vector<std::uint8_t> packet_;
  std::deque<Advertisement> pending_;
  double pendingTime_ = 0;
  bool ended_ = false;
};

}  // namespace

std::unique_ptr<CaptureSource> readBtsnoop(std::istream& in, const std::string& name, CaptureProblemHandler problems) {
  std::array<std::uint8_t, kHeaderSize> header{};
  in.read(reinterpret_cast<char*>(header.data()), header.size());
  if (static_cast<std::size_t>(in.gcount()) < header.size() ||
      std::string_view(reinterpret_cast<const char*>(header.data()), kBtsnoopMagic.size()) != kBtsnoopMagic) {
    throw std::runtime_error(fmt::format("{}: not a btsnoop file", name));
  }
  const std::uint32_t version = decodeFixed32BE(std::span(header).subspan(8));
  const std::uint32_t datalink = decodeFixed32BE(std::span(header).subspan(12));
  if (version != 1) throw std::runtime_error(fmt::format("{}: btsnoop version {} is not supported", name, version));
  if (datalink != kBtsnoopDatalinkH4 && datalink != kBtsnoopDatalinkMonitor) {
    throw std::runtime_error(
        fmt::format("{}: btsnoop datalink {} is not supported (only 1002, HCI UART, and 2001, monitor)", name, datalink));
  }
  return std::make_unique<BtsnoopCapture>(in, datalink, std::move(problems));
}

}  // namespace ovt::detail
