// SPDX-License-Identifier: Apache-2.0
#include <cmath>
#include <ostream>

#include "orvelant/capture/Capture.h"
#include "capture/hci_event_writer.h"
#include "capture/btsnoop_capture.h"
#include "orvelant/capture/CaptureLines.h"

namespace ovt {
namespace {

// Microseconds from 0000-01-01 to 1970-01-01: btsnoop times count from the former.
constexpr std::int64_t kBtsnoopEpochDelta = 0x00dcddb30f2f8000LL;
constexpr std::uint32_t kReceivedEvent = 0x03;  // record flags: received, command or event
constexpr std::uint8_t kH4Event = 0x04;

// Shifts the highest byte out first, so the result is big-endian on any host: value 1 in 4 bytes
// gives 00 00 00 01.
void putBig(std::ostream& out, std::uint64_t value, int bytes) {
  for (int i = bytes - 1; i >= 0; --i) out.put(static_cast<char>(value >> (8 * i)));
}

}  // namespace

// Btsnoop output gets its file header here, before any record, while JSON lines need none. The
// stream is held by reference and must outlive the writer.
CaptureWriter::CaptureWriter(std::ostream& out, CaptureFormat format, std::chrono::system_clock::time_point start)
    : out_(out), format_(format), start_(start) {
  if (format_ != CaptureFormat::Btsnoop) return;
  out_.write(detail::kBtsnoopMagic.data(), static_cast<std::streamsize>(detail::kBtsnoopMagic.size()));
  putBig(out_, 1, 4);  // version
  putBig(out_, detail::kBtsnoopDatalinkH4, 4);
}

// Returns false when the format cannot hold the event. Such an event is counted in refused_ and
// leaves the stream untouched.
bool CaptureWriter::write(const CaptureEvent& event) {
  if (format_ == CaptureFormat::JsonLines) {
    const std::string line = formatCaptureLine(event);
    out_.write(line.data(), static_cast<std::streamsize>(line.size()));
    out_.put('\n');
    return true;
  }
  if (event.kind != CaptureEvent::Kind::Advertisement) {
    ++refused_.noPlace;
    return false;
  }
  // An HCI report's RSSI is one signed byte, 127 meaning "not measured".
  if (event.advertisement.rssi < -127 || event.advertisement.rssi > 126) {
    ++refused_.rssiOutOfRange;
    return false;
  }
  const auto sinceEpoch = std::chrono::duration_cast<std::chrono::microseconds>(start_.time_since_epoch()).count();
  // event.t is in seconds from start_, so 1.5 adds 1500000. Rounding keeps a product just under a
  // whole microsecond from losing one.
  const auto micros = static_cast<std::uint64_t>(kBtsnoopEpochDelta + sinceEpoch + std::llround(event.t * 1e6));
  // The buffer is a member, so packets left from the previous call would be written again.
  events_.clear();
  detail::hci::appendAdvertisingReportEvents(event.advertisement, events_);
  for (const auto& packet : events_) {
    // The extra byte is the H4 type written ahead of the packet: 20 packet bytes give a length of
    // 21.
    const auto length = static_cast<std::uint32_t>(packet.size() + 1);
    putBig(out_, length, 4);  // original length
    putBig(out_, length, 4);  // included length
    putBig(out_, kReceivedEvent, 4);
    putBig(out_, 0, 4);  // cumulative drops
    putBig(out_, micros, 8);
    out_.put(static_cast<char>(kH4Event));
    out_.write(reinterpret_cast<const char*>(packet.data()), static_cast<std::streamsize>(packet.size()));
  }
  return true;
}

}  // namespace ovt
