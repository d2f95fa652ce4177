// SPDX-License-Identifier: Apache-2.0
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <atomic>
#include <future>
#include <mutex>
#include <sstream>
#include <thread>

#include "orvelant/capture/ReplayCentral.h"

namespace ovt {
namespace {

using ::testing::ElementsAre;
using Clock = std::chrono::system_clock;

const Clock::time_point kStart = ManualClock::defaultStart();

// The capture of JSON lines `lines`, one per element.
std::unique_ptr<CaptureSource> capture(const std::vector<std::string>& lines) {
  // readCaptureLines takes the stream by reference, so the text lives on the heap and is shared
  // with the source below instead of ending with this function. The format ends the last line too:
  // lines a and b become "a\nb\n".
  auto text = std::make_shared<std::istringstream>(fmt::format("{}\n", fmt::join(lines, "\n")));
  // Ties the stream's lifetime to that of the source reading it. Members are destroyed in reverse
  // order, so `source` goes before `text`; swapping the two declarations would leave the source
  // holding a dead stream while it is destroyed.
  struct Owning final : CaptureSource {
    std::shared_ptr<std::istringstream> text;
    std::unique_ptr<CaptureSource> source;
    bool next(CaptureEvent& event) override { return source->next(event); }
  };
  auto owning = std::make_unique<Owning>();
  owning->text = text;
  owning->source = readCaptureLines(*text, {});
  return owning;
}

// Doubled braces are fmt's escape for literal ones, so adv(1.5, "FFE1") begins with {"t": 1.5. The
// uuid is pasted in without JSON escaping and must hold no quote or backslash.
std::string adv(double t, const std::string& uuid) {
  return fmt::format(R"({{"t": {}, "type": "adv", "mfg": "0102", "uuids": ["{}"], "rssi": -60}})", t, uuid);
}

// Power lines stand in the same capture as the advertisements, in time order, so an outage is
// placed by t alone: power(2, false) and power(4, true) enclose an advertisement at 3.
std::string power(double t, bool on) {
  return fmt::format(R"({{"t": {}, "type": "power", "state": "{}"}})", t, on ? "on" : "off");
}

// Writes down what its central reports, each with the clock's time.
class Listener final : public BleCentralDelegate {
 public:
  // Only a reference to the clock is kept, so the clock must outlive the listener. An empty filter
  // means a scan for everything.
  Listener(const ovt::Clock& clock, std::vector<std::string> filter = {}) : clock_(clock), filter_(std::move(filter)) {}

  // Asks for the scan from inside the power-on report itself, so no later task is needed before
  // the first event, and asks again at each further power-on.
  void centralManagerDidUpdateState(BleCentral& central) override {
    const bool on = central.state() == CentralState::PoweredOn;
    if (on) {
      if (filter_.empty()) {
        // nullopt, not the empty list, asks for an unfiltered scan. Duplicates are allowed because
        // the tests send the same service several times and expect each sighting.
        central.scanForPeripheralsWithServices(std::nullopt, true);
      } else {
        central.scanForPeripheralsWithServices(filter_, true);
      }
    }
    // Written only on an off report and false from the start, so a false at the end says something
    // only when the test also sees an "off" entry.
    if (!on) scanningWhileOff = central.isScanning();
    note(on ? "on" : "off");
  }
  // Needs at least one service UUID, since front() of an empty list is undefined; adv and
  // TimedSource both give exactly one. The note is made before the hook runs, so anything the hook
  // posts or stops shows up after the sighting.
  void centralManagerDidDiscoverPeripheral(BleCentral& central, const Advertisement& advertisement) override {
    note(advertisement.serviceUuids.front());
    if (onAdvertisement) onAdvertisement(central);
  }
  // Tasks of several queues call this, hence the lock. The clock is read while the lock is held,
  // so the times in the list follow the order of its entries.
  void note(const std::string& what) {
    std::lock_guard lock(mutex_);
    seen_.push_back(fmt::format("{}@{:.2f}", what, std::chrono::duration<double>(clock_.now() - kStart).count()));
  }
  // Returns a copy made under the lock, so the caller can compare it while a queue is still adding
  // entries.
  std::vector<std::string> seen() const {
    std::lock_guard lock(mutex_);
    return seen_;
  }

  std::function<void(BleCentral&)> onAdvertisement;
  bool scanningWhileOff = false;

 private:
  const ovt::Clock& clock_;
  std::vector<std::string> filter_;
  // Mutable so that the const seen() can lock it.
  mutable std::mutex mutex_;
  std::vector<std::string> seen_;
};

// A one-shot timer of `clock` on `queue` that notes its firing.
std::shared_ptr<TimerSource> timerAt(ovt::Clock& clock, const std::shared_ptr<DispatchQueue>& queue, double seconds,
                                     Listener& listener, std::string name) {
  // The handler holds the listener by reference and the name by copy, so the listener must outlive
  // the timer while the name need not.
  auto timer = clock.makeTimerSource(queue);
  timer->setEventHandler([&listener, name] { listener.note(name); });
  // The fractional seconds are cast to whole ticks of Duration. kNever stands in the place of the
  // repeat interval and the zero is the leeway, so the firing time is exact in virtual time.
  timer->setTimer(std::chrono::duration_cast<TimerSource::Duration>(std::chrono::duration<double>(seconds)),
                  TimerSource::kNever, TimerSource::Duration::zero());
  timer->resume();
  return timer;
}

// Advertisements of the service "FFE0" at the given times, as they stand (a capture
// reader would refuse some of them).
class TimedSource final : public CaptureSource {
 public:
  explicit TimedSource(std::vector<double> times) : times_(std::move(times)) {}
  // Leaves the event untouched at the end of the list. Times are neither sorted nor checked, so a
  // 2 after a 1e300 is handed out as it is.
  bool next(CaptureEvent& event) override {
    if (at_ == times_.size()) return false;
    // Clears what an earlier event left in the caller's object before the two fields used here are
    // set.
    event = {};
    event.t = times_[at_++];
    event.advertisement.serviceUuids = {"FFE0"};
    return true;
  }

 private:
  std::vector<double> times_;
  std::size_t at_ = 0;
};

// Puts three events and two timers, each timer on a queue of its own, on one virtual time line.
// Between the events at 2 and 4 the replay has to stop at 2.5 and at 3 to let the timers note
// their firing.
TEST(ReplayCentralVirtual, DeliversEachEventAtItsTimeWithTimersInBetween) {
  ManualClock clock(kStart);
  CaptureReplay replay(capture({adv(1, "FFE0"), adv(2, "FFE0"), adv(4, "FFE0")}));
  Listener listener(clock);
  auto queue = DispatchQueue::create("central");
  auto main = DispatchQueue::create("main");
  auto central = replay.centralFactory()(listener, queue);
  auto onMain = timerAt(clock, main, 2.5, listener, "main");
  auto onQueue = timerAt(clock, queue, 3, listener, "queue");

  // The end time lies after the last event, so the clock must go on from 4 to 5.
  replay.playVirtual(clock, kStart, 5);
  queue->drain();
  EXPECT_THAT(listener.seen(),
              ElementsAre("on@0.00", "FFE0@1.00", "FFE0@2.00", "main@2.50", "queue@3.00", "FFE0@4.00"));
  EXPECT_EQ(clock.now(), kStart + std::chrono::seconds(5));
  EXPECT_EQ(replay.eventsPlayed(), 3u);
}

// Each way of missing an event is tried once: "FFE1" at 1.5 fails the filter, and "FFE0" at 3
// comes while the power is off.
TEST(ReplayCentralVirtual, HonoursTheFilterAndThePower) {
  ManualClock clock(kStart);
  CaptureReplay replay(capture({adv(1, "FFE0"), adv(1.5, "FFE1"), power(2, false), adv(3, "FFE0"), power(4, true),
                                adv(5, "FFE0")}));
  // The full lower-case form of "FFE0", so the match must not depend on how the filter is spelt.
  Listener listener(clock, {"0000ffe0-0000-1000-8000-00805f9b34fb"});
  auto queue = DispatchQueue::create("central");
  auto central = replay.centralFactory()(listener, queue);
  replay.playVirtual(clock, kStart);
  queue->drain();
  // The scan asked for before the power went off resumes when it comes back.
  EXPECT_THAT(listener.seen(), ElementsAre("on@0.00", "FFE0@1.00", "off@2.00", "on@4.00", "FFE0@5.00"));
  EXPECT_FALSE(listener.scanningWhileOff);
  EXPECT_TRUE(central->isScanning());
}

TEST(ReplayCentralVirtual, WorkACallbackPostsRunsBeforeTheNextEvent) {
  ManualClock clock(kStart);
  CaptureReplay replay(capture({adv(1, "FFE0"), adv(1, "FFE0"), adv(2, "FFE0")}));
  Listener listener(clock);
  auto queue = DispatchQueue::create("central");
  auto central = replay.centralFactory()(listener, queue);
  int posted = 0;
  listener.onAdvertisement = [&](BleCentral& c) {
    // The first advertisement posts a report; the second stops the scan.
    if (posted++ == 0) {
      queue->async([&] { listener.note("posted"); });
    } else {
      c.stopScan();
    }
  };
  replay.playVirtual(clock, kStart);
  queue->drain();
  EXPECT_THAT(listener.seen(), ElementsAre("on@0.00", "FFE0@1.00", "posted@1.00", "FFE0@1.00"));
}

TEST(ReplayCentralVirtual, TheFirstEventWaitsForAScanRequestedThroughAChainOfTasks) {
  // As an engine does: the power report posts the scan start, here through twenty hops,
  // each busy for a while, so that the replay is likely to look while one is running.
  struct ChainedStart final : BleCentralDelegate {
    std::shared_ptr<DispatchQueue> queue;
    std::atomic<int> heard{0};
    // Started with 20, it runs 21 times and asks for the scan in the last run. While one hop is
    // busy nothing else waits on the queue, so an empty queue does not mean that the work is over.
    // The posted tasks refer to the delegate and the central, so both must outlive the chain.
    void hop(BleCentral& central, int left) {
      // Volatile keeps the compiler from removing the loop, whose only use is to take time.
      volatile std::uint64_t work = 0;
      for (int i = 0; i < 20000; ++i) work = work + static_cast<std::uint64_t>(i);
      if (left == 0) {
        central.scanForPeripheralsWithServices(std::nullopt, true);
        return;
      }
      queue->async([this, &central, left] { hop(central, left - 1); });
    }
    void centralManagerDidUpdateState(BleCentral& central) override { hop(central, 20); }
    void centralManagerDidDiscoverPeripheral(BleCentral&, const Advertisement&) override { ++heard; }
  };
  // Whether the replay looks at the wrong moment depends on thread timing, so one pass proves
  // little. The assertion ends the test at the first failure and names the attempt.
  for (int attempt = 0; attempt < 20; ++attempt) {
    ManualClock clock(kStart);
    CaptureReplay replay(capture({adv(0, "FFE0")}));
    ChainedStart delegate;
    // Set before the central is made, because the power report posts its hops to this queue.
    delegate.queue = DispatchQueue::create("central");
    auto central = replay.centralFactory()(delegate, delegate.queue);
    replay.playVirtual(clock, kStart);
    delegate.queue->drain();
    ASSERT_EQ(delegate.heard, 1) << "attempt " << attempt;
  }
}

TEST(ReplayCentralVirtual, AScanRestartedFromACallbackHearsTheNextEvent) {
  ManualClock clock(kStart);
  CaptureReplay replay(capture({adv(1, "FFE0"), adv(2, "FFE1"), adv(3, "FFE2")}));
  Listener listener(clock);
  auto queue = DispatchQueue::create("central");
  auto central = replay.centralFactory()(listener, queue);
  listener.onAdvertisement = [&](BleCentral& c) {
    // As stopLeScan then startLeScan do: the scan stops at once and starts in a task,
    // here one busy for a while, so that the replay is likely to look while it runs.
    c.stopScan();
    // Until this task has run the central is not scanning, so a replay that moved on too early
    // would lose the event at 2. The reference to the central stays good because the test drains
    // the queue before the central goes.
    queue->async([&c] {
      volatile std::uint64_t work = 0;
      for (int i = 0; i < 200000; ++i) work = work + static_cast<std::uint64_t>(i);
      c.scanForPeripheralsWithServices(std::nullopt, true);
    });
  };
  replay.playVirtual(clock, kStart);
  queue->drain();
  EXPECT_THAT(listener.seen(), ElementsAre("on@0.00", "FFE0@1.00", "FFE1@2.00", "FFE2@3.00"));
}

// Each central reports on its own queue, so only the order within one listener is fixed; the two
// lists are compared separately and both queues are drained first.
TEST(ReplayCentralVirtual, EveryCentralHearsEveryEventInOrder) {
  ManualClock clock(kStart);
  CaptureReplay replay(capture({adv(1, "FFE0"), power(2, false), power(3, true), adv(4, "FFE1")}));
  Listener first(clock);
  Listener second(clock);
  auto firstQueue = DispatchQueue::create("first");
  auto secondQueue = DispatchQueue::create("second");
  auto a = replay.centralFactory()(first, firstQueue);
  auto b = replay.centralFactory()(second, secondQueue);
  replay.playVirtual(clock, kStart, 10);
  firstQueue->drain();
  secondQueue->drain();
  const std::vector<std::string> expected{"on@0.00", "FFE0@1.00", "off@2.00", "on@3.00", "FFE1@4.00"};
  EXPECT_EQ(first.seen(), expected);
  EXPECT_EQ(second.seen(), expected);
}

// The power state belongs to the replay and outlasts the play. The second central is made after
// the off event at 1, so its first report is "off" with the clock still at 1.
TEST(ReplayCentralVirtual, ACentralMadeWhileThePowerIsOffStartsOff) {
  ManualClock clock(kStart);
  CaptureReplay replay(capture({power(1, false)}));
  Listener early(clock);
  auto queue = DispatchQueue::create("central");
  auto first = replay.centralFactory()(early, queue);
  replay.playVirtual(clock, kStart);
  Listener late(clock);
  auto second = replay.centralFactory()(late, queue);
  queue->drain();
  EXPECT_EQ(second->state(), CentralState::PoweredOff);
  EXPECT_THAT(late.seen(), ElementsAre("off@1.00"));
}

TEST(ReplayCentralVirtual, StopsAtTheEndTime) {
  ManualClock clock(kStart);
  CaptureReplay replay(capture({adv(1, "FFE0"), adv(6, "FFE0")}));
  Listener listener(clock);
  auto queue = DispatchQueue::create("central");
  auto central = replay.centralFactory()(listener, queue);
  // 3.5 falls between the events at 1 and 6: the second is not played, and the clock stops at 3.5
  // rather than at either event.
  replay.playVirtual(clock, kStart, 3.5);
  queue->drain();
  EXPECT_THAT(listener.seen(), ElementsAre("on@0.00", "FFE0@1.00"));
  EXPECT_EQ(clock.now(), kStart + std::chrono::milliseconds(3500));
}

// 1e300 seconds cannot be reached by the clock. The play ends there without moving it on from 1,
// and the event at 2 behind it is not heard either.
TEST(ReplayCentralVirtual, AnEventPastTheLatestTimeEndsThePlay) {
  ManualClock clock(kStart);
  CaptureReplay replay(std::make_unique<TimedSource>(std::vector<double>{1, 1e300, 2}));
  Listener listener(clock);
  auto queue = DispatchQueue::create("central");
  auto central = replay.centralFactory()(listener, queue);
  replay.playVirtual(clock, kStart);
  queue->drain();
  EXPECT_THAT(listener.seen(), ElementsAre("on@0.00", "FFE0@1.00"));
  EXPECT_EQ(replay.eventsPlayed(), 1u);
  EXPECT_EQ(clock.now(), kStart + std::chrono::seconds(1));
}

// The second event is so far off that only stop() can end the play in reasonable time, and it has
// to take effect while timers are being run, not just between events.
TEST(ReplayCentralVirtual, StopEndsAPlayThroughALongStretchOfTimers) {
  ManualClock clock(kStart);
  CaptureReplay replay(std::make_unique<TimedSource>(std::vector<double>{1, kLatestCaptureTime}));
  Listener listener(clock);
  auto queue = DispatchQueue::create("central");
  auto central = replay.centralFactory()(listener, queue);
  // A report every second, as ranging makes, stops the replay at its thousandth (and is
  // then no longer armed).
  std::atomic<int> ticks{0};
  auto ticker = clock.makeTimerSource(DispatchQueue::create("ticker"));
  // The handler gets a plain pointer to its own timer, since a shared one would keep the timer
  // alive through itself. Each tick arms the next, so at most one firing is pending.
  ticker->setEventHandler([&, self = ticker.get()] {
    // The thousandth tick does not arm another, which makes the exact count below hold. The clock
    // is then near 1000 s, well under the two hours checked.
    if (++ticks == 1000) {
      replay.stop();
    } else {
      self->setTimer(std::chrono::seconds(1), TimerSource::kNever, TimerSource::Duration::zero());
    }
  });
  ticker->setTimer(std::chrono::seconds(1), TimerSource::kNever, TimerSource::Duration::zero());
  ticker->resume();
  replay.playVirtual(clock, kStart);
  EXPECT_EQ(replay.eventsPlayed(), 1u);
  EXPECT_EQ(ticks.load(), 1000);
  EXPECT_LT(clock.now(), kStart + std::chrono::hours(2));
}

TEST(ReplayCentralRealTime, GivesTheSameSequenceAsVirtualTime) {
  const std::vector<std::string> lines{adv(0.5, "FFE0"), adv(1, "FFE1"), power(1.5, false), power(2, true),
                                       adv(2.5, "FFE0")};
  // Each run builds its own replay and queue, because playing uses up the capture.
  auto run = [&](bool virtualTime) {
    std::shared_ptr<ovt::Clock> clock;
    std::vector<std::string> kinds;
    CaptureReplay replay(capture(lines));
    auto queue = DispatchQueue::create("central");
    if (virtualTime) {
      auto manual = std::make_shared<ManualClock>(kStart);
      clock = manual;
      Listener listener(*clock);
      auto central = replay.centralFactory()(listener, queue);
      replay.playVirtual(*manual, kStart);
      queue->drain();
      kinds = listener.seen();
    } else {
      // At speed 100 the 2.5 s of capture take about 25 ms.
      auto scaled = std::make_shared<ScaledClock>(100, kStart);
      Listener listener(*scaled);
      auto central = replay.centralFactory()(listener, queue);
      replay.play(*scaled);
      queue->drain();
      kinds = listener.seen();
    }
    // What and in which order; real time is late by a little.
    for (auto& seen : kinds) seen = seen.substr(0, seen.find('@'));
    return kinds;
  };
  EXPECT_EQ(run(false), run(true));
}

TEST(ReplayCentralRealTime, WaitsForEachEventAndReturnsSoonAfterStop) {
  // At speed 50 the event at 1 s is due after 20 ms and the one at 3600 s after 72 s, so a play
  // that returns within 5 s was cut short by stop().
  auto clock = std::make_shared<ScaledClock>(50, kStart);
  CaptureReplay replay(capture({adv(1, "FFE0"), adv(3600, "FFE0")}));
  Listener listener(*clock);
  auto queue = DispatchQueue::create("central");
  auto central = replay.centralFactory()(listener, queue);
  std::promise<void> heard;
  listener.onAdvertisement = [&](BleCentral&) { heard.set_value(); };
  // play() blocks until it ends, so it runs on a thread of its own while the test waits and then
  // stops it.
  auto playing = std::async(std::launch::async, [&] { replay.play(*clock); });
  ASSERT_EQ(heard.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
  // The first event came no earlier than its time.
  EXPECT_GE(clock->now(), kStart + std::chrono::seconds(1));
  replay.stop();
  EXPECT_EQ(playing.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  EXPECT_EQ(replay.eventsPlayed(), 1u);
}

TEST(ReplayCentralRealTime, WaitsAndStopsHoweverFarAwayTheNextEventIs) {
  // In both cases only the event at 0 is heard. In the first the play then waits until stopped; in
  // the second 1e300 ends it, and 0.5 is never reached.
  struct Case {
    double speed;
    std::vector<double> times;
    std::size_t played;
  };
  // Slowed down a thousand times, the latest time is beyond the clock's range in real
  // nanoseconds; an event past it ends the play at once.
  for (const Case& c : {Case{0.001, {0, kLatestCaptureTime}, 1}, Case{1000, {0, 1e300, 0.5}, 1}}) {
    SCOPED_TRACE(c.speed);
    auto clock = std::make_shared<ScaledClock>(c.speed, kStart);
    CaptureReplay replay(std::make_unique<TimedSource>(c.times));
    Listener listener(*clock);
    auto queue = DispatchQueue::create("central");
    auto central = replay.centralFactory()(listener, queue);
    std::promise<void> heard;
    listener.onAdvertisement = [&](BleCentral&) {
      heard.set_value();
      listener.onAdvertisement = nullptr;
    };
    auto playing = std::async(std::launch::async, [&] { replay.play(*clock); });
    ASSERT_EQ(heard.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
    replay.stop();
    ASSERT_EQ(playing.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    queue->drain();
    EXPECT_EQ(replay.eventsPlayed(), c.played);
    // One entry for the power-on report plus one for each event played, so two here.
    EXPECT_EQ(listener.seen().size(), 1 + c.played);
  }
}

}  // namespace
}  // namespace ovt
