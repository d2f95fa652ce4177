// The lost sweep over 100,000 records: what one lost timer's firing costs when it finds
// none of the other records due, and when it finds all of them due (each reported to the
// delegate), against a bare walk over the same records in the same run. The records are
// ranged iBeacons, which have no lost timers of their own, so exactly one timer, that of
// one sensor, fires in each measured step.
//
// Then N sensors falling silent together (1,000, 10,000, 100,000): heard one after the
// other over one second (in turn, and in random order), then never again, so that all N lost timers fire over one second.
// The main queue is a manual one drained after every millisecond of the clock, as a main
// loop that keeps up within a millisecond: the timing is that of the engine, not of thread
// wake-ups. Timed: the firings and everything they report. Baseline in the same run: N
// bare timers firing on the same clock and queue.
// These run in a process of their own (--benchmark_filter=FallSilent): the records of the
// sweep benchmarks above would be part of every sweep.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdio>
#include <string>

#include "orvelant/OVTTimer.h"

#include "engine_bench_platform.h"

namespace {

using ovt::Beacon;

constexpr std::size_t kRecords = 100000;

struct SweepBench {
  std::shared_ptr<ovt::ManualClock> clock = std::make_shared<ovt::ManualClock>();
  // Manual, drained after each move of the clock: the timing is the engine's, not that of
  // a thread waking up.
  std::shared_ptr<ovt::DispatchQueue> mainQueue = ovt::DispatchQueue::createManual("main");
  ovt::bench::EngineBench bench{clock, mainQueue};
  std::vector<Beacon> beacons;
  ovt::Advertisement sensor = ovt::bench::sensorAdvertisement(0);

  SweepBench() {
    for (std::uint32_t i = 0; i < kRecords; ++i) {
      Beacon beacon{*ovt::Uuid::parse("E2C56DB5-DFFB-48D2-B060-000000000000"), 1, 1, -60};
      for (int b = 0; b < 4; ++b) beacon.proximityUUID.bytes[12 + b] = static_cast<std::uint8_t>(i >> (8 * b));
      beacons.push_back(beacon);
    }
    range();
  }
  // Every beacon seen now: new or returning records become present, present ones renewed.
  void range() {
    bench.engine->locationManagerDidRangeBeaconsInRegion(bench.engine->locationManager(), beacons, nullptr);
  }
  // The sensor heard now: its lost timer fires one exit time (5 s) later.
  void hearSensor() { bench.engine->centralManagerDidDiscoverPeripheral(bench.central(), sensor); }
  // The clock moves on by `seconds`; the timers that fired run.
  void pass(double seconds) {
    clock->advance(seconds);
    mainQueue->drain();
  }
};

// A fixed number of steps: each needs a preparation of its own that costs far more than
// a quick step, so the number must not grow with how quick the step is.
void sweepRuns(benchmark::internal::Benchmark* runs) {
  runs->Iterations(50)->UseManualTime()->Unit(benchmark::kMicrosecond);
}

SweepBench& sweepBench() {
  static auto* bench = new SweepBench();
  return *bench;
}

// Times `step` alone; `prepare` runs untimed before each.
template <typename Prepare, typename Step>
void timeSteps(benchmark::State& state, Prepare prepare, Step step) {
  for (auto _ : state) {
    prepare();
    const auto start = std::chrono::steady_clock::now();
    step();
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
}

void BM_SweepFindingNoneDue(benchmark::State& state) {
  auto& b = sweepBench();
  timeSteps(
      state,
      [&] {
        b.hearSensor();
        b.pass(4);
        b.range();
      },
      [&] { b.pass(1); });  // the sensor's timer: only the sensor is due
}
BENCHMARK(BM_SweepFindingNoneDue)->Apply(sweepRuns);

void BM_SweepFindingAllDue(benchmark::State& state) {
  auto& b = sweepBench();
  timeSteps(
      state,
      [&] {
        b.range();
        b.hearSensor();
      },
      [&] { b.pass(5); });  // every record turns lost and is reported
}
BENCHMARK(BM_SweepFindingAllDue)->Apply(sweepRuns);

// Baseline: the same records walked in list order, each tested for being due, after the
// same preparation as the sweep finding none due (so with the caches in the same state).
void BM_BareWalkBaseline(benchmark::State& state) {
  auto& b = sweepBench();
  const auto records = b.bench.engine->rangeBeaconSensors();
  timeSteps(
      state,
      [&] {
        b.pass(1);  // the sensor's timer of the step before: its sweep is not timed
        b.hearSensor();
        b.pass(4);
        b.range();
      },
      [&] {
        const auto cutoff = b.clock->now() - std::chrono::seconds(5);
        std::size_t due = 0;
        for (const auto& record : records) {
          if (record->status() == 1 && record->statusUpdatedDate() && *record->statusUpdatedDate() <= cutoff) ++due;
        }
        benchmark::DoNotOptimize(due);
      });
}
BENCHMARK(BM_BareWalkBaseline)->Apply(sweepRuns);

// The N sensors of the fall-silent benchmarks, on an engine of their own (the process's
// shared one: run these apart from the sweep benchmarks above).
struct FallSilentBench {
  std::shared_ptr<ovt::ManualClock> clock = std::make_shared<ovt::ManualClock>();
  std::shared_ptr<ovt::DispatchQueue> mainQueue = ovt::DispatchQueue::createManual("main");
  ovt::bench::EngineBench bench{clock, mainQueue};
  std::atomic<long> lost{0};

  FallSilentBench() {
    bench.delegate.contextManagerForBeacon = [this](ovt::OVTContextManager&, const ovt::BeaconRecord& record) {
      if (record->status() == 2) ++lost;
    };
  }
  // Sensors 0 to count - 1 heard one after the other, evenly over one second, in turn or
  // in random order.
  void hearSensors(std::uint32_t count, bool shuffled) {
    ovt::Advertisement advertisement = ovt::bench::sensorAdvertisement(0);
    for (const std::uint32_t i : ovt::bench::sensorOrder(count, shuffled)) {
      ovt::bench::setSensor(advertisement, i);
      bench.engine->centralManagerDidDiscoverPeripheral(bench.central(), advertisement);
      clock->advance(1.0 / count);
    }
    mainQueue->drain();
  }
  // The clock moves on by `seconds` in steps of a millisecond, the main queue drained after each.
  void passTime(double seconds) {
    for (int step = 0; step < static_cast<int>(seconds * 1000); ++step) {
      clock->advance(0.001);
      mainQueue->drain();
    }
  }
};

FallSilentBench& fallSilentBench() {
  static auto* bench = new FallSilentBench();
  return *bench;
}

// Past the last sensor's exit time (5 s) with room for timers re-armed for a remainder.
constexpr double kSilence = 5.5;

// 1,000, 10,000 and 100,000 sensors, timed by the steps alone, with min and max of repetitions.
void fallSilentSizes(benchmark::internal::Benchmark* sizes) {
  sizes->Arg(1000)
      ->Arg(10000)
      ->Arg(100000)
      ->UseManualTime()
      ->Unit(benchmark::kMillisecond)
      ->ComputeStatistics("min", ovt::bench::fastest)
      ->ComputeStatistics("max", ovt::bench::slowest);
}

void sensorsFallSilent(benchmark::State& state, bool shuffled) {
  auto& b = fallSilentBench();
  const auto count = static_cast<std::uint32_t>(state.range(0));
  bool allLost = true;
  timeSteps(
      state,
      [&] {
        b.hearSensors(count, shuffled);
        b.lost = 0;
      },
      [&] {
        b.passTime(kSilence);
        allLost = allLost && b.lost == count;
      });
  if (!allLost) state.SkipWithError("not every sensor was reported lost (run apart: --benchmark_filter=FallSilent)");
}
void BM_SensorsFallSilent(benchmark::State& state) { sensorsFallSilent(state, false); }
void BM_SensorsFallSilentInRandomOrder(benchmark::State& state) { sensorsFallSilent(state, true); }
BENCHMARK(BM_SensorsFallSilent)->Apply(fallSilentSizes);
BENCHMARK(BM_SensorsFallSilentInRandomOrder)->Apply(fallSilentSizes);

// Baseline: N timers with empty handlers firing over one second on the same clock and
// main queue: what the firings cost before the engine does anything.
void BM_BareTimersFallSilentBaseline(benchmark::State& state) {
  auto& b = fallSilentBench();
  const auto count = static_cast<std::uint32_t>(state.range(0));
  std::vector<std::shared_ptr<ovt::OVTTimer>> timers(count);
  timeSteps(
      state,
      [&] {
        for (auto& timer : timers) {
          timer = ovt::OVTTimer::scheduledTimerWithDelay(5, b.mainQueue, [](ovt::OVTTimer&) {});
          b.clock->advance(1.0 / count);
        }
      },
      [&] { b.passTime(kSilence); });
}
BENCHMARK(BM_BareTimersFallSilentBaseline)->Apply(fallSilentSizes);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  ovt::bench::TimesReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  const double none = reporter.nanoseconds("BM_SweepFindingNoneDue/iterations:50/manual_time");
  const double all = reporter.nanoseconds("BM_SweepFindingAllDue/iterations:50/manual_time");
  const double bare = reporter.nanoseconds("BM_BareWalkBaseline/iterations:50/manual_time");
  for (const char* count : {"1000", "10000", "100000"}) {
    const double timers =
        reporter.nanoseconds(std::string("BM_BareTimersFallSilentBaseline/") + count + "/manual_time");
    for (const char* order : {"", "InRandomOrder"}) {
      const double silent =
          reporter.nanoseconds(std::string("BM_SensorsFallSilent") + order + "/" + count + "/manual_time");
      if (silent > 0 && timers > 0) {
        std::printf("%s sensors falling silent%s: %.1f ms (%.2fx the %.1f ms of %s bare timer firings)\n", count,
                    *order ? ", heard in random order" : "", silent / 1e6, silent / timers, timers / 1e6, count);
      }
    }
  }
  if (none > 0 && all > 0 && bare > 0) {
    std::printf("sweep over %zu records: %.1f us finding none due (%.3fx the bare walk), %.0f us finding all due "
                "(%.2fx); bare walk %.0f us\n",
                kRecords + 1, none / 1e3, none / bare, all / 1e3, all / bare, bare / 1e3);
  }
  benchmark::Shutdown();
  return 0;
}
