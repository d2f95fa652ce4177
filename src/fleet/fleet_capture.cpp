// SPDX-License-Identifier: Apache-2.0
#include "fleet/fleet_capture.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include "orvelant/fleet/Topics.h"
#include "capture/capture_json.h"

namespace ovt::detail {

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
  const double since = std::round((t - offset) * 1e6) / 1e6;
  return std::clamp(since, 0.0, kLatestCaptureTime);
}

}  // namespace

FleetCapture::FleetCapture(std::size_t expectedGateways, Merge merge)
    : merge_(std::move(merge)), timeline_(expectedGateways) {}

void FleetCapture::gatewayOnline(const std::string& gateway) {
  {
    std::lock_guard lock(mutex_);
    timeline_.online(gateway);
  }
  changed_.notify_all();
}

void FleetCapture::gatewayOffline(const std::string& gateway) {
  {
    std::lock_guard lock(mutex_);
    timeline_.offline(gateway);
  }
  changed_.notify_all();
}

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
            timeline_.heard(gateway, parsed_.t, std::move(parsed_.advertisement));
          } else if (parsed_.kind == CaptureEvent::Kind::End) {
            timeline_.ended(gateway, parsed_.t);
          }
        },
        [&](const std::string& reason) {
          if (!problem) problem = reason;
        });
    timeline_.vouch(gateway, until.value_or(latest));
  }
  changed_.notify_all();
  return problem;
}

std::unique_ptr<CaptureSource> FleetCapture::source(std::shared_ptr<FleetCapture> capture,
                                                    std::chrono::system_clock::time_point start) {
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

bool FleetCapture::next(CaptureEvent& event, double offset) {
  auto passTo = [&](double t) {
    event.kind = CaptureEvent::Kind::End;
    event.t = captureTime(t, offset);
    given_ = std::max(given_, t);
    tickOwed_ = false;
    return true;
  };
  for (;;) {
    std::optional<FleetTimeline::Entry> entry;
    {
      std::unique_lock lock(mutex_);
      for (;;) {
        if (stopped_) return false;
        if ((entry = timeline_.next())) break;
        if (timeline_.finished()) {
          if (std::exchange(endGiven_, true)) return false;
          return passTo(std::max(given_, timeline_.endTime()));
        }
        const double heard = timeline_.watermark();
        const double to = std::isfinite(heard) ? std::max(heard, given_) : given_;
        if (tickOwed_ || to > given_) return passTo(to);
        changed_.wait(lock);
      }
    }
    // The merger runs without the lock: the connection's thread goes on feeding.
    if (!entry->advertisement) {
      merge_.gatewayLeft(entry->gateway);
      continue;
    }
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
