// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "device_row.h"
#include "orvelant/OVTBeaconDataModel.h"
#include "orvelant/SensorLogSeries.h"

namespace ovt::tool::web {

// The readings of every device to plot, kept in memory by device as columns: what the
// sensor log held when it was loaded, and then every reading heard live. Serves each
// series downsampled, so that a plot gets a few points per pixel column however many
// readings there are. Thread-safe: live readings are added from the engine's threads
// without waiting for a read in progress.
class SeriesStore {
 public:
  static constexpr std::array<const char*, 4> kMetrics = {"temperature", "humidity", "battery", "rssi"};

  // Adds the log's series (readSensorLogSeries) before the live readings.
  void load(std::vector<SensorLogSeries> log);
  // Adds a live reading of `record` (present records only).
  void append(const OVTBeaconDataModel& record);

  // [{"key", "uniqueId", "beaconType", "rows", "first", "last"}, ...] in order of first
  // reading; times in seconds since the Unix epoch.
  std::string devicesJson();
  // {"key", "uniqueId", "rows", "from", "to", "metrics": {"temperature": [[t...], [v...]], ...}}
  // for the device `key` over [from, to] (each defaults to the device's own range),
  // downsampled to `columns`; "rows" is the number of readings in the range. None for
  // an unknown key.
  std::optional<std::string> seriesJson(const std::string& key, std::optional<double> from, std::optional<double> to,
                                        std::size_t columns);
  // {"devices": [series of each device over its whole range, as seriesJson gives it]}.
  std::string allSeriesJson(std::size_t columns);

 private:
  struct Device {
    std::string key;
    std::string uniqueId;
    std::uint64_t beaconType = 0;
    std::vector<double> times;  // seconds since the Unix epoch, ascending
    std::array<std::vector<float>, kMetrics.size()> values;
  };
  struct Reading {
    std::string key;
    std::string uniqueId;
    std::uint64_t beaconType;
    double time;
    std::array<float, kMetrics.size()> values;
  };

  Device& device(const std::string& key, std::uint64_t beaconType);
  void add(Device& device, double time, const std::array<float, kMetrics.size()>& values);
  // Moves the live readings that came meanwhile into the devices; with mutex_ held.
  void takePending();
  void writeSeries(std::string& out, const Device& device, std::optional<double> from, std::optional<double> to,
                   std::size_t columns) const;

  std::mutex mutex_;
  std::deque<Device> devices_;
  std::unordered_map<std::string, std::size_t> index_;
  std::mutex pendingMutex_;
  std::vector<Reading> pending_;
};

}  // namespace ovt::tool::web
