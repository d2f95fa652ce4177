#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <limits>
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
// writes each series' new raw points, which land on its last page: a batch writes about
// a page per series heard. The minute and hour aggregates are summed in memory and
// written once their period is whole, so each series' aggregate pages are written once a
// minute and once an hour; the raw points are the truth they come from, and an open
// rebuilds the open periods' sums from them (`progress` says how far they were written).
class HistoryFile {
 public:
  // Opens `file` for writing (creating it) or for reading only; null and `error` when
  // it cannot or the file is not a history (left as it is).
  static std::unique_ptr<HistoryFile> open(const std::filesystem::path& file, bool writer, std::string& error);

  // Writes `points` in one transaction, with the aggregates of the periods that are
  // whole once every raw point before `closedBefore` (ms) is written; false (and
  // error()) when it failed, leaving the file and the sums as they were.
  bool write(const std::vector<HistoryRawPoint>& points, std::int64_t closedBefore);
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
  bool loadAggregates();
  bool emit(HistoryTier tier, std::int64_t series, const HistoryAggregate& sum);

  std::filesystem::path file_;
  std::unique_ptr<SqliteConnection> connection_;
  SqliteStatement rawInsert_;
  std::array<SqliteStatement, kHistoryTierCount> aggregateInserts_;
  // By tier (the raw one unused): the open periods' sums by series, and the time
  // before which every aggregate is written.
  std::array<std::unordered_map<std::int64_t, HistoryAggregate>, kHistoryTierCount> sums_;
  std::array<std::int64_t, kHistoryTierCount> aggregatedThrough_{};
  std::unordered_map<std::string, std::int64_t> seriesIds_;  // device + '\0' + metric
};

}  // namespace ovt::detail
