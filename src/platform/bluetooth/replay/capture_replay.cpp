#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <utility>

#include "orvelant/capture/ReplayCentral.h"
#include "platform/bluetooth/replay/replay_listener.h"
#include "platform/saturating_time.h"

namespace ovt {
namespace {

using Listeners = std::vector<std::shared_ptr<detail::ReplayListener>>;

// Whether `queue` was idle: nothing waiting on it before a marker task was posted, and
// nothing waiting behind that marker when it ran (so nothing was running either).
bool wasIdle(DispatchQueue& queue) {
  bool idle = queue.queuedTasks() == 0;
  queue.sync([&] { idle = idle && queue.queuedTasks() == 0; });
  return idle;
}

// Lets the work on the centrals' queues run out, so that the next event finds every
// chain of work it caused finished: until two rounds in a row find every queue idle
// (a task may post to a queue already looked at in its round). Bounded, in case a
// queue keeps posting to itself.
void settle(const Listeners& listeners) {
  int cleanRounds = 0;
  for (int round = 0; round < 64 && cleanRounds < 2; ++round) {
    bool clean = true;
    for (const auto& listener : listeners) clean = wasIdle(*listener->link->queue()) && clean;
    cleanRounds = clean ? cleanRounds + 1 : 0;
  }
}

using Time = std::chrono::system_clock::time_point;

Time atCaptureTime(Time start, double t) { return detail::saturatingAdd(start, detail::saturatingSeconds(t)); }

// `until` of a play held within the times a capture can have (or kToTheEnd).
double playLimit(double until) {
  if (until == CaptureReplay::kToTheEnd) return until;
  return until >= 0 ? std::min(until, kLatestCaptureTime) : 0;
}

// Whether an event at `t` comes after the end of a play until `until`.
bool pastTheEnd(double t, double until) { return t > until || t > kLatestCaptureTime; }

}  // namespace

// What the centrals share with the replay; the central factory keeps it, not the
// capture, so that the capture goes with the replay.
struct Centrals {
  std::atomic<bool> poweredOn{true};
  std::mutex mutex;  // guards listeners
  Listeners listeners;
};

struct CaptureReplay::Impl {
  std::unique_ptr<CaptureSource> source;
  std::shared_ptr<Centrals> centrals = std::make_shared<Centrals>();
  std::atomic<bool> stopping{false};
  std::atomic<std::size_t> played{0};

  std::mutex mutex;  // wakes a real-time play for stop()
  std::condition_variable wake;

  Listeners snapshot() {
    std::lock_guard lock(centrals->mutex);
    // A central that is gone needs nothing more.
    std::erase_if(centrals->listeners, [](const auto& listener) { return !listener->link->attached(); });
    return centrals->listeners;
  }

  void setPower(bool on) { centrals->poweredOn = on; }

  // The one listener that would hear an advertisement now, when exactly one would.
  static std::shared_ptr<detail::ReplayListener> soleHearer(const Listeners& listeners) {
    std::shared_ptr<detail::ReplayListener> found;
    for (const auto& listener : listeners) {
      if (!listener->link->hearing()) continue;
      if (found) return nullptr;
      found = listener;
    }
    return found;
  }

  // Real time: waits until the clock reads `when`; false when stopped first. Waits an
  // hour at most at a time: a longer wait would overflow the condition variable's
  // deadline, which then spins.
  bool waitFor(const ScaledClock& clock, Time when) {
    std::unique_lock lock(mutex);
    for (;;) {
      if (stopping) return false;
      const auto left = clock.realTimeUntil(when);
      if (left.count() <= 0) return true;
      wake.wait_for(lock, std::min<std::chrono::nanoseconds>(left, std::chrono::hours(1)));
    }
  }

  // Virtual time: moves the clock to `when` an hour at a time, so that a stop() is
  // heard even while the timers of a long quiet stretch keep firing; false when stopped.
  bool advance(ManualClock& clock, Time when) {
    for (Time now = clock.now(); !stopping && now < when;) {
      clock.advanceTo(std::min(when, detail::saturatingAdd(now, std::chrono::hours(1))));
      const Time before = std::exchange(now, clock.now());
      if (now == before) break;  // the end of the clock's range
    }
    return !stopping;
  }

  void playVirtual(ManualClock& clock, std::chrono::system_clock::time_point start, double until);
};

CaptureReplay::CaptureReplay(std::unique_ptr<CaptureSource> source) : impl_(std::make_shared<Impl>()) {
  impl_->source = std::move(source);
}

CaptureReplay::~CaptureReplay() = default;

CentralFactory CaptureReplay::centralFactory(ScanResponses scanResponses) {
  return [centrals = impl_->centrals, scanResponses](BleCentralDelegate& delegate, std::shared_ptr<DispatchQueue> queue) {
    auto listener = std::make_shared<detail::ReplayListener>(delegate, std::move(queue), centrals->poweredOn.load(),
                                                             scanResponses);
    auto central = std::make_unique<ReplayCentral>(listener);
    std::lock_guard lock(centrals->mutex);
    centrals->listeners.push_back(std::move(listener));
    return std::unique_ptr<BleCentral>(std::move(central));
  };
}

void CaptureReplay::play(const ScaledClock& clock, double until) {
  until = playLimit(until);
  CaptureEvent event;
  double latest = 0;
  settle(impl_->snapshot());
  while (impl_->source->next(event)) {
    latest = std::max(latest, event.t);
    if (pastTheEnd(latest, until)) break;
    if (!impl_->waitFor(clock, atCaptureTime(clock.start(), latest))) break;
    if (event.kind == CaptureEvent::Kind::End) continue;  // nothing to deliver: the wait was all
    auto shared = std::make_shared<const CaptureEvent>(std::move(event));
    if (shared->kind == CaptureEvent::Kind::Power) impl_->setPower(shared->poweredOn);
    for (const auto& listener : impl_->snapshot()) {
      listener->link->queue()->async([listener, shared, t = latest] {
        if (shared->kind == CaptureEvent::Kind::Power) {
          listener->power(shared->poweredOn);
        } else {
          listener->deliver(shared->advertisement, t);
        }
      });
    }
    ++impl_->played;
  }
  if (until != kToTheEnd) impl_->waitFor(clock, atCaptureTime(clock.start(), until));
  settle(impl_->snapshot());
}

void CaptureReplay::playVirtual(ManualClock& clock, std::chrono::system_clock::time_point start, double until) {
  impl_->playVirtual(clock, start, until);
}

void CaptureReplay::Impl::playVirtual(ManualClock& clock, std::chrono::system_clock::time_point start, double until) {
  until = playLimit(until);
  auto at = [&](double t) { return atCaptureTime(start, t); };

  CaptureEvent event;
  double latest = 0;
  // Reads the next event within `until`; false at the end.
  auto nextEvent = [&] {
    if (stopping || !source->next(event)) return false;
    latest = std::max(latest, event.t);
    return !pastTheEnd(latest, until);
  };

  settle(snapshot());
  bool have = nextEvent();
  // A delivery left tasks on its queue (a scan restarted from a callback): they run
  // before the next event, as they would in real time. Looked at from the queue itself,
  // where nothing else runs.
  bool leftWork = false;
  while (have) {
    const Listeners listeners = snapshot();
    if (leftWork) settle(listeners);
    leftWork = false;
    if (event.kind != CaptureEvent::Kind::Advertisement) {
      if (!advance(clock, at(latest))) break;
      if (event.kind == CaptureEvent::Kind::Power) {
        setPower(event.poweredOn);
        for (const auto& listener : listeners) listener->link->queue()->sync([&] { listener->power(event.poweredOn); });
        ++played;
      }
      settle(listeners);
      have = nextEvent();
      continue;
    }
    if (auto hearer = soleHearer(listeners)) {
      // One central hears: play a run of advertisements in one task on its queue, and
      // hand the queue back as soon as anything else is waiting on it.
      hearer->link->queue()->sync([&] {
        do {
          if (!advance(clock, at(latest))) {
            have = false;
            return;
          }
          hearer->deliver(event.advertisement, latest);
          ++played;
          have = nextEvent();
          leftWork = hearer->link->queue()->queuedTasks() > 0;
        } while (have && event.kind == CaptureEvent::Kind::Advertisement && !leftWork &&
                 soleHearer(listeners) == hearer);
      });
      continue;
    }
    if (!advance(clock, at(latest))) break;
    for (const auto& listener : listeners) {
      if (!listener->link->hearing()) continue;
      listener->link->queue()->sync([&] {
        listener->deliver(event.advertisement, latest);
        leftWork = leftWork || listener->link->queue()->queuedTasks() > 0;
      });
    }
    ++played;
    have = nextEvent();
  }
  if (until != kToTheEnd) advance(clock, at(until));
}

void CaptureReplay::stop() {
  {
    std::lock_guard lock(impl_->mutex);
    impl_->stopping = true;
  }
  impl_->wake.notify_all();
}

std::size_t CaptureReplay::eventsPlayed() const { return impl_->played.load(); }

}  // namespace ovt
