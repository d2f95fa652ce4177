/*
 * Runs timers in real time on the steady clock. A thread owned by the clock takes the due firings
 * from a TimerService, posts each handler to its source's queue and sleeps until the earliest
 * deadline left. Arming a timer that becomes the earliest calls back into the clock, which counts
 * the wakeup under its mutex and notifies the thread. Destroying the clock stops and joins that
 * thread.
 */
#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "orvelant/platform/Clock.h"
#include "orvelant/platform/DispatchQueue.h"
#include "platform/timer_service.h"

namespace ovt {
namespace {
std::int64_t steadyNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}
}  // namespace

// One service thread sleeps until the earliest deadline and hands due handlers to
// their queues.
struct SystemClock::Impl {
  std::shared_ptr<detail::TimerService> service;
  std::mutex mutex;
  std::condition_variable wake;
  // Lets loop() notice a wakeup that came while it was scanning without the mutex and so was not
  // yet waiting.
  std::uint64_t wakeups = 0;
  bool stopping = false;
  std::thread thread;

  Impl() {
    service = std::make_shared<detail::TimerService>(steadyNs);
    service->setWakeCallback([this] {
      {
        std::lock_guard lock(mutex);
        ++wakeups;
      }
      wake.notify_one();
    });
    // Started last, because loop() uses the service and the other members at once.
    thread = std::thread([this] { loop(); });
  }

  ~Impl() {
    {
      std::lock_guard lock(mutex);
      stopping = true;
    }
    wake.notify_one();
    thread.join();
    service->setWakeCallback(nullptr);
  }

  void loop() {
    std::unique_lock lock(mutex);
    while (!stopping) {
      const std::uint64_t seen = wakeups;
      lock.unlock();
      const std::int64_t now = steadyNs();
      // `now` stays fixed during the scan, so a late repeating timer catches up and the loop still
      // ends: with a 10 ms interval and 35 ms of delay, it posts four firings.
      while (auto due = service->takeDue(now)) {
        due->queue()->async([due] { due->runHandler(); });
      }
      const std::int64_t next = service->nextDeadline();
      lock.lock();
      // `seen` was read before the scan, so a timer armed during it makes this true and the thread
      // scans again instead of sleeping past the new deadline.
      auto changed = [&] { return stopping || wakeups != seen; };
      if (next == INT64_MAX) {
        wake.wait(lock, changed);
      } else if (next > now) {
        // Sleeps of at most an hour: a deadline centuries away would overflow the
        // condition variable's own deadline arithmetic and turn the sleep into a spin.
        wake.wait_for(lock, std::min(std::chrono::nanoseconds(next - now), std::chrono::nanoseconds(std::chrono::hours(1))), changed);
      }
    }
  }
};

SystemClock::SystemClock() : impl_(std::make_unique<Impl>()) {}
SystemClock::~SystemClock() = default;

std::chrono::system_clock::time_point SystemClock::now() const { return std::chrono::system_clock::now(); }
std::chrono::steady_clock::time_point SystemClock::monotonicNow() const { return std::chrono::steady_clock::now(); }

std::shared_ptr<TimerSource> SystemClock::makeTimerSource(std::shared_ptr<DispatchQueue> queue) {
  return impl_->service->make(std::move(queue));
}

}  // namespace ovt
