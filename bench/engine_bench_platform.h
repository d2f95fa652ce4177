// The engine on a quiet platform for the engine benchmarks: a temporary Documents
// directory, a log that drops every line, simulated Bluetooth and location services, and
// a delegate with all four callbacks doing almost nothing.
#pragma once

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <numeric>
#include <random>
#include <string>
#include <vector>

#include "orvelant/OVTContextManager.h"
#include "orvelant/platform/Platform.h"
#include "orvelant/platform/SimulatedCentral.h"
#include "orvelant/platform/SimulatedLocationManager.h"

namespace ovt::bench {

struct EngineBench {
  SimulatedBluetooth bluetooth{CentralState::PoweredOff};
  SimulatedLocation location;
  std::atomic<long> callbacks{0};
  OVTContextManagerDelegate delegate;
  std::shared_ptr<OVTContextManager> engine;

  // `mainQueue` null: a threaded main queue of the library's own.
  explicit EngineBench(std::shared_ptr<Clock> clock, std::shared_ptr<DispatchQueue> mainQueue = nullptr) {
    std::string dir = (std::filesystem::temp_directory_path() / "ovt-engine-bench-XXXXXX").string();
    if (!mkdtemp(dir.data())) std::abort();
    Platform platform;
    platform.clock = std::move(clock);
    platform.mainQueue = std::move(mainQueue);
    platform.log = std::make_shared<NullLogSink>();
    platform.documentsDirectory = dir;
    platform.makeCentral = bluetooth.factory();
    platform.makeLocationManager = location.factory();
    Platform::install(platform);
    delegate.contextManagerForBeacon = [this](OVTContextManager&, const BeaconRecord&) { callbacks++; };
    delegate.contextManagerDidRangeBeaconSensors = [this](OVTContextManager&, const std::vector<BeaconRecord>&) {
      callbacks++;
    };
    delegate.contextManagerDidByteArray = [this](OVTContextManager&, const std::vector<std::string>&) { callbacks++; };
    delegate.emergencyCallbackForBeacon = [this](OVTContextManager&, const BeaconRecord&) { callbacks++; };
    engine = OVTContextManager::shareInstance();
    OVTContextManager::setDelegate(&delegate);
  }
  ~EngineBench() {
    OVTContextManager::setDelegate(nullptr);
    std::error_code ec;
    std::filesystem::remove_all(Platform::current().documentsDirectory, ec);
  }

  // The central the engine created; advertisements are handed to the engine directly.
  BleCentral& central() { return *bluetooth.central(); }
};

// The advertisement of sensor number `i`: a 32-bit service UUID and the sensor payload.
inline Advertisement sensorAdvertisement(std::uint32_t i) {
  Advertisement advertisement;
  advertisement.manufacturerData = std::vector<std::uint8_t>{0x29, 0x09, 0xD7, 0x11, 0xC5, 0x64, 0x00, 0x00,
                                                             0x1A, 0x2B, 0x3C, 0x4D, 0x5E, 0xFF, 0x38, 0x00,
                                                             0x10, 0x03, 0xE8, 0x01, 0x02, 0x0A};
  advertisement.serviceUuids = {fmt::format("{:08X}", 0x10000000u + i)};
  advertisement.rssi = -60;
  return advertisement;
}

// Turns `advertisement` into that of sensor number `i`, in place.
inline void setSensor(Advertisement& advertisement, std::uint32_t i) {
  fmt::format_to(advertisement.serviceUuids.front().begin(), "{:08X}", 0x10000000u + i);
}

// The sensors 0 to count - 1 in the order their advertisements come: in turn (a friendly
// order: each sensor's memory is touched in the same order every round), or shuffled from
// a fixed seed, as radios deliver them from a crowd.
inline std::vector<std::uint32_t> sensorOrder(std::uint32_t count, bool shuffled) {
  std::vector<std::uint32_t> order(count);
  std::iota(order.begin(), order.end(), 0u);
  if (shuffled) std::shuffle(order.begin(), order.end(), std::mt19937(19));
  return order;
}

// Keeps the time per iteration of every benchmark, in nanoseconds, for the ratios a
// benchmark prints at the end. With repetitions, the "min" statistic (fastest()) stands
// for the benchmark: the run that other work on the machine disturbed least.
class TimesReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& run : runs) {
      const double ns = run.GetAdjustedRealTime() * 1e9 / benchmark::GetTimeUnitMultiplier(run.time_unit);
      if (run.run_type == Run::RT_Aggregate) {
        if (run.aggregate_name == "min") nanoseconds_[run.run_name.str()] = ns;
      } else {
        nanoseconds_.try_emplace(run.benchmark_name(), ns);
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }
  // 0 when `name` did not run.
  double nanoseconds(const std::string& name) const {
    const auto found = nanoseconds_.find(name);
    return found == nanoseconds_.end() ? 0.0 : found->second;
  }

 private:
  std::map<std::string, double> nanoseconds_;
};

inline double fastest(const std::vector<double>& times) { return *std::min_element(times.begin(), times.end()); }
inline double slowest(const std::vector<double>& times) { return *std::max_element(times.begin(), times.end()); }

}  // namespace ovt::bench
