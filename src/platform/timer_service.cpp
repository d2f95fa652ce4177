/*
 * Keeps the deadlines of a clock's timer sources in a heap and hands out their firings in order of
 * time. Arming or resuming a source queues it here; the clock asks for the earliest deadline,
 * takes what is due and has the handler run on the source's queue. A source fires only once it has
 * been both armed and resumed, in either order. The heap is guarded by the service's mutex, while
 * a source's timing lives in atomics and its handler behind a lock of its own.
 */
#include "platform/timer_service.h"

#include <algorithm>
#include <limits>
#include <utility>

#include "orvelant/platform/DispatchQueue.h"

namespace ovt::detail {
namespace {
// Overflow stops one short of the maximum, because the maximum is kNone and would read as not
// armed.
std::int64_t saturatingAdd(std::int64_t a, std::int64_t b) {
  if (b > 0 && a > std::numeric_limits<std::int64_t>::max() - b) return std::numeric_limits<std::int64_t>::max() - 1;
  return a + b;
}
}  // namespace

ServiceTimerSource::ServiceTimerSource(std::shared_ptr<TimerService> service, std::shared_ptr<DispatchQueue> queue)
    : service_(std::move(service)), queue_(std::move(queue)) {}

void ServiceTimerSource::setTimer(Duration start, Duration interval, Duration leeway) {
  const std::int64_t startNs = start.count() > 0 ? start.count() : 0;
  // A zero or negative interval means one-shot: repeating at the same deadline would keep
  // takeDue() finding the source due forever.
  interval_.store(interval == kNever || interval.count() <= 0 ? kNone : interval.count(), std::memory_order_relaxed);
  leeway_.store(leeway.count(), std::memory_order_relaxed);
  const std::int64_t deadline = saturatingAdd(service_->now(), startNs);
  deadline_.store(deadline);  // seq_cst with the load below: see fireOneDue
  // Moving later needs nothing more: the entry at the old deadline will find the new one.
  if (deadline < queuedDeadline_.load() &&
      suspendCount_.load(std::memory_order_acquire) == 0 && !isCancelled()) {
    // With an entry at 100, a new deadline of 50 gets here and 150 does not. With no entry,
    // queuedDeadline_ is kNone, above any armed deadline.
    service_->enqueue(shared_from_this());
  }
}

void ServiceTimerSource::setEventHandler(std::function<void()> handler) {
  // Declared outside the lock's scope, so the replaced handler is destroyed after unlocking: its
  // captures may call back into this source, and the spin lock is not recursive.
  std::function<void()> old;
  {
    std::lock_guard lock(handlerLock_);
    if (isCancelled()) {
      old = std::move(handler);  // a cancelled source keeps nothing
    } else {
      old = std::exchange(handler_, std::move(handler));
    }
  }
}

void ServiceTimerSource::resume() {
  int count = suspendCount_.load(std::memory_order_acquire);
  while (count > 0 && !suspendCount_.compare_exchange_weak(count, count - 1, std::memory_order_acq_rel)) {
  }
  // `count` still holds the value before the decrement, so 1 means this call lifted the last
  // suspension. Surplus resumes find 0 and change nothing.
  if (count == 1) service_->enqueue(shared_from_this());  // now active: a due firing happens at once
}

// The heap entry stays. takeDue() discards it if it comes up during the suspension, and resume()
// then queues the source again.
void ServiceTimerSource::suspend() { suspendCount_.fetch_add(1, std::memory_order_acq_rel); }

void ServiceTimerSource::cancel() {
  // Set before the handler is taken: a concurrent setEventHandler() either sees the flag or has
  // its handler dropped below.
  cancelled_.store(true, std::memory_order_release);
  std::function<void()> dropped;
  {
    std::lock_guard lock(handlerLock_);
    dropped = std::move(handler_);
    handler_ = nullptr;
  }
  // `dropped` goes here, outside the lock: its captures may cancel this source again.
}

void ServiceTimerSource::runHandler() {
  if (isCancelled()) return;
  std::function<void()> handler;
  {
    std::lock_guard lock(handlerLock_);
    // Runs from a copy, outside the lock, so a handler may replace itself or cancel its own
    // source.
    handler = handler_;
  }
  if (handler) handler();
}

TimerService::TimerService(std::function<std::int64_t()> now) : now_(std::move(now)) {}

std::shared_ptr<TimerSource> TimerService::make(std::shared_ptr<DispatchQueue> queue) {
  return std::make_shared<ServiceTimerSource>(shared_from_this(), std::move(queue));
}

void TimerService::enqueue(const std::shared_ptr<ServiceTimerSource>& source) {
  bool newEarliest = false;
  {
    std::lock_guard lock(mutex_);
    const std::int64_t deadline = source->deadline_.load(std::memory_order_acquire);
    if (deadline == ServiceTimerSource::kNone || source->isCancelled()) return;
    if (deadline >= source->queuedDeadline_.load(std::memory_order_relaxed)) return;
    if (heap_.size() >= compactAt_) compact();
    newEarliest = heap_.empty() || deadline < heap_.top().deadline;
    heap_.push(Entry{deadline, source});
    source->queuedDeadline_.store(deadline, std::memory_order_release);
  }
  // Called without mutex_, because the callback takes the clock's own mutex. A later entry needs
  // no wake: the clock looks again at the earlier one first.
  if (newEarliest && wake_) wake_();
}

std::shared_ptr<ServiceTimerSource> TimerService::takeDue(std::int64_t limit, const DispatchQueue* onlyOn) {
  std::shared_ptr<ServiceTimerSource> due;
  {
    std::lock_guard lock(mutex_);
    while (!heap_.empty() && heap_.top().deadline <= limit) {
      // Left in the heap even if stale; a call without `onlyOn` will sort it out.
      if (onlyOn && heap_.top().source->queue_.get() != onlyOn) break;
      Entry entry = heap_.top();
      heap_.pop();
      auto& source = *entry.source;
      // An entry left behind by an earlier push of the same source: not its current one.
      if (source.queuedDeadline_.load(std::memory_order_relaxed) != entry.deadline) continue;
      // Sequentially consistent against setTimer(): either it sees no entry and
      // enqueues, or this load sees its new deadline.
      source.queuedDeadline_.store(ServiceTimerSource::kNone);
      if (source.isCancelled() || source.suspendCount_.load(std::memory_order_acquire) > 0) continue;
      std::int64_t deadline = source.deadline_.load();
      if (deadline == ServiceTimerSource::kNone) continue;
      if (deadline > limit) {  // pushed back meanwhile
        heap_.push(Entry{deadline, entry.source});
        source.queuedDeadline_.store(deadline, std::memory_order_release);
        continue;
      }
      const std::int64_t interval = source.interval_.load(std::memory_order_relaxed);
      // Counted from the deadline, not from the present, so lateness does not add up: deadline 100
      // and interval 30 give 130, even when taken at 145.
      const std::int64_t next =
          interval == ServiceTimerSource::kNone ? ServiceTimerSource::kNone : saturatingAdd(deadline, interval);
      // A reschedule racing with this firing either lands before (and is seen above)
      // or after; a one-shot source is then armed anew by it.
      if (!source.deadline_.compare_exchange_strong(deadline, next, std::memory_order_acq_rel)) {
        // The failed exchange has put the rescheduled deadline into `deadline`. If that is due as
        // well, the loop comes back to it.
        heap_.push(Entry{deadline, entry.source});
        source.queuedDeadline_.store(deadline, std::memory_order_release);
        continue;
      }
      if (next != ServiceTimerSource::kNone) {
        heap_.push(Entry{next, entry.source});
        source.queuedDeadline_.store(next, std::memory_order_release);
      }
      due = std::move(entry.source);
      break;
    }
  }
  return due;
}

void TimerService::compact() {
  std::vector<Entry> live;
  live.reserve(heap_.size() / 2);
  while (!heap_.empty()) {
    const Entry& entry = heap_.top();
    if (!entry.source->isCancelled() && entry.source->queuedDeadline_.load() == entry.deadline) live.push_back(entry);
    heap_.pop();
  }
  heap_ = decltype(heap_)(std::greater<>(), std::move(live));
  // Twice what survived, so 3000 live entries put the next sweep at 6000, while 100 leave it at
  // 1024.
  compactAt_ = std::max<std::size_t>(1024, 2 * heap_.size());
}

// May be the time of a stale entry, so a caller must expect takeDue() to return null for it.
std::int64_t TimerService::nextDeadline() {
  std::lock_guard lock(mutex_);
  return heap_.empty() ? ServiceTimerSource::kNone : heap_.top().deadline;
}

std::size_t TimerService::armedCount() {
  std::lock_guard lock(mutex_);
  // A priority queue can only be read by popping, so a copy is drained. A suspended source with
  // its entry still queued counts too.
  auto copy = heap_;
  std::size_t count = 0;
  while (!copy.empty()) {
    const auto& e = copy.top();
    if (e.source->queuedDeadline_.load() == e.deadline && !e.source->isCancelled()) ++count;
    copy.pop();
  }
  return count;
}

}  // namespace ovt::detail
