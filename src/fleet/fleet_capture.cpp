// SPDX-License-Identifier: Apache-2.0
#include "fleet/fleet_capture.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include "orvelant/fleet/Topics.h"
#include "orvelant/capture/CaptureLines.h"
#include "platform/log.h"

namespace ovt::detail {

// Ties the shared capture to one start time: `offset_` is subtracted from gateway times to give
// times of the capture. The shared pointer keeps the capture alive for as long as the source is
// read.
class FleetCaptureSource final : public CaptureSource {
 public:
  FleetCaptureSource(std::shared_ptr<FleetCapture> capture, double offset)
      : capture_(std::move(capture)), offset_(offset) {}
  bool next(CaptureEvent& event) override { return capture_->next(event, offset_); }

 private:
  std::shared_ptr<FleetCapture> capture_;
  double offset_;
};

namespace {

// A gateway time as a time of the capture: to the microsecond, as captures are written,
// and within the times a capture can have.
double captureTime(double t, double offset) {
  // With offset 100, a report at 100.25 is at 0.25; one at 99 would be at -1 and is raised to 0.
  const double since = std::round((t - offset) * 1e6) / 1e6;
  return std::clamp(since, 0.0, kLatestCaptureTime);
}

}  // namespace

FleetCapture::FleetCapture(const FleetCentralOptions& options, Merge merge)
    : merge_(std::move(merge)),
      gatewayTimeout_(options.gatewayTimeout),
      timeline_(options.expectedGateways, options.maxHeldReports, options.maxLead),
      stuckSince_(std::chrono::steady_clock::now()) {}

FleetCapture::Counts FleetCapture::counts() {
  std::lock_guard lock(mutex_);
  return counts_;
}

void FleetCapture::gatewayOnline(const std::string& gateway) {
  {
    std::lock_guard lock(mutex_);
    timeline_.online(gateway);
  }
  // Notified after the lock is released, so the woken reader does not run straight into it.
  changed_.notify_all();
}

void FleetCapture::gatewayOffline(const std::string& gateway) {
  {
    std::lock_guard lock(mutex_);
    timeline_.offline(gateway);
  }
  changed_.notify_all();
}

// Feeds one gateway's lines into the timeline and wakes the reader. Returns the first line
// problem, if there was one; later ones do not replace it.
std::optional<std::string> FleetCapture::batch(const std::string& gateway, std::string_view lines,
                                               std::optional<double> until) {
  std::optional<std::string> problem;
  {
    std::lock_guard lock(mutex_);
    double latest = FleetTimeline::kNever;
    forEachCaptureLine(
        lines, parsed_,
        [&] {
          latest = std::max(latest, parsed_.t);
          if (parsed_.kind == CaptureEvent::Kind::Advertisement) {
            // The counter goes up only when the timeline refuses the report, and only the first
            // refusal is logged.
            if (!timeline_.heard(gateway, parsed_.t, std::move(parsed_.advertisement)) &&
                counts_.droppedReports++ == 0) {
              logf("Fleet central: more than %zu reports wait for the slowest gateway; later ones are dropped",
                   timeline_.maxHeld());
            }
          } else if (parsed_.kind == CaptureEvent::Kind::End) {
            timeline_.ended(gateway, parsed_.t);
          }
        },
        [&](const std::string& reason) {
          if (!problem) problem = reason;
        });
    // Vouching comes after the lines are in, so the watermark cannot pass a report of this batch
    // that is still to be added. Without `until`, the latest time among the lines is what the
    // gateway vouches for.
    timeline_.vouch(gateway, until.value_or(latest));
  }
  changed_.notify_all();
  return problem;
}

std::unique_ptr<CaptureSource> FleetCapture::source(std::shared_ptr<FleetCapture> capture,
                                                    std::chrono::system_clock::time_point start) {
  // The start in seconds since kBatchEpoch, the scale of the gateways' times.
  const double offset = std::chrono::duration<double>(start.time_since_epoch()).count() - static_cast<double>(fleet::kBatchEpoch);
  return std::make_unique<FleetCaptureSource>(std::move(capture), offset);
}

void FleetCapture::stop() {
  {
    std::lock_guard lock(mutex_);
    stopped_ = true;
  }
  changed_.notify_all();
}

// Waits for a change, and after gatewayTimeout with the watermark `heard` where it was,
// sets aside the gateways holding it there: true when it did.
bool FleetCapture::waitOrSetAside(std::unique_lock<std::mutex>& lock, double heard) {
  const auto now = std::chrono::steady_clock::now();
  // A watermark that moved starts the timeout afresh.
  if (heard != stuckAt_) {
    stuckAt_ = heard;
    stuckSince_ = now;
  } else if (now - stuckSince_ >= gatewayTimeout_) {
    // Restarting the clock gives the next holders a full timeout of their own, and when no gateway
    // is holding back, it makes the next call wait instead of spinning.
    stuckSince_ = now;
    const auto names = timeline_.holdingBack();
    for (const auto& name : names) {
      timeline_.setAside(name);
      ++counts_.gatewaysSetAside;
      logf("Fleet central: gateway %s has not vouched for time in %.0f s; the fleet goes on without it", name,
           std::chrono::duration<double>(gatewayTimeout_).count());
    }
    return !names.empty();
  }
  // Releases the lock while waiting, so batches can come in. The caller checks everything again
  // afterwards, so an early wake-up does no harm.
  changed_.wait_until(lock, stuckSince_ + gatewayTimeout_);
  return false;
}

// Takes the mutex itself, so it must be called without it. Each such report is counted, the first
// one logged.
void FleetCapture::noteBeforeStart(const std::string& gateway, double seconds) {
  std::lock_guard lock(mutex_);
  if (counts_.reportsBeforeStart++ > 0) return;
  logf("Fleet central: gateway %s reports times %.0f s before the fleet's time 0, all played at 0: start the fleet "
       "where its gateways start (a scan's --start-time)",
       gateway, seconds);
}

// Gives the reader an advertisement, or an End event that only moves time on, and blocks while
// there is neither. False means stopped, or that the final End has been given.
bool FleetCapture::next(CaptureEvent& event, double offset) {
  auto passTo = [&](double t) {
    event.kind = CaptureEvent::Kind::End;
    event.t = captureTime(t, offset);
    // `given_` is the latest gateway time handed out and never goes down, so an End never carries
    // a time before it.
    given_ = std::max(given_, t);
    tickOwed_ = false;
    return true;
  };
  for (;;) {
    std::optional<FleetTimeline::Entry> entry;
    {
      std::unique_lock lock(mutex_);
      for (;;) {
        // Checked on every round, so a stop wins over entries still waiting.
        if (stopped_) return false;
        if ((entry = timeline_.next())) break;
        if (timeline_.finished()) {
          // When the timeline is finished, the first call gives one last End at its end time and
          // the next returns false.
          if (std::exchange(endGiven_, true)) return false;
          return passTo(std::max(given_, timeline_.endTime()));
        }
        const double heard = timeline_.watermark();
        // A watermark that is not finite says nothing about time, so time stays at `given_`.
        const double to = std::isfinite(heard) ? std::max(heard, given_) : given_;
        // After an advertisement one End is owed even if time has not moved: an advertisement at
        // 12.5 with the watermark at 12.5 is followed by an End at 12.5, and the next comes only
        // once the watermark passes 12.5.
        if (tickOwed_ || to > given_) return passTo(to);
        if (waitOrSetAside(lock, heard)) continue;
      }
    }
    // The merger runs without the lock: the connection's thread goes on feeding.
    if (!entry->advertisement) {
      // An entry without an advertisement tells the merger that the gateway left; it gives the
      // reader no event.
      merge_.gatewayLeft(entry->gateway);
      continue;
    }
    if (entry->t < offset - kStartTolerance) noteBeforeStart(entry->gateway, offset - entry->t);
    // A report the merger does not pass on is used up here, and the loop looks for the next entry.
    if (!merge_.report(entry->gateway, entry->t, *entry->advertisement)) continue;
    event.kind = CaptureEvent::Kind::Advertisement;
    event.t = captureTime(entry->t, offset);
    event.advertisement = std::move(*entry->advertisement);
    std::lock_guard lock(mutex_);
    given_ = std::max(given_, entry->t);
    tickOwed_ = true;
    return true;
  }
}

}  // namespace ovt::detail
