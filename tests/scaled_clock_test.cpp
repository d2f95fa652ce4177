// SPDX-License-Identifier: Apache-2.0
#include <gtest/gtest.h>

#include <future>
#include <limits>
#include <stdexcept>

#include "orvelant/platform/DispatchQueue.h"
#include "orvelant/platform/ScaledClock.h"

namespace ovt {
namespace {

using namespace std::chrono_literals;

// Measures one timer with both clocks: the handler records the scaled clock's time, which must be
// at least 20 s on, while less than 5 s of real time may pass. That limit is far above the
// expected 20 ms to allow for a busy machine.
TEST(ScaledClock, RunsItsDatesAndTimersSpeedTimesFaster) {
  const auto start = ManualClock::defaultStart();
  ScaledClock clock(1000, start);
  EXPECT_EQ(clock.speed(), 1000);
  EXPECT_EQ(clock.start(), start);
  const auto steadyAtStart = clock.monotonicNow();

  auto queue = DispatchQueue::create("timers");
  std::promise<std::chrono::system_clock::time_point> fired;
  auto timer = clock.makeTimerSource(queue);
  timer->setEventHandler([&] { fired.set_value(clock.now()); });
  // Delay and leeway are both given in clock time, and leeway() must return the 2 s unscaled.
  timer->setTimer(20s, TimerSource::kNever, 2s);
  timer->resume();
  EXPECT_EQ(timer->leeway(), 2s);

  const auto realStart = std::chrono::steady_clock::now();
  auto firing = fired.get_future();
  // Twenty clock seconds are twenty real milliseconds.
  ASSERT_EQ(firing.wait_for(10s), std::future_status::ready);
  const auto realTaken = std::chrono::steady_clock::now() - realStart;
  EXPECT_GE(firing.get(), start + 20s);
  EXPECT_LT(realTaken, 5s);
  EXPECT_GE(clock.monotonicNow() - steadyAtStart, 20s);
  EXPECT_LE(clock.realTimeUntil(start), 0ns);
  // 1000 clock seconds are one real second here. Time passes between the two readings, so only
  // more than half of it is asked for.
  EXPECT_GT(clock.realTimeUntil(clock.now() + 1000s), 500ms);
  timer->cancel();
}

// NaN needs its own case because it compares false with everything, so a test for speed <= 0 alone
// would let it through.
TEST(ScaledClock, RefusesASpeedThatIsNotAFiniteNumberAboveZero) {
  for (const double speed : {0.0, -1.0, std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity()}) {
    EXPECT_THROW(ScaledClock(speed, ManualClock::defaultStart()), std::invalid_argument) << speed;
  }
}

// Dividing a year by 1e-300 or multiplying real time by 1e300 leaves the integer range, so the
// results must be held at its limits.
TEST(ScaledClock, AtExtremeSpeedsTimesStopAtTheEndsOfTheRangeInsteadOfWrapping) {
  const auto start = ManualClock::defaultStart();
  {
    // A year of clock time is beyond the range in real nanoseconds: never.
    ScaledClock slow(1e-300, start);
    EXPECT_GE(slow.now(), start);
    EXPECT_LT(slow.now(), start + 1s);
    EXPECT_EQ(slow.realTimeUntil(start + 24h * 365), std::chrono::nanoseconds::max());
  }
  {
    // Any real moment is beyond the range in clock time: the clock stands at its end,
    // and every timer is due at once.
    ScaledClock fast(1e300, start);
    auto queue = DispatchQueue::create("timers");
    std::promise<void> fired;
    auto timer = fast.makeTimerSource(queue);
    timer->setEventHandler([&] { fired.set_value(); });
    timer->setTimer(24h * 365, TimerSource::kNever, 0s);
    timer->resume();
    ASSERT_EQ(fired.get_future().wait_for(10s), std::future_status::ready);
    EXPECT_EQ(fast.now(), std::chrono::system_clock::time_point::max());
    EXPECT_LE(fast.realTimeUntil(start + 24h * 365), 0ns);
    timer->cancel();
  }
}

}  // namespace
}  // namespace ovt
