// Decoding the open beacon formats from a capture-like mix of frames (BTHome, Eddystone's
// three frames, AltBeacon, Ruuvi, both thermometer layouts, and frames no format claims),
// against the library's 22-byte sensor payload decoder in the same run. Each benchmark
// reports decodes per second and heap allocations per decode.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <array>
#include <random>
#include <string>
#include <vector>

#include "orvelant/SensorPayload.h"
#include "orvelant/formats/BeaconFormats.h"
#include "support/allocation_counter.h"
#include "support/ratio_reporter.h"

namespace {

struct Frame {
  ovt::FrameView::Kind kind;
  std::uint16_t id;
  std::vector<std::uint8_t> bytes;
};

std::vector<std::uint8_t> hex(const char* text) {
  std::vector<std::uint8_t> bytes;
  for (; text[0] != '\0' && text[1] != '\0'; text += 2) bytes.push_back(static_cast<std::uint8_t>(std::stoi(std::string(text, 2), nullptr, 16)));
  return bytes;
}

// The mix, in the proportions of a busy room: thermometers and BTHome sensors most.
const std::vector<Frame>& frames() {
  static const std::vector<Frame> all = [] {
    using K = ovt::FrameView::Kind;
    const std::vector<Frame> kinds{
        {K::kServiceData, 0xFCD2, hex("40003f015e02820803ac170c830b")},
        {K::kServiceData, 0xFCD2, hex("4002ca0903bf13")},
        {K::kServiceData, 0xFCD2, hex("4001640c830b4a05012e2a3a01")},
        {K::kServiceData, 0x181A, hex("b2188d38c1a4fc08a816540b5d1704")},
        {K::kServiceData, 0x181A, hex("a4c1388d18b200e63a5d0b5417")},
        {K::kManufacturerData, 0x0499, hex("0512fc5394c37c0004fffc040cac364200cdcbb8334c884f")},
        {K::kServiceData, 0xFEAA, hex("00e7edd1ebeac04e5defa0170bdb87539b670000")},
        {K::kServiceData, 0xFEAA, hex("10f803676f6f2e676c2f417131387a46")},
        {K::kServiceData, 0xFEAA, hex("20000bb81a800000010000002710")},
        {K::kManufacturerData, 0x0118, hex("beac2f234454cf6d4a0fadf2f4911ba9ffa600010002c500")},
        {K::kManufacturerData, 0x004C, hex("0215e2c56db5dffb48d2b060d0f5a71096e000010002c5")},  // an iBeacon: no format
        {K::kManufacturerData, 0x0006, hex("010920022a")},                                    // another maker's data
    };
    std::vector<Frame> mix;
    std::mt19937 random(11);
    for (int i = 0; i < 256; ++i) mix.push_back(kinds[random() % kinds.size()]);
    return mix;
  }();
  return all;
}

// With --benchmark_repetitions, the spread as well as the median.
double minimum(const std::vector<double>& v) { return *std::min_element(v.begin(), v.end()); }
double maximum(const std::vector<double>& v) { return *std::max_element(v.begin(), v.end()); }

template <typename Decode>
void run(benchmark::State& state, std::size_t count, Decode decode) {
  std::size_t i = 0;
  const long allocationsBefore = ovt::bench::allocations();
  for (auto _ : state) {
    decode(i);
    if (++i == count) i = 0;
  }
  state.counters["decodes/s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
  state.counters["allocs/decode"] = benchmark::Counter(static_cast<double>(ovt::bench::allocations() - allocationsBefore),
                                                       benchmark::Counter::kAvgIterations);
}

void BM_Baseline_SensorPayload(benchmark::State& state) {
  std::vector<std::array<std::uint8_t, ovt::kSensorPayloadSize>> payloads(16);
  std::mt19937 random(7);
  for (auto& payload : payloads) {
    for (auto& byte : payload) byte = static_cast<std::uint8_t>(random());
  }
  ovt::SensorPayload out;
  ovt::decodeSensorPayload(payloads[0], out);  // warm the texts' capacity
  run(state, payloads.size(), [&](std::size_t i) {
    benchmark::DoNotOptimize(ovt::decodeSensorPayload(payloads[i], out));
    benchmark::ClobberMemory();
  });
}
BENCHMARK(BM_Baseline_SensorPayload)->ComputeStatistics("min", minimum)->ComputeStatistics("max", maximum);

void BM_DecodeFrame_Mix(benchmark::State& state) {
  const auto& mix = frames();
  ovt::FormatReading reading;
  run(state, mix.size(), [&](std::size_t i) {
    const Frame& f = mix[i];
    benchmark::DoNotOptimize(ovt::decodeFrame({f.kind, f.id, f.bytes, {}}, reading));
    benchmark::ClobberMemory();
  });
}
BENCHMARK(BM_DecodeFrame_Mix)->ComputeStatistics("min", minimum)->ComputeStatistics("max", maximum);

}  // namespace

int main(int argc, char** argv) { return ovt::bench::runWithRatios(argc, argv, "BM_Baseline_SensorPayload", "decode"); }
