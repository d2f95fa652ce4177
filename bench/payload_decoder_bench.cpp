// Decoding one sensor payload into its ten entries: the in-place form, the
// optional-returning form and the dictionary form, against a straightforward
// snprintf/std::string decoder of the same fields measured in the same run.
// Each benchmark also reports heap allocations per payload.
#include <benchmark/benchmark.h>

#include <array>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <random>
#include <string>
#include <vector>

#include "orvelant/SensorPayload.h"
#include "support/allocation_counter.h"
#include "support/ratio_reporter.h"

namespace {

using Payload = std::array<std::uint8_t, ovt::kSensorPayloadSize>;

// Sixteen varied payloads (no raw 0 temperature or humidity, so that every text is
// written), visited in turn.
const std::vector<Payload>& payloads() {
  static const std::vector<Payload> all = [] {
    std::mt19937 random(7);
    std::vector<Payload> result(16);
    for (auto& payload : result) {
      for (auto& byte : payload) byte = static_cast<std::uint8_t>(random());
      payload[1] |= 0x01;
      payload[3] |= 0x01;
    }
    return result;
  }();
  return all;
}

// The baseline: every field through snprintf into a fresh std::string.
ovt::SensorPayload snprintfDecode(const Payload& b) {
  ovt::SensorPayload p;
  char text[32];
  const auto temperature = static_cast<std::int16_t>(b[1] << 8 | b[0]);
  if (temperature != 0) {
    std::snprintf(text, sizeof text, "%0.2f", static_cast<double>(static_cast<float>(temperature) / 100.0f));
    p.temperature = text;
  }
  const auto humidity = static_cast<std::uint16_t>(b[3] << 8 | b[2]);
  if (humidity != 0) {
    std::snprintf(text, sizeof text, "%0.2f", static_cast<double>(static_cast<float>(humidity) / 100.0f));
    p.humidity = text;
  }
  p.txPower = b[4];
  p.battery = b[5];
  p.emergency = b[6];
  std::snprintf(text, sizeof text, "%02X-%02X-%02X-%02X-%02X-%02X", b[7], b[8], b[9], b[10], b[11], b[12]);
  p.uniqueId = text;
  std::snprintf(text, sizeof text, "%d", static_cast<std::int16_t>(b[13] << 8 | b[14]));
  p.xAccel = text;
  std::snprintf(text, sizeof text, "%d", static_cast<std::int16_t>(b[15] << 8 | b[16]));
  p.yAccel = text;
  std::snprintf(text, sizeof text, "%d", static_cast<std::int16_t>(b[17] << 8 | b[18]));
  p.zAccel = text;
  std::snprintf(text, sizeof text, "%02X%02X%02X", b[19], b[20], b[21]);
  p.tbd = text;
  return p;
}

// Runs `decode` over the payloads in turn and reports allocations per payload.
template <typename Decode>
void run(benchmark::State& state, Decode decode) {
  const auto& all = payloads();
  std::size_t i = 0;
  const long allocationsBefore = ovt::bench::allocations();
  for (auto _ : state) {
    decode(all[i]);
    if (++i == all.size()) i = 0;
  }
  state.counters["allocs/payload"] = benchmark::Counter(static_cast<double>(ovt::bench::allocations() - allocationsBefore),
                                                        benchmark::Counter::kAvgIterations);
}

void BM_Baseline_Snprintf(benchmark::State& state) {
  run(state, [](const Payload& p) { benchmark::DoNotOptimize(snprintfDecode(p)); });
}
BENCHMARK(BM_Baseline_Snprintf);

void BM_DecodeInPlace(benchmark::State& state) {
  ovt::SensorPayload out;
  ovt::decodeSensorPayload(payloads()[0], out);  // warm the texts' capacity
  run(state, [&out](const Payload& p) {
    benchmark::DoNotOptimize(ovt::decodeSensorPayload(p, out));
    benchmark::ClobberMemory();
  });
}
BENCHMARK(BM_DecodeInPlace);

void BM_DecodeOptional(benchmark::State& state) {
  run(state, [](const Payload& p) { benchmark::DoNotOptimize(ovt::decodeSensorPayload(p)); });
}
BENCHMARK(BM_DecodeOptional);

void BM_DecodeToDictionary(benchmark::State& state) {
  run(state, [](const Payload& p) { benchmark::DoNotOptimize(ovt::toSensorDictionary(*ovt::decodeSensorPayload(p))); });
}
BENCHMARK(BM_DecodeToDictionary);

}  // namespace

int main(int argc, char** argv) { return ovt::bench::runWithRatios(argc, argv, "BM_Baseline_Snprintf", "payload"); }
