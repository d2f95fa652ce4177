// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <array>
#include <cmath>
#include <limits>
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
#include "orvelant/history/History.h"

namespace ovt::tool::web {

// The readings of every device to plot: what the sensor log held when it was loaded and
// the latest readings heard live (kLiveReadings to twice as many per device), kept in memory by
// device as columns, and with a history the points it has written, read for each plot
// from the tier that fits the plot's width. Serves each series downsampled, so that a
// plot gets a few points per pixel column however many readings there are.
// Thread-safe: live readings are added from the engine's threads without waiting for a
// read in progress.
class SeriesStore {
 public:
  static constexpr std::array<const char*, 4> kMetrics = {"temperature", "humidity", "battery", "rssi"};
  // Live readings kept in memory per device: the history has the older ones.
  static constexpr std::size_t kLiveReadings = 1000;
  // Readings appended and not yet taken in past which append() takes them in itself.
  static constexpr std::size_t kMaxPending = 65536;

  // `history` (may be null) outlives the store.
  explicit SeriesStore(History* history = nullptr) : history_(history) {}

  // Adds the log's series (readSensorLogSeries) before the live readings.
  void load(std::vector<SensorLogSeries> log);
  // Adds a live reading of `record` (present records only).
  void append(const OVTBeaconDataModel& record);

  // [{"key", "uniqueId", "beaconType", "rows", "first", "last"}, ...] in order of first
  // reading; times in seconds since the Unix epoch.
  std::string devicesJson();
  // {"key", "uniqueId", "rows", "from", "to", "stats": {"temperature": [min, mean, max] or
  // null, ...}, "metrics": {"temperature": [[t...], [v...]], ...}}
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
    std::size_t loaded = 0;  // readings from the log, before the live ones
    // The history's oldest and newest point, NaN when it has none.
    double historyFirst = std::numeric_limits<double>::quiet_NaN();
    double historyLast = std::numeric_limits<double>::quiet_NaN();
    double first() const { return times.empty() ? historyFirst : std::fmin(times.front(), historyFirst); }
    double last() const { return times.empty() ? historyLast : std::fmax(times.back(), historyLast); }
  };
  // A series to downsample: times ascending, a value column per metric.
  struct Columns {
    std::vector<double> times;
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
  // Drops the oldest live readings past kLiveReadings (not too often: in halves).
  void trimLive(Device& device);
  // The history's points of `key` over [from, to), each metric from the tier that fits.
  Columns historyColumns(const std::string& key, double from, double to, std::size_t columns);
  // Moves the live readings that came meanwhile into the devices; with mutex_ held.
  void takePending();
  void writeSeries(std::string& out, const Device& device, std::optional<double> from, std::optional<double> to,
                   std::size_t columns);
  // The devices the history has and memory has not, as empty devices to merge with.
  void addHistoryDevices();

  History* history_;
  std::mutex mutex_;
  std::deque<Device> devices_;
  std::unordered_map<std::string, std::size_t> index_;
  std::mutex pendingMutex_;
  std::vector<Reading> pending_;
};

}  // namespace ovt::tool::web
