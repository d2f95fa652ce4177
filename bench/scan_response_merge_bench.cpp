// SPDX-License-Identifier: Apache-2.0
// Cost of the scan-response merge per report, on the path every replayed and
// monitor-channel report takes: 1,000 devices, each advertising its payload and
// answering with its service UUID, against handing the same reports on unmerged
// (the baseline, measured in the same run).
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <random>
#include <vector>

#include "platform/bluetooth/scan_response_merge.h"

namespace {

constexpr std::size_t kDevices = 1'000;

const std::vector<ovt::Advertisement>& reports() {
  static const std::vector<ovt::Advertisement> all = [] {
    std::mt19937 random(3);
    std::vector<ovt::Advertisement> out;
    for (std::size_t i = 0; i < 2 * kDevices; ++i) {
      ovt::Advertisement a;
      a.address = fmt::format("C0:FF:EE:00:{:02X}:{:02X}", (i / 2) >> 8, (i / 2) & 0xFF);
      a.rssi = -60;
      a.scanResponse = i % 2 == 1;
      if (a.scanResponse) {
        a.serviceUuids = {"FFE0"};
      } else {
        a.manufacturerData.emplace(22);
        for (auto& byte : *a.manufacturerData) byte = static_cast<std::uint8_t>(random());
      }
      out.push_back(std::move(a));
    }
    return out;
  }();
  return all;
}

void BM_Unmerged(benchmark::State& state) {
  const auto& all = reports();
  std::size_t at = 0;
  for (auto _ : state) {
    const ovt::Advertisement& report = all[at];
    benchmark::DoNotOptimize(report.serviceUuids.size() + report.manufacturerData.has_value());
    at = at + 1 == all.size() ? 0 : at + 1;
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Unmerged);

void BM_Merged(benchmark::State& state) {
  const auto& all = reports();
  ovt::detail::hci::ScanResponseMerge merge;
  std::size_t at = 0;
  double now = 0;
  for (auto _ : state) {
    const ovt::Advertisement& report = merge.merge(all[at], now);
    benchmark::DoNotOptimize(report.serviceUuids.size() + report.manufacturerData.has_value());
    at = at + 1 == all.size() ? 0 : at + 1;
    now += 1e-4;  // 10,000 reports a second
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Merged);

}  // namespace

BENCHMARK_MAIN();
