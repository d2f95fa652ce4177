#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "orvelant/capture/Capture.h"
#include "orvelant/fleet/FleetBluetooth.h"
#include "fleet/fleet_timeline.h"

namespace ovt::detail {

// A fleet in virtual time: its gateways' batches go in as they come, and come out as one
// capture in order of receive time, each report once the watermark has passed it (see
// FleetTimeline), as far as every gateway has heard. The capture's events:
// - an advertisement for each report the merger lets through (not a copy), its time the
//   report's, with the RSSI the merger gave it;
// - an end event each time the watermark moved on after what went before (time passes
//   to there: the play fires the timers due), and one last at the latest end of a
//   gateway's source when every gateway that counts has ended (then the capture ends).
// next() waits for what it gives, but never right after an advertisement: an end event
// at the watermark comes first, so that a play does not wait on the network inside a
// delivery. A gateway that holds the watermark where it is for FleetCentralOptions::
// gatewayTimeout of wall-clock time is set aside (logged) until it vouches again. Thread-safe.
class FleetCapture {
 public:
  // What each entry released passes through, on the reading thread: the fleet's merger.
  struct Merge {
    // A report; true when it is to be delivered, its rssi set by the merger.
    std::function<bool(const std::string& gateway, double t, Advertisement& advertisement)> report;
    // The gateway went offline, in its turn.
    std::function<void(const std::string& gateway)> gatewayLeft;
  };

  // What it dropped or set aside, and what lay before time 0.
  struct Counts {
    std::uint64_t droppedReports = 0;   // beyond maxHeldReports
    std::uint64_t gatewaysSetAside = 0;
    std::uint64_t reportsBeforeStart = 0;  // more than kStartTolerance before time 0: played at 0
  };
  // Seconds by which a report may come before the capture's time 0 (a gateway's batch
  // that began before the fleet did) without being counted in reportsBeforeStart.
  static constexpr double kStartTolerance = 60;

  FleetCapture(const FleetCentralOptions& options, Merge merge);
  Counts counts();

  void gatewayOnline(const std::string& gateway);
  void gatewayOffline(const std::string& gateway);
  // One batch of `gateway`: its capture lines, and its "until" (nullopt from a gateway
  // that sends none: the latest time in the batch). The reason the first unreadable line
  // could not be read, if any; the others are read.
  std::optional<std::string> batch(const std::string& gateway, std::string_view lines, std::optional<double> until);

  // The capture, its times counted from `start` (gateway times before it are at 0). One
  // reader at a time; it keeps the fleet capture.
  static std::unique_ptr<CaptureSource> source(std::shared_ptr<FleetCapture> capture,
                                               std::chrono::system_clock::time_point start);
  // Makes next() return false from now on, also one that waits. Any thread.
  void stop();

 private:
  // `offset`: the gateway time of the capture's time 0.
  bool next(CaptureEvent& event, double offset);
  bool waitOrSetAside(std::unique_lock<std::mutex>& lock, double heard);
  void noteBeforeStart(const std::string& gateway, double seconds);
  friend class FleetCaptureSource;

  Merge merge_;
  std::chrono::steady_clock::duration gatewayTimeout_;
  std::mutex mutex_;
  std::condition_variable changed_;
  FleetTimeline timeline_;
  CaptureEvent parsed_;     // scratch of batch()
  double given_ = FleetTimeline::kNever;  // the latest time given
  bool tickOwed_ = false;   // an advertisement was given since the last end event
  bool endGiven_ = false;
  bool stopped_ = false;
  Counts counts_;
  double stuckAt_ = FleetTimeline::kNever;         // the watermark when it last moved
  std::chrono::steady_clock::time_point stuckSince_;  // and when
};

}  // namespace ovt::detail
