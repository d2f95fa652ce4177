// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <chrono>
#include <functional>
#include <memory>

#include "orvelant/export.h"

namespace ovt {

class DispatchQueue;

/// A timer source: runs its event handler on its queue when its time comes, like a
/// dispatch timer source. Made by Clock::makeTimerSource().
///
/// A new source is inactive (suspended once): it measures no time and runs nothing
/// until resume(). suspend()/resume() nest. cancel() is final: the handler is dropped
/// (releasing whatever it holds) and never runs again. Every member function may be
/// called from any thread, also while the handler is running on the queue.
/// setTimer() on a pending source only moves its firing; it allocates nothing when the
/// firing moves later, so pushing a timer back is cheap.
class OVT_EXPORT TimerSource {
 public:
  using Duration = std::chrono::nanoseconds;
  /// As an interval: fire once.
  static constexpr Duration kNever = Duration::max();

  virtual ~TimerSource() = default;

  /// First firing `start` from now (on the clock's monotonic time; 0 or less: at once),
  /// then every `interval` unless it is kNever. `leeway` is the lateness allowed.
  virtual void setTimer(Duration start, Duration interval, Duration leeway) = 0;
  /// Replaces the handler. The source keeps the handler, and what it captures, alive
  /// until it is cancelled.
  virtual void setEventHandler(std::function<void()> handler) = 0;
  virtual void resume() = 0;
  virtual void suspend() = 0;
  virtual void cancel() = 0;
  virtual bool isCancelled() const = 0;
  /// The leeway last given to setTimer().
  virtual Duration leeway() const = 0;
  /// The queue the handler runs on.
  virtual const std::shared_ptr<DispatchQueue>& queue() const = 0;
};

}  // namespace ovt
