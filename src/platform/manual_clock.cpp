#include <algorithm>
#include <atomic>
#include <limits>
#include <mutex>

#include "orvelant/platform/Clock.h"
#include "orvelant/platform/DispatchQueue.h"
#include "platform/saturating_time.h"
#include "platform/timer_service.h"

namespace ovt {

struct ManualClock::Impl {
  std::chrono::system_clock::time_point wallStart;
  std::atomic<std::int64_t> elapsedNs{0};
  std::mutex advancing;  // one advance() at a time
  std::shared_ptr<detail::TimerService> service;

  // Fires the timers due up to `target` nanoseconds after the start, each at its own
  // time, and leaves the clock there. With `advancing` held.
  void advanceTo(std::chrono::nanoseconds target) {
    // The largest time is that of a timer that is not armed: the clock stops short of it.
    const std::int64_t end = std::min(target.count(), std::numeric_limits<std::int64_t>::max() - 1);
    for (;;) {
      const std::int64_t next = service->nextDeadline();
      if (next > end) break;
      moveTo(next);
      const auto due = service->takeDue(next);
      if (!due) continue;
      const std::shared_ptr<DispatchQueue>& queue = due->queue();
      if (queue->isManual()) {
        queue->async([due] { due->runHandler(); });
        continue;
      }
      // Deterministic: a threaded queue runs the handler before time moves on. The firings
      // that come due after it on the same queue run in the same task, each in its turn:
      // one hand-off to the queue's thread per run of them, not one per firing.
      queue->sync([&] {
        due->runHandler();
        fireFollowingOn(*queue, end);
      });
    }
    elapsedNs.store(end, std::memory_order_release);
  }

  // On `queue`'s thread: fires, each at its own time, the firings due up to `end` for as
  // long as the earliest of them is one of `queue` and no other task waits on it (a task
  // posted by a handler runs before the next firing, as it would with a task per firing).
  void fireFollowingOn(const DispatchQueue& queue, std::int64_t end) {
    for (;;) {
      if (queue.queuedTasks() > 0) return;
      const std::int64_t next = service->nextDeadline();
      if (next > end) return;
      moveTo(next);
      const auto due = service->takeDue(next, &queue);
      if (due) {
        due->runHandler();
      } else if (service->nextDeadline() <= next) {
        return;  // the earliest is another queue's: its turn comes from advanceTo()
      }
    }
  }

  void moveTo(std::int64_t ns) {
    if (ns > elapsedNs.load(std::memory_order_acquire)) elapsedNs.store(ns, std::memory_order_release);
  }

  explicit Impl(std::chrono::system_clock::time_point start)
      : wallStart(start),
        service(std::make_shared<detail::TimerService>([this] { return elapsedNs.load(std::memory_order_acquire); })) {}
};

ManualClock::ManualClock(std::chrono::system_clock::time_point wallStart)
    : impl_(std::make_unique<Impl>(wallStart)) {}
ManualClock::~ManualClock() = default;

std::chrono::system_clock::time_point ManualClock::defaultStart() {
  using namespace std::chrono;
  return sys_days{year{2026} / January / 1};
}

std::chrono::system_clock::time_point ManualClock::now() const {
  return detail::saturatingAdd(impl_->wallStart, std::chrono::nanoseconds(impl_->elapsedNs.load(std::memory_order_acquire)));
}

std::chrono::steady_clock::time_point ManualClock::monotonicNow() const {
  return std::chrono::steady_clock::time_point(std::chrono::nanoseconds(impl_->elapsedNs.load(std::memory_order_acquire)));
}

std::shared_ptr<TimerSource> ManualClock::makeTimerSource(std::shared_ptr<DispatchQueue> queue) {
  return impl_->service->make(std::move(queue));
}

void ManualClock::advance(double seconds) {
  if (!(seconds > 0)) {
    // Still fire what is due now (a timer with delay 0).
    seconds = 0;
  }
  std::lock_guard lock(impl_->advancing);
  impl_->advanceTo(detail::saturatingAdd(std::chrono::nanoseconds(impl_->elapsedNs.load(std::memory_order_acquire)),
                                         detail::saturatingSeconds(seconds)));
}

void ManualClock::advanceTo(std::chrono::system_clock::time_point when) {
  std::lock_guard lock(impl_->advancing);
  const auto target = detail::saturatingDifference(when, impl_->wallStart);
  if (target.count() > impl_->elapsedNs.load(std::memory_order_acquire)) impl_->advanceTo(target);
}

std::size_t ManualClock::pendingTimers() const { return impl_->service->armedCount(); }

}  // namespace ovt
