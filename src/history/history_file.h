// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <limits>
#include <map>
#include <array>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "orvelant/history/History.h"
#include "store/sqlite.h"

namespace ovt::detail {

// A raw point on its way to the file: times are milliseconds since the Unix epoch.
struct HistoryRawPoint {
  std::string device;
  std::string uniqueId;
  std::uint64_t beaconType = 0;
  HistoryMetric metric = HistoryMetric::Rssi;
  std::int64_t time = 0;
  double value = 0;
  double min = 0;
  double max = 0;
};

// The aggregate of one series over one period, summed from its raw points.
struct HistoryAggregate {
  std::int64_t period = 0;  // its start, ms
  double total = 0;
  double min = std::numeric_limits<double>::infinity();
  double max = -std::numeric_limits<double>::infinity();
  std::int64_t count = 0;
  void add(std::int64_t periodStart, double value, double low, double high);
};

// One connection to History.sqlite: its schema, the batch writes with their roll-up,
// retention, the size cap and the reads. Not thread-safe: its owner serialises calls.
//
// Each tier is a table (series, time, value, min, max, count) keyed by series and time,
// so that a plot reads one range of one series; a series is a device's metric. A batch
// appends its raw points to `recent`, keyed by time: a batch writes a page or two
// whatever the number of series (written by series, it would write a page per series).
// Every ten minutes of the clock, and at a flush, the recent points move to the raw
// table in series order (a series' ten minutes fill a page), and the minute and hour
// aggregates, summed in memory, are written for the periods whole by then. The raw
// points are the truth the aggregates come from: an open rebuilds the open periods'
// sums from them (`progress` says how far the aggregates were written). So the
// aggregates lag the raw points by up to ten minutes.
class HistoryFile {
 public:
  // Opens `file` for writing (creating it) or for reading only; null and `error` when
  // it cannot or the file is not a history (left as it is).
  static std::unique_ptr<HistoryFile> open(const std::filesystem::path& file, bool writer, std::string& error);

  // Writes `points` in one transaction, knowing that every raw point before
  // `closedBefore` (ms) is then written; with `everything` (a flush) the recent points
  // move to the raw table and the aggregates whole by then are written. False (and
  // error()) when it failed, leaving the file and the sums as they were.
  bool write(const std::vector<HistoryRawPoint>& points, std::int64_t closedBefore, bool everything);
  // Checkpoints the write-ahead log and truncates it when it is larger than `limit`.
  bool truncateLog(std::uint64_t limit);
  // Removes the points of `tier` older than `before` (ms); false on failure.
  bool prune(HistoryTier tier, std::int64_t before);
  // While the data passes `highWater` bytes, removes the oldest points early (raw first,
  // then minute, then hour): how many went.
  std::uint64_t dropToFit(std::uint64_t highWater, std::string& what);

  HistoryStats::Tier tierStats(HistoryTier tier);
  std::vector<HistoryDevice> devices();
  std::vector<HistoryPoint> read(const std::string& key, HistoryMetric metric, HistoryTier tier, std::int64_t from,
                                 std::int64_t to);
  void forEach(HistoryTier tier, const std::function<bool(const HistoryDevice&, HistoryMetric, const HistoryPoint&)>& each);
  // The oldest point of `tier` (ms), if any.
  std::optional<std::int64_t> oldest(HistoryTier tier);

  std::string error() const { return connection_->error(); }

 private:
  HistoryFile(std::filesystem::path file, std::unique_ptr<SqliteConnection> connection)
      : file_(std::move(file)), connection_(std::move(connection)) {}
  std::optional<std::int64_t> seriesId(const HistoryRawPoint& point);
  std::uint64_t dataBytes();
  // The one value `sql` gives, none when it is NULL.
  std::optional<std::int64_t> timeOrNone(const char* sql);
  bool loadAggregates();
  bool emit(HistoryTier tier, std::int64_t series, const HistoryAggregate& sum);

  std::filesystem::path file_;
  std::unique_ptr<SqliteConnection> connection_;
  SqliteStatement rawInsert_;
  std::array<SqliteStatement, kHistoryTierCount> aggregateInserts_;
  // By tier (the raw one unused): the sums of the periods not written yet, by series
  // and period start, and the time before which every aggregate is written.
  std::array<std::map<std::pair<std::int64_t, std::int64_t>, HistoryAggregate>, kHistoryTierCount> sums_;
  std::array<std::int64_t, kHistoryTierCount> aggregatedThrough_{};
  int removedRows_ = 0;  // by the last prune
  std::unordered_map<std::string, std::int64_t> seriesIds_;  // device + '\0' + metric
};

}  // namespace ovt::detail
