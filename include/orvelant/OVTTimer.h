// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>

#include "orvelant/export.h"

namespace ovt {

class DispatchQueue;
class TimerSource;

/// Runs one callback once, `delay` seconds after it is scheduled, on a given queue.
/// It can be pushed back (reschedule) while pending, held back (suspend/resume, which
/// nest) and cancelled. After it fired it is finished: it never fires again.
///
/// A scheduled timer keeps itself alive until it fires or is cancelled, so its holders
/// may drop it. reschedule, suspend, resume and cancel may be called from any thread,
/// also while the timer is firing; `block` runs at most once. Times come from the
/// platform clock (Platform::current().clock).
class OVT_EXPORT OVTTimer : public std::enable_shared_from_this<OVTTimer> {
 public:
  using Block = std::function<void(OVTTimer&)>;

  /// A new timer, not armed.
  static std::shared_ptr<OVTTimer> initWithDelay(double delay, std::shared_ptr<DispatchQueue> queue, Block block);
  /// Same as initWithDelay.
  static std::shared_ptr<OVTTimer> timerWithDelay(double delay, std::shared_ptr<DispatchQueue> queue, Block block);
  /// A new timer, armed: timerWithDelay then schedule.
  static std::shared_ptr<OVTTimer> scheduledTimerWithDelay(double delay, std::shared_ptr<DispatchQueue> queue,
                                                           Block block);
  ~OVTTimer();
  OVTTimer(const OVTTimer&) = delete;
  OVTTimer& operator=(const OVTTimer&) = delete;

  /// Arms the timer to fire `delay` seconds from now. Once per timer; a second call
  /// only reschedules.
  void schedule();
  /// Moves a pending timer's firing to `delay` seconds from now; no effect on a timer
  /// that has fired or was cancelled. Allocates nothing.
  void reschedule();
  void suspend();
  /// Undoes one suspend(); without a matching suspend() it does nothing.
  void resume();
  /// The timer never fires afterwards; no effect once it has fired.
  void cancel();

  /// The application's own flag; the timer neither sets nor reads it.
  bool suspended() const { return suspended_; }
  void setSuspended(bool v) { suspended_ = v; }
  double delay() const { return delay_; }
  /// Takes effect at the next schedule or reschedule.
  void setDelay(double seconds) { delay_ = seconds; }
  const Block& block() const { return block_; }
  const std::shared_ptr<DispatchQueue>& queue() const;
  const std::shared_ptr<TimerSource>& source() const { return source_; }
  /// The firing, as the source runs it: when the source is not cancelled yet, cancels it
  /// and calls `block`. Holds the timer weakly.
  std::function<void()> wrappedBlock() const;
  /// The leeway reschedule() gives the source: delay / 10, rounded down to whole
  /// seconds (0 below 10 s, 2 s for 25 s).
  static std::chrono::nanoseconds leewayForDelay(double delay);

 private:
  struct Token {};

 public:
  OVTTimer(Token, double delay, std::shared_ptr<DispatchQueue> queue, Block block);

 private:
  // Called when the source fires.
  void fire();

  // One per sensor in the scanner: kept small (the queue lives in the source, the
  // wrapped callback is made when asked for).
  Block block_;
  double delay_;
  std::shared_ptr<TimerSource> source_;
  std::atomic<int> suspendCount_{0};  // suspend() calls not yet matched by resume()
  std::atomic<bool> scheduled_{false};
  bool suspended_ = false;
};

}  // namespace ovt
