// SPDX-License-Identifier: Apache-2.0
#include <cmath>
#include <limits>

#include "orvelant/OVTTimer.h"
#include "orvelant/platform/Clock.h"
#include "orvelant/platform/Platform.h"

namespace ovt {

OVTTimer::OVTTimer(Token, double delay, std::shared_ptr<DispatchQueue> queue, Block block)
    : block_(std::move(block)), delay_(delay), source_(Platform::current().clock->makeTimerSource(std::move(queue))) {}

OVTTimer::~OVTTimer() { source_->cancel(); }

std::shared_ptr<OVTTimer> OVTTimer::initWithDelay(double delay, std::shared_ptr<DispatchQueue> queue, Block block) {
  return std::make_shared<OVTTimer>(Token{}, delay, std::move(queue), std::move(block));
}

const std::shared_ptr<DispatchQueue>& OVTTimer::queue() const { return source_->queue(); }

// Holds the timer weakly, so a stored copy of the function does not keep the timer alive and does
// nothing once it is gone.
std::function<void()> OVTTimer::wrappedBlock() const {
  return [weak = weak_from_this()] {
    if (auto self = std::const_pointer_cast<OVTTimer>(weak.lock())) self->fire();
  };
}

// The firing runs `block` at most once: it cancels the source before it calls the block
// and does nothing once the source is cancelled.
void OVTTimer::fire() {
  if (source_->isCancelled()) return;
  source_->cancel();
  if (block_) block_(*this);
}

std::shared_ptr<OVTTimer> OVTTimer::timerWithDelay(double delay, std::shared_ptr<DispatchQueue> queue, Block block) {
  return initWithDelay(delay, std::move(queue), std::move(block));
}

std::shared_ptr<OVTTimer> OVTTimer::scheduledTimerWithDelay(double delay, std::shared_ptr<DispatchQueue> queue,
                                                            Block block) {
  auto timer = timerWithDelay(delay, std::move(queue), std::move(block));
  timer->schedule();
  return timer;
}

void OVTTimer::schedule() {
  reschedule();
  // A second call only restarts the delay: the handler is set and the source started once, even
  // when threads race here.
  if (scheduled_.exchange(true)) return;
  // The source holds the timer through its handler until it fires or is cancelled.
  source_->setEventHandler([self = shared_from_this()] { self->fire(); });
  source_->resume();
}

void OVTTimer::reschedule() {
  const double nanos = delay_ * 1e9;
  std::int64_t start = 0;
  // Tested first, since converting a double beyond the integer's range is undefined. A delay that
  // is negative or not a number leaves the start at 0.
  if (nanos >= static_cast<double>(std::numeric_limits<std::int64_t>::max())) {
    start = std::numeric_limits<std::int64_t>::max();
  } else if (nanos > 0) {
    start = static_cast<std::int64_t>(nanos);  // truncated toward zero
  }
  source_->setTimer(std::chrono::nanoseconds(start), TimerSource::kNever, leewayForDelay(delay_));
}

void OVTTimer::suspend() {
  suspendCount_.fetch_add(1, std::memory_order_acq_rel);
  source_->suspend();
}

// Passes on only a resume that matches an earlier suspend(). The exchange is retried when another
// thread changed the count, so two threads cannot use up the same suspend.
void OVTTimer::resume() {
  int count = suspendCount_.load(std::memory_order_acquire);
  while (count > 0 && !suspendCount_.compare_exchange_weak(count, count - 1, std::memory_order_acq_rel)) {
  }
  if (count > 0) source_->resume();
}

void OVTTimer::cancel() { source_->cancel(); }

std::chrono::nanoseconds OVTTimer::leewayForDelay(double delay) {
  const double tenth = delay / 10;
  // The leeway is a tenth of the delay in whole seconds: 25 s gives 2 s, 9 s gives none. The
  // negated test also sends NaN to 0.
  if (!(tenth >= 1)) return std::chrono::nanoseconds(0);
  if (tenth >= 9e9) return std::chrono::nanoseconds(std::numeric_limits<std::int64_t>::max());
  const auto seconds = static_cast<std::uint64_t>(tenth);  // whole seconds, rounded down
  return std::chrono::nanoseconds(static_cast<std::int64_t>(seconds * 1000000000ULL));
}

}  // namespace ovt
