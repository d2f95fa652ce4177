// Advertisements handled per second through the scanner's whole handler (decoding, the
// byte list, finding the record, updating it, the callbacks, pushing the lost timer
// back), on the calling thread, with a delegate taking all four callbacks and logging off,
// for 10, 1,000, 100,000 and 1,000,000 known sensors, heard in turn and in random order;
// against decoding and the byte list alone in the same run. Then the memory each known
// sensor costs.
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <cstdio>
#include <string>
#include <vector>

#include "engine_bench_platform.h"
#include "orvelant/SensorPayload.h"

namespace {

using ovt::Advertisement;

ovt::bench::EngineBench& engineBench() {
  static auto* bench = [] {
    auto* made = new ovt::bench::EngineBench(std::make_shared<ovt::SystemClock>());
    // No lost timer fires while the benchmark runs.
    ovt::OVTContextManager::setBeaconExitTime(3600);
    return made;
  }();
  return *bench;
}

// Makes sure the engine knows at least `count` sensors: 0 to count - 1.
void knowSensors(std::size_t count) {
  static std::size_t known = 0;
  auto& bench = engineBench();
  for (; known < count; ++known) {
    bench.engine->centralManagerDidDiscoverPeripheral(bench.central(),
                                                      ovt::bench::sensorAdvertisement(static_cast<std::uint32_t>(known)));
  }
}

void advertisementsOfKnownSensors(benchmark::State& state, bool shuffled) {
  const auto count = static_cast<std::uint32_t>(state.range(0));
  knowSensors(count);
  auto& bench = engineBench();
  const std::vector<std::uint32_t> order = ovt::bench::sensorOrder(count, shuffled);
  // One advertisement, rewritten for each sensor in turn as a radio would hand over a
  // fresh one: the input stays in the cache, whatever the number of sensors.
  Advertisement advertisement = ovt::bench::sensorAdvertisement(0);
  std::size_t i = 0;
  for (auto _ : state) {
    ovt::bench::setSensor(advertisement, order[i]);
    bench.engine->centralManagerDidDiscoverPeripheral(bench.central(), advertisement);
    if (++i == count) i = 0;
  }
  state.SetItemsProcessed(state.iterations());
  state.counters["known"] = static_cast<double>(bench.engine->rangeBeaconSensors().size());
}

void BM_AdvertisementOfAKnownSensor(benchmark::State& state) { advertisementsOfKnownSensors(state, false); }
void BM_AdvertisementOfAKnownSensorInRandomOrder(benchmark::State& state) { advertisementsOfKnownSensors(state, true); }

void knownSensorCounts(benchmark::internal::Benchmark* counts) {
  counts->Arg(10)
      ->Arg(1000)
      ->Arg(100000)
      ->Arg(1000000)
      ->ComputeStatistics("min", ovt::bench::fastest)
      ->ComputeStatistics("max", ovt::bench::slowest);
}
// In this order: the engine only ever learns sensors, never forgets them.
BENCHMARK(BM_AdvertisementOfAKnownSensor)->Apply(knownSensorCounts);
BENCHMARK(BM_AdvertisementOfAKnownSensorInRandomOrder)->Apply(knownSensorCounts);
// Baseline: what every advertisement costs before the engine's own work.
void BM_DecodeAndByteListBaseline(benchmark::State& state) {
  auto advertisement = ovt::bench::sensorAdvertisement(0);
  ovt::SensorPayload payload;
  std::uint32_t i = 0;
  for (auto _ : state) {
    ovt::bench::setSensor(advertisement, i++);
    benchmark::DoNotOptimize(ovt::decodeSensorPayload(*advertisement.manufacturerData, payload));
    benchmark::DoNotOptimize(ovt::byteTexts(*advertisement.manufacturerData));
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_DecodeAndByteListBaseline)
    ->ComputeStatistics("min", ovt::bench::fastest)
    ->ComputeStatistics("max", ovt::bench::slowest);

// The heap growth per new sensor: its record, index slot, cache entry and lost timer; the
// sensors 100,000 to 199,999 are added while 100,000 are known. Measured before the
// benchmarks, so that it is the same whatever they run.
void reportMemoryPerSensor() {
  constexpr std::size_t kKnown = 100000;
  constexpr std::size_t kAdded = 100000;
  knowSensors(kKnown);
  malloc_trim(0);
  const auto before = mallinfo2();
  knowSensors(kKnown + kAdded);
  const auto after = mallinfo2();
  std::printf("memory per known sensor: %.0f bytes (heap growth over %zu new sensors, %zu known before)\n",
              static_cast<double>(after.uordblks - before.uordblks) / kAdded, kAdded, kKnown);
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  reportMemoryPerSensor();
  ovt::bench::TimesReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  const double baseline = reporter.nanoseconds("BM_DecodeAndByteListBaseline");
  for (const char* name : {"BM_AdvertisementOfAKnownSensor", "BM_AdvertisementOfAKnownSensorInRandomOrder"}) {
    auto at = [&](const char* count) { return reporter.nanoseconds(std::string(name) + "/" + count); };
    const double ten = at("10"), thousand = at("1000"), hundredThousand = at("100000"), million = at("1000000");
    if (ten > 0 && thousand > 0 && hundredThousand > 0 && million > 0 && baseline > 0) {
      std::printf("%s: advertisements per second: %.0f (10 sensors), %.0f (1,000), %.0f (100,000), %.0f (1,000,000)\n",
                  name, 1e9 / ten, 1e9 / thousand, 1e9 / hundredThousand, 1e9 / million);
      std::printf("%s: vs 10 sensors: %.2fx the time at 100,000, %.2fx at 1,000,000; 1,000 sensors vs decoding and "
                  "byte list alone: %.2fx\n",
                  name, hundredThousand / ten, million / ten, thousand / baseline);
    }
  }
  benchmark::Shutdown();
  return 0;
}
