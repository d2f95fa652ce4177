// SPDX-License-Identifier: Apache-2.0
// Read rate of each capture reader against the btsnoop reader, in reports per second:
// the same 100,000 advertisements of 1,000 sensors in every format ovt reads, each file
// opened and read to its end through openCapture (the replay's reader, without the
// read-ahead thread).
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "orvelant/capture/Capture.h"
#include "support/capture_files.h"

namespace {

// Builds one reproducible set of advertisements, writes it once in each format and times how fast
// every file reads back. Benchmarks are registered before main runs, under names that are also the
// file names; the first to run triggers the writing, and the later ones share the result through a
// function-local static. A read that ends short of the full count marks its benchmark as failed.
constexpr std::size_t kReports = 100'000;
constexpr std::size_t kSensors = 1'000;

std::vector<ovt::CaptureEvent> reports() {
  // The fixed seed gives the same payloads and signal strengths on every run, so the figures of
  // two runs compare.
  std::mt19937 random(11);
  std::vector<ovt::CaptureEvent> events(kReports);
  for (std::size_t i = 0; i < events.size(); ++i) {
    auto& ad = events[i].advertisement;
    // Sensors take turns: report 1,234 belongs to sensor 234 at t = 1.234 s, so each sensor is
    // heard once a second.
    const std::size_t sensor = i % kSensors;
    events[i].t = static_cast<double>(i) * 0.001;
    ad.manufacturerData.emplace(22);
    for (auto& byte : *ad.manufacturerData) byte = static_cast<std::uint8_t>(random());
    ad.serviceUuids = {"FFE0"};
    ad.rssi = -40 - static_cast<long>(random() % 50);
    ad.address = fmt::format("C0:FF:EE:00:{:02X}:{:02X}", sensor >> 8, sensor & 0xFF);
  }
  return events;
}

// The files, written once into a directory of their own.
struct Files {
  std::filesystem::path dir = std::filesystem::temp_directory_path() / ("ovt-capture-bench-" + std::to_string(getpid()));
  Files() {
    std::filesystem::create_directories(dir);
    const auto events = reports();
    ovt::testing::writeBtsnoopCapture(events, dir / "Btsnoop");
    // Leaving the constructor destroys the writer first and then closes this stream, which flushes
    // the last lines before anything reads them.
    std::ofstream lines(dir / "JsonLines");
    ovt::CaptureWriter writer(lines);
    for (const auto& event : events) writer.write(event);
    for (const auto& format : ovt::testing::packetCaptureFormats()) format.write(events, dir / format.name);
  }
  ~Files() { std::filesystem::remove_all(dir); }
};

const Files& files() {
  static const Files all;
  return all;
}

void readCapture(benchmark::State& state, const std::string& name) {
  // Asked for ahead of the timing loop, so writing the files is in no measured iteration.
  const auto path = files().dir / name;
  std::size_t advertisements = 0;
  for (auto _ : state) {
    auto source = ovt::openCapture(path, {});
    ovt::CaptureEvent event;
    advertisements = 0;
    while (source->next(event)) advertisements += event.kind == ovt::CaptureEvent::Kind::Advertisement;
    benchmark::DoNotOptimize(advertisements);
  }
  if (advertisements != kReports) state.SkipWithError("not every report was read");
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kReports));
}

int registerAll() {
  std::vector<std::string> names = {"Btsnoop", "JsonLines"};
  for (const auto& format : ovt::testing::packetCaptureFormats()) names.emplace_back(format.name);
  for (const auto& name : names) {
    benchmark::RegisterBenchmark(("Read/" + name).c_str(), readCapture, name)->Unit(benchmark::kMillisecond);
  }
  return 0;
}

// Exists for its initializer's side effect: the benchmarks must be registered before main looks
// for them.
const int registered = registerAll();

}  // namespace

BENCHMARK_MAIN();
