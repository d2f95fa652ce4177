// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <cstdint>
#include <deque>
#include <optional>
#include <span>
#include <string_view>

#include "orvelant/capture/Capture.h"
#include "capture/hci_event_parser.h"

namespace ovt::detail {

// What the readers of packet captures (pcap, pcapng, PacketLogger) share: the
// advertisements of a record wait in a queue until next() hands them out, timed
// from the capture's first record, then an End event at the time of the last record;
// HCI events go to the one HCI event parser.
class PacketCapture : public CaptureSource {
 public:
  bool next(CaptureEvent& event) final;

 protected:
  explicit PacketCapture(CaptureProblemHandler problems) : problems_(std::move(problems)) {}

  // Reads one record and queues what it holds; false at the end of the capture.
  virtual bool readRecord() = 0;

  // The time of the record just read, in nanoseconds of the capture's clock. Times stay
  // in file order: a record stamped earlier than the first counts as the first.
  void stamp(std::int64_t nanoseconds);
  // Decodes an HCI event packet (no H4 type byte) and queues its advertisements.
  void queueHciEvent(std::uint64_t offset, std::span<const std::uint8_t> event);
  void queue(Advertisement advertisement) { pending_.push_back(std::move(advertisement)); }
  void report(std::uint64_t offset, std::string_view what) const;

 private:
  CaptureProblemHandler problems_;
  hci::HciEventParser parser_;
  std::optional<std::int64_t> first_;
  double time_ = 0;
  bool ended_ = false;  // the End event was given
  std::deque<Advertisement> pending_;
};

}  // namespace ovt::detail
