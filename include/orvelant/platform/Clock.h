// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <chrono>
#include <memory>

#include "orvelant/export.h"
#include "orvelant/platform/TimerSource.h"

namespace ovt {

class DispatchQueue;

/// Time as the library sees it: wall-clock dates for records, monotonic time and timer
/// sources for everything that waits. All member functions are thread-safe.
class OVT_EXPORT Clock {
 public:
  virtual ~Clock() = default;
  /// Wall-clock time: the dates of readings.
  virtual std::chrono::system_clock::time_point now() const = 0;
  /// Monotonic time: what timers measure.
  virtual std::chrono::steady_clock::time_point monotonicNow() const = 0;
  /// A new inactive timer source whose handler runs on `queue`.
  virtual std::shared_ptr<TimerSource> makeTimerSource(std::shared_ptr<DispatchQueue> queue) = 0;
};

/// The real clocks; timers wait on one service thread shared by all sources.
class OVT_EXPORT SystemClock final : public Clock {
 public:
  SystemClock();
  ~SystemClock() override;
  std::chrono::system_clock::time_point now() const override;
  std::chrono::steady_clock::time_point monotonicNow() const override;
  std::shared_ptr<TimerSource> makeTimerSource(std::shared_ptr<DispatchQueue> queue) override;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

/// A clock that moves only when told to. advance() fires the timers that fall due, in
/// order of their deadlines, each at its own instant: the clock reads the deadline
/// while the handler runs. On a threaded queue advance() waits for each handler to
/// finish before it goes on; on a manual queue it posts the handler, which runs at the
/// queue's next drain(). So a test that advances by 5 s sees exactly the firings a real
/// run would see, in the same order, without sleeping.
class OVT_EXPORT ManualClock final : public Clock {
 public:
  /// Starts at `wallStart` (default: 2026-01-01 00:00:00 UTC) on both clocks.
  explicit ManualClock(std::chrono::system_clock::time_point wallStart = defaultStart());
  ~ManualClock() override;
  static std::chrono::system_clock::time_point defaultStart();

  std::chrono::system_clock::time_point now() const override;
  std::chrono::steady_clock::time_point monotonicNow() const override;
  std::shared_ptr<TimerSource> makeTimerSource(std::shared_ptr<DispatchQueue> queue) override;

  /// Moves both clocks forward by `seconds` (negative: ignored), firing due timers.
  /// Must not be called from a handler of a timer of this clock on a threaded queue.
  void advance(double seconds);
  /// Moves forward to `when` on the wall clock (no-op when already past it).
  void advanceTo(std::chrono::system_clock::time_point when);
  /// The number of armed, uncancelled timers (for tests).
  std::size_t pendingTimers() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace ovt
