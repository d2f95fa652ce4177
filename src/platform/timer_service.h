#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <queue>
#include <vector>

#include "orvelant/platform/TimerSource.h"

namespace ovt {

class DispatchQueue;

namespace detail {

class TimerService;

// A timer source of a TimerService. Its deadline is an atomic, so moving a pending
// timer later is one store: the heap entry left at the old deadline is found stale
// when it comes up and is pushed again at the real deadline.
class ServiceTimerSource final : public TimerSource, public std::enable_shared_from_this<ServiceTimerSource> {
 public:
  ServiceTimerSource(std::shared_ptr<TimerService> service, std::shared_ptr<DispatchQueue> queue);

  void setTimer(Duration start, Duration interval, Duration leeway) override;
  void setEventHandler(std::function<void()> handler) override;
  void resume() override;
  void suspend() override;
  void cancel() override;
  bool isCancelled() const override { return cancelled_.load(std::memory_order_acquire); }
  Duration leeway() const override { return Duration(leeway_.load(std::memory_order_relaxed)); }
  const std::shared_ptr<DispatchQueue>& queue() const override { return queue_; }

  // Runs the handler of a firing that TimerService::takeDue gave, on the source's queue;
  // nothing once the source is cancelled.
  void runHandler();

 private:
  friend class TimerService;
  static constexpr std::int64_t kNone = INT64_MAX;

  std::shared_ptr<TimerService> service_;
  std::shared_ptr<DispatchQueue> queue_;
  // Guards handler_ for the few instructions of a copy or a swap. A spin lock of one byte,
  // not a std::mutex: there is a source per sensor, and the lock is never held long.
  class SpinLock {
   public:
    void lock() {
      while (flag_.test_and_set(std::memory_order_acquire)) flag_.wait(true, std::memory_order_relaxed);
    }
    void unlock() {
      flag_.clear(std::memory_order_release);
      flag_.notify_one();
    }

   private:
    std::atomic_flag flag_;
  };
  SpinLock handlerLock_;
  std::function<void()> handler_;
  std::atomic<std::int64_t> deadline_{kNone};        // monotonic ns; kNone: not armed
  std::atomic<std::int64_t> interval_{kNone};
  std::atomic<std::int64_t> leeway_{0};
  std::atomic<std::int64_t> queuedDeadline_{kNone};  // earliest heap entry; guarded by the service mutex for writes
  std::atomic<int> suspendCount_{1};                 // a new source is inactive
  std::atomic<bool> cancelled_{false};
};

// The heap of deadlines behind a clock's timer sources. The clock supplies the time,
// decides when to take the due firings and runs them on their queues: a thread of its own
// (SystemClock) or advance() (ManualClock).
class TimerService : public std::enable_shared_from_this<TimerService> {
 public:
  // `now` gives monotonic nanoseconds.
  explicit TimerService(std::function<std::int64_t()> now);

  std::shared_ptr<TimerSource> make(std::shared_ptr<DispatchQueue> queue);

  // Takes the firing of the earliest source due at or before `limit`, if any (null when
  // none is): the source is re-armed for its next interval, and the caller runs its
  // handler. With `onlyOn`, only a source of that queue: when the earliest due source
  // belongs to another queue, it stays first and null is returned.
  std::shared_ptr<ServiceTimerSource> takeDue(std::int64_t limit, const DispatchQueue* onlyOn = nullptr);
  // The earliest deadline in the heap (kNone when empty).
  std::int64_t nextDeadline();
  std::size_t armedCount();
  // Wakes whoever waits for the next deadline (the system clock's thread).
  void setWakeCallback(std::function<void()> wake) { wake_ = std::move(wake); }
  std::int64_t now() const { return now_(); }

 private:
  friend class ServiceTimerSource;
  struct Entry {
    std::int64_t deadline;
    std::shared_ptr<ServiceTimerSource> source;
    bool operator>(const Entry& other) const { return deadline > other.deadline; }
  };

  // Makes sure `source` has a heap entry at or before its deadline.
  void enqueue(const std::shared_ptr<ServiceTimerSource>& source);
  // Drops the entries of cancelled sources and superseded entries, so that timers
  // cancelled long before their deadline don't pile up. Called with mutex_ held.
  void compact();

  std::function<std::int64_t()> now_;
  std::function<void()> wake_;
  std::mutex mutex_;
  std::priority_queue<Entry, std::vector<Entry>, std::greater<>> heap_;
  std::size_t compactAt_ = 1024;  // heap size that triggers the next compact(): amortised O(1) per push
};

}  // namespace detail
}  // namespace ovt
