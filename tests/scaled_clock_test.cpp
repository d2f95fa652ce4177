#include <gtest/gtest.h>

#include <future>

#include "orvelant/platform/DispatchQueue.h"
#include "orvelant/platform/ScaledClock.h"

namespace ovt {
namespace {

using namespace std::chrono_literals;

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
  EXPECT_GT(clock.realTimeUntil(clock.now() + 1000s), 500ms);
  timer->cancel();
}

}  // namespace
}  // namespace ovt
