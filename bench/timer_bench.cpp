// SPDX-License-Identifier: Apache-2.0
// Rescheduling a pending one-shot timer, against the naive alternative of replacing it
// with a new timer, in the same run. Also counts heap allocations per reschedule.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <new>

#include "orvelant/OVTTimer.h"
#include "orvelant/platform/Platform.h"
#include "support/allocation_counter.h"

namespace {

std::shared_ptr<ovt::DispatchQueue> setUp() {
  static auto queue = [] {
    ovt::Platform platform;
    platform.log = std::make_shared<ovt::NullLogSink>();
    ovt::Platform::install(platform);
    return ovt::DispatchQueue::create("bench");
  }();
  return queue;
}

void BM_ReschedulePendingTimer(benchmark::State& state) {
  auto queue = setUp();
  auto timer = ovt::OVTTimer::scheduledTimerWithDelay(5, queue, [](ovt::OVTTimer&) {});
  const long before = ovt::bench::allocations();
  for (auto _ : state) timer->reschedule();
  state.counters["allocs/op"] =
      benchmark::Counter(static_cast<double>(ovt::bench::allocations() - before), benchmark::Counter::kAvgIterations);
  timer->cancel();
}
BENCHMARK(BM_ReschedulePendingTimer);

// Baseline: what a lost timer costs without reschedule, cancelling and replacing it.
void BM_ReplaceTimerBaseline(benchmark::State& state) {
  auto queue = setUp();
  auto timer = ovt::OVTTimer::scheduledTimerWithDelay(5, queue, [](ovt::OVTTimer&) {});
  for (auto _ : state) {
    timer->cancel();
    timer = ovt::OVTTimer::scheduledTimerWithDelay(5, queue, [](ovt::OVTTimer&) {});
  }
  timer->cancel();
}
BENCHMARK(BM_ReplaceTimerBaseline);

// Many pending timers, each pushed back in turn, as the scanner does for its sensors.
void BM_RescheduleAmongManyTimers(benchmark::State& state) {
  auto queue = setUp();
  std::vector<std::shared_ptr<ovt::OVTTimer>> timers;
  for (int i = 0; i < state.range(0); ++i) {
    timers.push_back(ovt::OVTTimer::scheduledTimerWithDelay(5, queue, [](ovt::OVTTimer&) {}));
  }
  std::size_t i = 0;
  for (auto _ : state) {
    timers[i]->reschedule();
    if (++i == timers.size()) i = 0;
  }
  for (auto& t : timers) t->cancel();
}
BENCHMARK(BM_RescheduleAmongManyTimers)->Arg(1000)->Arg(100000);

}  // namespace

BENCHMARK_MAIN();
