/*
 * Checks ManualClock's timers and DispatchQueue's task order without waiting for real time to
 * pass. A timer test binds a source to a queue, arms it with setTimer, gives it a handler and
 * resumes it; moving the clock then makes due handlers run. On a queue from create() they have
 * finished when advance() returns, which is why results are read straight afterwards; on a
 * createManual() queue they wait for drain(). Locals captured by reference must outlive the
 * sources and tasks that use them.
 */
#include <gtest/gtest.h>

#include <future>
#include <limits>
#include <mutex>
#include <vector>

#include "orvelant/platform/Clock.h"
#include "orvelant/platform/DispatchQueue.h"

namespace ovt {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

TEST(ManualClockTest, FiresDueTimersInDeadlineOrderAcrossQueuesAtTheirOwnInstants) {
  ManualClock clock;
  auto a = DispatchQueue::create("a");
  auto b = DispatchQueue::create("b");
  std::mutex mutex;
  std::vector<std::pair<char, double>> firings;  // which, seconds since start as read in the handler
  auto make = [&](char name, const std::shared_ptr<DispatchQueue>& queue, seconds at) {
    auto source = clock.makeTimerSource(queue);
    source->setTimer(at, TimerSource::kNever, {});
    // The name is copied because the parameter is gone once make returns; the clock, mutex and
    // vector live as long as the test.
    source->setEventHandler([&, name] {
      // Handlers of a and b belong to different queues, so the vector needs the lock.
      std::lock_guard lock(mutex);
      firings.emplace_back(name, std::chrono::duration<double>(clock.now() - ManualClock::defaultStart()).count());
    });
    source->resume();
    return source;
  };
  auto s3 = make('x', a, seconds(3));
  auto s1 = make('y', b, seconds(1));
  auto s2 = make('z', a, seconds(2));
  // Armed as 3, 1, 2, so arming order cannot pass for deadline order: 2.5 s covers y at 1 and z at
  // 2, while x at 3 stays pending.
  clock.advance(2.5);
  ASSERT_EQ(firings.size(), 2u);
  EXPECT_EQ(firings[0], std::make_pair('y', 1.0));
  EXPECT_EQ(firings[1], std::make_pair('z', 2.0));
  // Goes from 2.5 to 3.5; the handler still reads 3.0, its own deadline, not the end of the
  // advance.
  clock.advance(1);
  ASSERT_EQ(firings.size(), 3u);
  EXPECT_EQ(firings[2], std::make_pair('x', 3.0));
  EXPECT_DOUBLE_EQ(std::chrono::duration<double>(clock.now() - ManualClock::defaultStart()).count(), 3.5);
}

TEST(ManualClockTest, RepeatingSourceFiresEveryIntervalUntilCancelled) {
  ManualClock clock;
  auto queue = DispatchQueue::create("q");
  int count = 0;
  auto source = clock.makeTimerSource(queue);
  source->setTimer(seconds(1), seconds(1), {});
  source->setEventHandler([&] { ++count; });
  source->resume();
  clock.advance(5.5);
  EXPECT_EQ(count, 5);
  source->cancel();
  // Without the cancel, firings at 6, 7, 8, 9 and 10 would fall within this advance.
  clock.advance(5);
  EXPECT_EQ(count, 5);
  EXPECT_EQ(clock.pendingTimers(), 0u);
}

TEST(ManualClockTest, ManualQueueRunsHandlersAtItsNextDrain) {
  ManualClock clock;
  auto queue = DispatchQueue::createManual("manual");
  int count = 0;
  auto source = clock.makeTimerSource(queue);
  source->setTimer(milliseconds(10), TimerSource::kNever, {});
  source->setEventHandler([&] { ++count; });
  source->resume();
  // The deadline of 10 ms is long past after 1 s, yet the handler is only queued until drain().
  clock.advance(1);
  EXPECT_EQ(count, 0);
  EXPECT_EQ(queue->drain(), 1u);
  EXPECT_EQ(count, 1);
}

TEST(ManualClockTest, AHandlerThatRearmsWithinTheAdvanceFiresAgainInIt) {
  ManualClock clock;
  auto queue = DispatchQueue::create("q");
  std::vector<double> at;
  auto source = clock.makeTimerSource(queue);
  source->setTimer(seconds(1), TimerSource::kNever, {});
  source->setEventHandler([&] {
    at.push_back(std::chrono::duration<double>(clock.now() - ManualClock::defaultStart()).count());
    // Each delay counts from the instant of the firing: 1, then 1+2=3, then 3+2=5. The third
    // firing does not rearm, although 7 would still lie within the advance.
    if (at.size() < 3) source->setTimer(seconds(2), TimerSource::kNever, {});
  });
  source->resume();
  clock.advance(10);
  EXPECT_EQ(at, (std::vector<double>{1, 3, 5}));
  source->cancel();
}

TEST(ManualClockTest, AnAdvanceBeyondItsRangeStopsAtTheEndInsteadOfWrapping) {
  ManualClock clock;
  auto queue = DispatchQueue::create("timers");
  int fired = 0;
  auto source = clock.makeTimerSource(queue);
  source->setTimer(seconds(1), TimerSource::kNever, {});
  source->setEventHandler([&] { ++fired; });
  source->resume();
  const auto start = clock.now();

  clock.advance(std::numeric_limits<double>::quiet_NaN());  // moves nothing
  EXPECT_EQ(clock.now(), start);
  clock.advance(1e300);
  EXPECT_EQ(fired, 1);
  EXPECT_GT(clock.now(), start + std::chrono::hours(24 * 365 * 200));
  const auto end = clock.now();
  clock.advance(1e300);
  clock.advanceTo(std::chrono::system_clock::time_point::max());
  EXPECT_EQ(clock.now(), end);
}

TEST(ManualClockTest, AdvanceToLandsOnTheExactNanosecond) {
  ManualClock clock;
  const auto start = clock.now();
  // The last value needs integer arithmetic: near 1e18 neighbouring doubles are 128 apart, so the
  // final 7 would be lost.
  for (const std::int64_t ns : {123456789LL, 123456790LL, 1'000'000'000'000'000'007LL}) {
    clock.advanceTo(start + std::chrono::nanoseconds(ns));
    EXPECT_EQ(clock.now(), start + std::chrono::nanoseconds(ns));
  }
}

TEST(DispatchQueueTest, RunsTasksInOrderAndSyncFromItselfRunsInline) {
  auto queue = DispatchQueue::create("serial");
  std::vector<int> order;
  for (int i = 0; i < 100; ++i) queue->async([&order, i] { order.push_back(i); });
  bool inline_ran = false;
  // A serial queue reaches this task after the 100 before it, so order is complete when sync
  // returns.
  queue->sync([&] {
    EXPECT_TRUE(queue->isCurrent());
    queue->sync([&] { inline_ran = true; });  // would deadlock if not inline
  });
  EXPECT_TRUE(inline_ran);
  ASSERT_EQ(order.size(), 100u);
  for (int i = 0; i < 100; ++i) EXPECT_EQ(order[i], i);
  EXPECT_FALSE(queue->isCurrent());
}

TEST(DispatchQueueTest, ManualQueueRunsOnlyInDrainIncludingTasksPostedByTasks) {
  auto queue = DispatchQueue::createManual("manual");
  int ran = 0;
  queue->async([&] {
    ++ran;
    queue->async([&] { ++ran; });
  });
  EXPECT_EQ(ran, 0);
  EXPECT_EQ(queue->drain(), 2u);
  EXPECT_EQ(ran, 2);
}

TEST(DispatchQueueTest, DroppingTheLastReferenceInsideATaskIsSafe) {
  auto queue = DispatchQueue::create("self");
  std::promise<void> released;
  std::promise<void> done;
  // The shared future holds the task back until queue.reset() has run, which makes q the last
  // owner. done is set after q.reset(), so a destructor that waited for its own task would show as
  // a timeout.
  queue->async([q = queue, dropped = released.get_future().share(), &done]() mutable {
    dropped.wait();  // the test's own reference is gone: this one is the last
    q.reset();
    done.set_value();
  });
  queue.reset();
  released.set_value();
  EXPECT_EQ(done.get_future().wait_for(seconds(10)), std::future_status::ready);
}

}  // namespace
}  // namespace ovt
