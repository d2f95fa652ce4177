// SPDX-License-Identifier: Apache-2.0
#include "capture/packet_capture.h"

#include <fmt/format.h>

#include <algorithm>

namespace ovt::detail {

bool PacketCapture::next(CaptureEvent& event) {
  // A record may queue nothing or several advertisements, so records are read until one waits or
  // the capture ends.
  while (pending_.empty()) {
    if (readRecord()) continue;
    // Without a stamped record there is no time to give, so such a capture ends without an End
    // event.
    if (ended_ || !first_) return false;
    ended_ = true;
    event.kind = CaptureEvent::Kind::End;
    event.t = time_;
    return true;
  }
  event.kind = CaptureEvent::Kind::Advertisement;
  event.t = time_;
  event.advertisement = std::move(pending_.front());
  pending_.pop_front();
  return true;
}

void PacketCapture::stamp(std::int64_t nanoseconds) {
  if (!first_) first_ = nanoseconds;
  time_ = static_cast<double>(std::max<std::int64_t>(0, nanoseconds - *first_)) / 1e9;
}

void PacketCapture::queueHciEvent(std::uint64_t offset, std::span<const std::uint8_t> event) {
  auto reports = parser_.parse(event);
  // A fault does not discard the event: the advertisements returned beside it are still queued.
  if (reports.fault) report(offset, *reports.fault);
  for (auto& advertisement : reports.advertisements) queue(std::move(advertisement));
}

void PacketCapture::report(std::uint64_t offset, std::string_view what) const {
  if (problems_) problems_(fmt::format("offset {}: {}", offset, what));
}

}  // namespace ovt::detail
