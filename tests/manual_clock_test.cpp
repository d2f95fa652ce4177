/*
 * Checks a clock that moves only when told to, and the queues on which its timers fire. A test
 * makes a timer source for a queue, gives it a time and a handler, resumes it and advances the
 * clock, which steps through the deadlines on the way. On a threaded queue the handlers have run
 * by the time the advance returns, so tests read their results directly afterwards; a manual queue
 * holds them until drain(). The last tests use the queues without a clock.
 */
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <functional>
#include <future>
#include <limits>
#include <mutex>
#include <string>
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
  // Guarded by the mutex because the handlers run on the threads of two queues.
  std::vector<std::pair<char, double>> firings;  // which, seconds since start as read in the handler
  auto make = [&](char name, const std::shared_ptr<DispatchQueue>& queue, seconds at) {
    auto source = clock.makeTimerSource(queue);
    source->setTimer(at, TimerSource::kNever, {});
    // `name` is captured by value since it is a parameter of make() and gone by the time the
    // handler runs; the rest are locals of the test.
    source->setEventHandler([&, name] {
      std::lock_guard lock(mutex);
      firings.emplace_back(name, std::chrono::duration<double>(clock.now() - ManualClock::defaultStart()).count());
    });
    source->resume();
    return source;
  };
  auto s3 = make('x', a, seconds(3));
  auto s1 = make('y', b, seconds(1));
  auto s2 = make('z', a, seconds(2));
  // Ends between two deadlines: y and z fire and read 1.0 and 2.0, while x waits. The next advance
  // goes to 3.5, yet x must read 3.0, its own deadline.
  clock.advance(2.5);
  ASSERT_EQ(firings.size(), 2u);
  EXPECT_EQ(firings[0], std::make_pair('y', 1.0));
  EXPECT_EQ(firings[1], std::make_pair('z', 2.0));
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
  // Deadlines 1, 2, 3, 4 and 5 lie within 5.5 seconds, so there are five firings in a single
  // advance.
  clock.advance(5.5);
  EXPECT_EQ(count, 5);
  source->cancel();
  clock.advance(5);
  EXPECT_EQ(count, 5);
  // A cancelled repeating source must also leave the clock's list, not merely stay silent.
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
  // Passes the 10 ms deadline, but this only puts the handler on the queue; it runs in drain(),
  // which returns the number of tasks it ran.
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
    // The new delay counts from the deadline being handled, not from the end of the advance: 1,
    // then 1 + 2 = 3, then 3 + 2 = 5. The third firing does not rearm.
    if (at.size() < 3) source->setTimer(seconds(2), TimerSource::kNever, {});
  });
  source->resume();
  clock.advance(10);
  EXPECT_EQ(at, (std::vector<double>{1, 3, 5}));
  source->cancel();
}

// Firings that follow one another on a threaded queue run in one task on it; each still
// sees the clock at its own deadline, on its own queue's thread, and what one handler does
// (a task posted, a timer moved earlier, a timer cancelled) counts before the next firing,
// as with a task per firing.
class BatchedFiringsTest : public ::testing::Test {
 protected:
  ManualClock clock;
  std::shared_ptr<DispatchQueue> a = DispatchQueue::create("a");
  std::shared_ptr<DispatchQueue> b = DispatchQueue::create("b");
  std::mutex mutex;
  std::vector<std::string> log;  // "name@milliseconds" or a task's name; on a wrong thread "name:off"
  // Holds every armed timer, including those armed inside handlers, so that TearDown can cancel
  // them.
  std::vector<std::shared_ptr<TimerSource>> sources;

  void note(const std::string& entry) {
    std::lock_guard lock(mutex);
    log.push_back(entry);
  }
  long long elapsedMs() const {
    return std::chrono::duration_cast<milliseconds>(clock.now() - ManualClock::defaultStart()).count();
  }
  // A one-shot timer `name` on `queue` at `at`; `then` runs in its handler after the note.
  std::shared_ptr<TimerSource> arm(const std::string& name, const std::shared_ptr<DispatchQueue>& queue,
                                   milliseconds at, std::function<void()> then = {}) {
    auto source = clock.makeTimerSource(queue);
    source->setTimer(at, TimerSource::kNever, {});
    // Captures by value because the handler outlives this call. Holding the queue lets the handler
    // check that it runs on that queue's thread.
    source->setEventHandler([this, name, queue, then] {
      note(queue->isCurrent() ? fmt::format("{}@{}", name, elapsedMs()) : name + ":off");
      // Runs after note() has released the mutex, so `then` may itself call note() or arm().
      if (then) then();
    });
    source->resume();
    sources.push_back(source);
    return source;
  }
  void TearDown() override {
    for (const auto& source : sources) source->cancel();
  }
};

TEST_F(BatchedFiringsTest, RunOfOneQueueFiresInDeadlineOrderAtEachDeadline) {
  // Armed latest first, a9 at 190 ms down to a0 at 100 ms, so the expected order can only come
  // from the deadlines and not from the order of arming.
  for (int i = 9; i >= 0; --i) arm(fmt::format("a{}", i), a, milliseconds(100 + 10 * i));
  clock.advance(1);
  std::vector<std::string> expected;
  for (int i = 0; i < 10; ++i) expected.push_back(fmt::format("a{}@{}", i, 100 + 10 * i));
  EXPECT_EQ(log, expected);
  EXPECT_EQ(elapsedMs(), 1000);
}

TEST_F(BatchedFiringsTest, AnotherQueuesFiringBetweenRunsOnItsOwnThreadInItsTurn) {
  arm("a1", a, milliseconds(1000));
  arm("b2", b, milliseconds(2000));
  arm("a3", a, milliseconds(3000));
  // a3 and a4 follow each other on one queue and may share a task; b2 and b5 must still break the
  // runs on queue a.
  arm("a4", a, milliseconds(4000));
  arm("b5", b, milliseconds(5000));
  clock.advance(10);
  EXPECT_EQ(log, (std::vector<std::string>{"a1@1000", "b2@2000", "a3@3000", "a4@4000", "b5@5000"}));
}

TEST_F(BatchedFiringsTest, WhatAHandlerDoesCountsBeforeTheNextFiring) {
  auto late = arm("moved", a, milliseconds(9000));
  auto cancelled = arm("cancelled", a, milliseconds(4500));
  arm("a1", a, milliseconds(1000), [&] { a->async([&] { note("task of a1"); }); });
  // Handled at 2000 ms, this moves the timer from 9000 to 2000 + 500 = 2500 ms, ahead of a3, which
  // was next in line.
  arm("a2", a, milliseconds(2000), [&] { late->setTimer(milliseconds(500), TimerSource::kNever, {}); });
  arm("a3", a, milliseconds(3000));
  // Cancels a timer due at 4500 ms, before a5, so it must be dropped even if its firing was
  // already lined up.
  arm("a4", a, milliseconds(4000), [&] { cancelled->cancel(); });
  arm("a5", a, milliseconds(5000), [&] {
    // Armed for now from a handler: due at once, so it fires before the later a6.
    arm("now", a, milliseconds(0));
  });
  arm("a6", a, milliseconds(6000));
  // Reaches past 9000 ms, so a move or a cancellation that came too late would show up as an extra
  // or misplaced entry.
  clock.advance(10);
  EXPECT_EQ(log, (std::vector<std::string>{"a1@1000", "task of a1", "a2@2000", "moved@2500", "a3@3000", "a4@4000",
                                           "a5@5000", "now@5000", "a6@6000"}));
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
  // Only a lower bound of 200 years is checked, as the exact end is the clock's own affair; a
  // wrapped time would lie before the start.
  EXPECT_GT(clock.now(), start + std::chrono::hours(24 * 365 * 200));
  const auto end = clock.now();
  // From the end, neither a further advance nor the largest time point may move the clock again.
  clock.advance(1e300);
  clock.advanceTo(std::chrono::system_clock::time_point::max());
  EXPECT_EQ(clock.now(), end);
}

TEST(ManualClockTest, AdvanceToLandsOnTheExactNanosecond) {
  ManualClock clock;
  const auto start = clock.now();
  // The first two targets are one nanosecond apart. The last needs more digits than a double
  // holds, so going through seconds as a double would lose its final 7.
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
  // The queue is serial, so this waits for the 100 tasks posted before it; that is why `order` can
  // be read afterwards without a lock.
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
  // Counts the task posted by the first task too, so drain() goes on until the queue is empty.
  EXPECT_EQ(queue->drain(), 2u);
  EXPECT_EQ(ran, 2);
}

TEST(DispatchQueueTest, DroppingTheLastReferenceInsideATaskIsSafe) {
  auto queue = DispatchQueue::create("self");
  std::promise<void> released;
  std::promise<void> done;
  // `q` is a second reference owned by the task, and `mutable` lets the task reset it. The wait
  // holds the task back until the test has dropped its own reference, so the queue is released on
  // its own thread.
  queue->async([q = queue, dropped = released.get_future().share(), &done]() mutable {
    dropped.wait();  // the test's own reference is gone: this one is the last
    q.reset();
    done.set_value();
  });
  queue.reset();
  released.set_value();
  // The time limit turns a queue that hangs while being released from its own task into a failed
  // check at this line.
  EXPECT_EQ(done.get_future().wait_for(seconds(10)), std::future_status::ready);
}

}  // namespace
}  // namespace ovt
