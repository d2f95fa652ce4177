// SPDX-License-Identifier: Apache-2.0
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>
#include <vector>

#include "orvelant/OVTTimer.h"
#include "orvelant/platform/Platform.h"
#include "support/test_platform.h"

namespace ovt {
namespace {

// Each test gets its own platform, manual clock and counters, so time moves only when a test calls
// advance(). counting() hands timers a queue but no clock: env.clock reaches them only through the
// installed platform, so SetUp must come before the first timer.
class TimerTest : public ::testing::Test {
 protected:
  void SetUp() override { env.install(); }

  // A timer on the main queue that counts its firings and checks where it runs.
  std::shared_ptr<OVTTimer> counting(double delay, bool scheduled = true) {
    // The block runs on the queue's thread while the test thread reads the counters, hence the
    // atomics. fired is raised last, so whoever sees the new count also sees the other two values.
    // The block captures the fixture and not the timer, so it adds no owner to the timer it
    // belongs to.
    auto block = [this](OVTTimer& timer) {
      if (env.mainQueue->isCurrent()) onQueue++;
      firedWith = &timer;
      fired++;
    };
    return scheduled ? OVTTimer::scheduledTimerWithDelay(delay, env.mainQueue, block)
                     : OVTTimer::timerWithDelay(delay, env.mainQueue, block);
  }

  testing::TestPlatform env;
  std::atomic<int> fired{0};
  std::atomic<int> onQueue{0};
  std::atomic<OVTTimer*> firedWith{nullptr};
};

TEST_F(TimerTest, FiresOnceAfterItsDelayOnItsQueueWithItself) {
  auto timer = counting(5);
  // 4.999 s stops a millisecond short, and the next step lands exactly on 5 s: a deadline equal to
  // the present time counts as due.
  env.clock->advance(4.999);
  EXPECT_EQ(fired, 0);
  env.clock->advance(0.001);
  EXPECT_EQ(fired, 1);
  EXPECT_EQ(onQueue, 1);
  EXPECT_EQ(firedWith, timer.get());
  // Twelve more delays pass without a second firing, so the timer does not repeat.
  env.clock->advance(60);
  EXPECT_EQ(fired, 1);
}

TEST_F(TimerTest, RescheduleWhilePendingMovesTheFiring) {
  auto timer = counting(5);
  env.clock->advance(3);
  // The full delay counts again from this call: 3 + 5 = 8 s. The step to 7.9 s passes the first
  // deadline at 5 s, which must no longer count.
  timer->reschedule();
  env.clock->advance(4.9);  // 7.9 s after schedule
  EXPECT_EQ(fired, 0);
  env.clock->advance(0.1);  // 8 s
  EXPECT_EQ(fired, 1);
}

TEST_F(TimerTest, RescheduleToAShorterDelayFiresEarlier) {
  auto timer = counting(5);
  timer->setDelay(1);
  timer->reschedule();
  env.clock->advance(1);
  EXPECT_EQ(fired, 1);
}

TEST_F(TimerTest, CancelledOrFinishedTimersNeverFireAgain) {
  // The script acts on a fresh 5 s timer. The 30 s that follow outlast even a deadline moved to 8
  // s, so expected is the total number of firings.
  struct Case {
    const char* name;
    std::function<void(OVTTimer&, ManualClock&)> script;
    int expected;
  };
  const std::vector<Case> cases = {
      {"cancel before the time", [](OVTTimer& t, ManualClock& c) { c.advance(2), t.cancel(); }, 0},
      {"cancel after firing", [](OVTTimer& t, ManualClock& c) { c.advance(5), t.cancel(); }, 1},
      {"reschedule after firing", [](OVTTimer& t, ManualClock& c) { c.advance(5), t.reschedule(); }, 1},
      {"reschedule after cancel", [](OVTTimer& t, ManualClock&) { t.cancel(), t.reschedule(); }, 0},
      {"resume after cancel", [](OVTTimer& t, ManualClock&) { t.suspend(), t.cancel(), t.resume(); }, 0},
      {"second schedule only reschedules", [](OVTTimer& t, ManualClock& c) { c.advance(3), t.schedule(); }, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fired = 0;
    auto timer = counting(5);
    c.script(*timer, *env.clock);
    env.clock->advance(30);
    EXPECT_EQ(fired, c.expected);
  }
}

TEST_F(TimerTest, AnUnscheduledTimerNeverFires) {
  // The 10 s are ten times the delay, so a timer armed by its creation would have fired by then.
  // After schedule(), one more second is enough.
  auto timer = counting(1, /*scheduled=*/false);
  env.clock->advance(10);
  EXPECT_EQ(fired, 0);
  timer->schedule();
  env.clock->advance(1);
  EXPECT_EQ(fired, 1);
}

TEST_F(TimerTest, ZeroOrNegativeDelayFiresAtOnceWithoutLeeway) {
  for (double delay : {0.0, -3.0}) {
    fired = 0;
    auto timer = counting(delay);
    // A tenth of -3 would be a negative leeway, so it has to stop at zero.
    EXPECT_EQ(timer->source()->leeway(), std::chrono::nanoseconds(0));
    // Advancing by nothing still runs what is already due, and returns after the block has run.
    env.clock->advance(0);
    EXPECT_EQ(fired, 1) << delay;
  }
}

TEST_F(TimerTest, SuspensionsNestAndADueFiringHappensOnTheLastResume) {
  auto timer = counting(5);
  timer->suspend();
  timer->suspend();
  // The deadline at 5 s passes while two suspensions are held. The firing is kept back, not lost,
  // and each resume() undoes just one suspend().
  env.clock->advance(6);
  timer->resume();
  env.clock->advance(0);
  EXPECT_EQ(fired, 0) << "still held by the second suspend";
  timer->resume();
  env.clock->advance(0);
  EXPECT_EQ(fired, 1);
  timer->resume();  // unmatched: does nothing
  env.clock->advance(10);
  EXPECT_EQ(fired, 1);
}

TEST_F(TimerTest, ADroppedScheduledTimerStillFiresAndIsThenReleased) {
  std::weak_ptr<OVTTimer> weak;
  {
    // This is the only owning pointer the test has, so after the scope only the timer's own hold
    // can keep it alive.
    auto timer = counting(5);
    weak = timer;
  }
  EXPECT_FALSE(weak.expired()) << "a pending timer keeps itself alive";
  env.clock->advance(5);
  EXPECT_EQ(fired, 1);
  // fired goes up inside the block, while the queue is still busy with the timer. Draining waits
  // until the queue is done with it, otherwise the weak pointer could still be live here.
  env.mainQueue->drain();
  EXPECT_TRUE(weak.expired()) << "a fired timer lets go of itself";
}

TEST_F(TimerTest, ACancelledTimerIsReleased) {
  std::weak_ptr<OVTTimer> weak;
  {
    auto timer = counting(5);
    weak = timer;
    // cancel() must drop the timer's hold on itself at once: the clock does not move and the queue
    // is not drained before the check.
    timer->cancel();
  }
  EXPECT_TRUE(weak.expired());
}

TEST_F(TimerTest, TimersCancelledLongBeforeTheirDeadlineDoNotPileUp) {
  std::vector<std::weak_ptr<TimerSource>> cancelled;
  // The clock stands still, so none of these one-hour deadlines is ever reached, and cancelled
  // sources can only go away by being swept. The limit of half of 5000 leaves room for sweeping
  // now and then instead of on each cancel().
  for (int i = 0; i < 5000; ++i) {
    auto timer = counting(3600);
    cancelled.push_back(timer->source());
    timer->cancel();
  }
  std::size_t alive = 0;
  for (auto& weak : cancelled) alive += !weak.expired();
  EXPECT_LT(alive, 2500u) << "cancelled sources are dropped as new timers are armed";
  EXPECT_EQ(env.clock->pendingTimers(), 0u);
}

TEST_F(TimerTest, LeewayIsATenthOfTheDelayInWholeSeconds) {
  // The tenth is cut down, not rounded: 19.9 gives 1.99 and so 1 s, 25 gives 2.5 and so 2 s, and
  // below 10 there is no leeway.
  const std::vector<std::pair<double, long>> cases = {{9.9, 0}, {10, 1}, {19.9, 1}, {25, 2}, {0.5, 0}, {100, 10}};
  for (auto [delay, seconds] : cases) {
    EXPECT_EQ(OVTTimer::leewayForDelay(delay), std::chrono::seconds(seconds)) << delay;
    auto timer = counting(delay);
    EXPECT_EQ(timer->source()->leeway(), std::chrono::seconds(seconds)) << delay;
    timer->cancel();
  }
}

TEST_F(TimerTest, SuspendedFlagIsTheApplicationsOwn) {
  auto timer = counting(5);
  // setSuspended() only stores a value to be read back. suspend() is what holds a firing.
  timer->setSuspended(true);
  env.clock->advance(5);
  EXPECT_EQ(fired, 1) << "the flag does not hold the timer";
  EXPECT_TRUE(timer->suspended());
}

TEST(TimerRealClockTest, FiresOnItsQueueOnTheSystemClock) {
  Platform platform;
  platform.log = std::make_shared<NullLogSink>();
  Platform::install(platform);
  auto queue = DispatchQueue::create("timer-test");
  std::promise<bool> firedOnQueue;
  // No clock is set on this platform, so the 50 ms are real time. The 10 s below are only a limit
  // for a slow machine, since the wait ends as soon as the block has run.
  auto timer = OVTTimer::scheduledTimerWithDelay(0.05, queue, [&](OVTTimer&) { firedOnQueue.set_value(queue->isCurrent()); });
  auto result = firedOnQueue.get_future();
  ASSERT_EQ(result.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_TRUE(result.get());
}

// Many threads reschedule, suspend and cancel timers while the timer thread fires
// them: every block runs at most once, and nothing races (run under ThreadSanitizer).
TEST(TimerStressTest, RescheduleAndCancelRacingWithFiring) {
  Platform platform;
  platform.log = std::make_shared<NullLogSink>();
  Platform::install(platform);
  auto queue = DispatchQueue::create("stress");
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(400);
  std::atomic<int> overfired{0};
  std::atomic<int> firedTotal{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 6; ++t) {
    threads.emplace_back([&, t] {
      std::vector<std::shared_ptr<OVTTimer>> mine;
      for (int round = 0; std::chrono::steady_clock::now() < until; ++round) {
        // The count is shared with the block because a timer can still fire after its entry has
        // left the vector.
        auto calls = std::make_shared<std::atomic<int>>(0);
        mine.push_back(OVTTimer::scheduledTimerWithDelay(0.0001 * (round % 5), queue, [calls, &overfired, &firedTotal](OVTTimer&) {
          // fetch_add returns the count before this run, so a second run of the same timer sees 1
          // and is recorded.
          if (calls->fetch_add(1) > 0) overfired++;
          firedTotal++;
        }));
        // Race with the firing of timers created a moment ago.
        for (std::size_t i = mine.size() > 8 ? mine.size() - 8 : 0; i < mine.size(); ++i) {
          // Over the newest eight timers this mixes one cancel, one suspend and resume pair and
          // two reschedules in every four. Adding t makes the threads differ in the same round.
          switch ((round + t + i) % 4) {
            case 0: mine[i]->cancel(); break;
            case 1: mine[i]->suspend(); mine[i]->resume(); break;
            default: mine[i]->reschedule(); break;
          }
        }
        if (mine.size() > 64) mine.erase(mine.begin(), mine.begin() + 32);
      }
      for (auto& timer : mine) timer->cancel();
    });
  }
  for (auto& thread : threads) thread.join();
  // Joining ends the creation of timers, and draining lets the blocks already queued finish before
  // the counters are read.
  queue->drain();
  EXPECT_EQ(overfired.load(), 0);
  // Without this the test would also pass if nothing had fired at all.
  EXPECT_GT(firedTotal.load(), 0);
}

}  // namespace
}  // namespace ovt
