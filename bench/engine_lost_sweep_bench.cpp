// The lost sweep over 100,000 records: what one lost timer's firing costs when it finds
// none of the other records due, and when it finds all of them due (each reported to the
// delegate), against a bare walk over the same records in the same run. The records are
// ranged iBeacons, which have no lost timers of their own, so exactly one timer, that of
// one sensor, fires in each measured step.
#include <benchmark/benchmark.h>

#include <cstdio>

#include "engine_bench_platform.h"

namespace {

using ovt::Beacon;

constexpr std::size_t kRecords = 100000;

struct SweepBench {
  std::shared_ptr<ovt::ManualClock> clock = std::make_shared<ovt::ManualClock>();
  ovt::bench::EngineBench bench{clock};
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
};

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
        b.clock->advance(4);
        b.range();
      },
      [&] { b.clock->advance(1); });  // the sensor's timer: only the sensor is due
}
BENCHMARK(BM_SweepFindingNoneDue)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_SweepFindingAllDue(benchmark::State& state) {
  auto& b = sweepBench();
  timeSteps(
      state,
      [&] {
        b.range();
        b.hearSensor();
      },
      [&] { b.clock->advance(5); });  // every record turns lost and is reported
}
BENCHMARK(BM_SweepFindingAllDue)->UseManualTime()->Unit(benchmark::kMillisecond);

// Baseline: the same records walked in list order, each tested for being due, after the
// same preparation as the sweep finding none due (so with the caches in the same state).
void BM_BareWalkBaseline(benchmark::State& state) {
  auto& b = sweepBench();
  const auto records = b.bench.engine->rangeBeaconSensors();
  timeSteps(
      state,
      [&] {
        b.clock->advance(1);  // the sensor's timer of the step before: its sweep is not timed
        b.hearSensor();
        b.clock->advance(4);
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
BENCHMARK(BM_BareWalkBaseline)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  ovt::bench::TimesReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  const double none = reporter.nanoseconds("BM_SweepFindingNoneDue/manual_time");
  const double all = reporter.nanoseconds("BM_SweepFindingAllDue/manual_time");
  const double bare = reporter.nanoseconds("BM_BareWalkBaseline/manual_time");
  if (none > 0 && all > 0 && bare > 0) {
    std::printf("sweep over %zu records: %.2f ms finding none due (%.2fx the bare walk), %.2f ms finding all due "
                "(%.2fx); bare walk %.2f ms\n",
                kRecords + 1, none / 1e6, none / bare, all / 1e6, all / bare, bare / 1e6);
  }
  benchmark::Shutdown();
  return 0;
}
