// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <chrono>
#include <memory>

#include "orvelant/export.h"
#include "orvelant/platform/Clock.h"

namespace ovt {

/// Real time run `speed` times faster, for replaying a capture at a chosen speed: the
/// clock reads `wallStart` when it is made and then moves `speed` seconds per real
/// second; a timer with a delay of d seconds fires after d / speed real seconds (on
/// the timer thread of a SystemClock the clock owns). Times too far out for the
/// clock's nanoseconds (at extreme speeds) stop at the ends of its range: a reading
/// stays there and such a timer never fires. All member functions are thread-safe.
class OVT_EXPORT ScaledClock final : public Clock {
 public:
  /// Throws std::invalid_argument unless `speed` is a finite number greater than 0.
  ScaledClock(double speed, std::chrono::system_clock::time_point wallStart);
  ~ScaledClock() override;

  std::chrono::system_clock::time_point now() const override;
  std::chrono::steady_clock::time_point monotonicNow() const override;
  std::shared_ptr<TimerSource> makeTimerSource(std::shared_ptr<DispatchQueue> queue) override;

  double speed() const;
  /// What now() read when the clock was made.
  std::chrono::system_clock::time_point start() const;
  /// The real time left until now() reads `when`; zero or less when it already does.
  std::chrono::nanoseconds realTimeUntil(std::chrono::system_clock::time_point when) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace ovt
