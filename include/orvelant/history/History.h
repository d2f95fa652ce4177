// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "orvelant/OVTBeaconDataModel.h"
#include "orvelant/export.h"

namespace ovt {

/// What the history keeps of each reading.
enum class HistoryMetric : std::uint8_t { Temperature, Humidity, Battery, Rssi, XAccel, YAccel, ZAccel };
inline constexpr std::size_t kHistoryMetricCount = 7;
/// "temperature", "humidity", "battery", "rssi", "xAccel", "yAccel", "zAccel".
OVT_EXPORT std::string_view historyMetricName(HistoryMetric metric);

/// The tiers, finest first: points at the history's resolution, then 1-minute and
/// 1-hour aggregates. Every tier is filled as readings come, so each covers its own
/// retention back from now.
enum class HistoryTier : std::uint8_t { Raw, Minute, Hour };
inline constexpr std::size_t kHistoryTierCount = 3;
/// "raw", "minute", "hour".
OVT_EXPORT std::string_view historyTierName(HistoryTier tier);

struct HistoryOptions {
  /// One raw point per device and metric per this: the latest reading in it, with the
  /// lowest and highest. Divides a minute.
  std::chrono::seconds resolution{10};
  /// How long each tier keeps its points; past the hour tier's they go. Each is at
  /// least the next tier's period (a minute, an hour).
  std::array<std::chrono::seconds, kHistoryTierCount> retention{
      std::chrono::hours(24 * 7), std::chrono::hours(24 * 90), std::chrono::hours(24 * 365 * 5)};
  /// The history's files (the database and its write-ahead log) never grow past this:
  /// when the data reaches half of it, the oldest points go early, raw ones first, with
  /// a log line; the write-ahead log is truncated past an eighth. The rest is room for
  /// one batch, about a 4 KiB page per series (device and metric) heard in it. At least
  /// 1 MiB.
  std::uint64_t sizeCap = std::uint64_t{1} << 30;
  /// How often the readings recorded meanwhile are written, in one transaction.
  std::chrono::milliseconds batchInterval{1000};
  /// Writes the batches on a thread of the history's own, so that record() only keeps
  /// the reading in memory (for a caller that must not wait on the disk, such as the
  /// engine's callback thread). Points wait for that thread within kMaxPendingPoints:
  /// past it the oldest are dropped, counted in pointsLost and said in a log line.
  /// Without it, the batches are written on the thread of the record() that finds one due.
  bool writeOnOwnThread = false;
  /// Only to read (stats, exports, reports): record() and flush() do nothing and the
  /// file is not created. One process per home writes a history: a second writer would
  /// count the aggregates of the periods both saw twice.
  bool readOnly = false;
};

/// A point of a tier. Raw: `value` is the latest reading of its period; aggregates: the
/// mean of the raw points in it. `count`: the raw points it stands for (1 when raw).
struct HistoryPoint {
  Date time;  // the start of its period
  double value = 0;
  double min = 0;
  double max = 0;
  std::int64_t count = 1;
};

/// A device the history has points of, under the key `ovt scan` shows: a sensor's
/// service UUID, an iBeacon's proximity UUID with "major/minor".
struct HistoryDevice {
  std::string key;
  std::string uniqueId;
  std::uint64_t beaconType = 0;
  Date first;  // its oldest and newest point of any tier
  Date last;
};

struct HistoryStats {
  struct Tier {
    std::int64_t rows = 0;
    std::optional<Date> oldest;
    std::optional<Date> newest;
  };
  std::array<Tier, kHistoryTierCount> tiers;
  /// The database and its write-ahead log, against the cap.
  std::uint64_t fileBytes = 0;
  std::uint64_t sizeCap = 0;
  /// Points removed before their retention to stay under the cap, since open.
  std::uint64_t pointsDroppedEarly = 0;
  /// Raw points waiting in memory to be written.
  std::size_t pendingPoints = 0;
  /// Raw points lost because writes kept failing or fell behind (see kMaxPendingPoints),
  /// since open.
  std::uint64_t pointsLost = 0;
  /// The latest failed write's cause; empty once a write succeeds.
  std::string lastError;
};

/// Every sensor's and beacon's readings over months, in History.sqlite in the home: a
/// file of its own beside the sensor log, which it does not touch. Readings are kept at
/// the resolution and for the retentions of HistoryOptions, on the platform's clock.
///
/// Writes are batched: record() keeps the reading in memory and writes what came since
/// the last batch once the batch interval has passed (in one transaction, on the calling
/// thread or the history's own: see writeOnOwnThread). A crash loses at most the readings not yet written: those of the last
/// batch interval and of each device's current resolution period. flush() and the
/// destructor write them at once.
///
/// Thread-safe: record, flush and the reads may come from any threads; reads use a
/// connection of their own and do not wait for a write.
class OVT_EXPORT History {
 public:
  static constexpr std::string_view kFileName = "History.sqlite";
  /// Raw points kept in memory while writes fail or lag; past it the oldest are dropped.
  static constexpr std::size_t kMaxPendingPoints = 100000;

  /// Opens (or creates) `home`/History.sqlite. Null when it cannot, with why in `error`;
  /// a file that is not a history is refused and left as it is.
  static std::unique_ptr<History> open(const std::filesystem::path& home, const HistoryOptions& options = {},
                                       std::string* error = nullptr);
  virtual ~History() = default;

  /// The reading of a record heard present (others are ignored), at the clock's now.
  virtual void record(const OVTBeaconDataModel& record) = 0;
  /// Writes every point recorded so far, closing the current periods, then rolls up
  /// and prunes: false when the write failed (the points stay in memory for the next).
  virtual bool flush() = 0;
  virtual HistoryStats stats() = 0;

  virtual std::vector<HistoryDevice> devices() = 0;
  /// The finest tier whose points over [from, to] fit about `columns` pixel columns
  /// (a few points each) and that still covers `from`.
  virtual HistoryTier tierFor(Date from, Date to, std::size_t columns) const = 0;
  /// The points of one device's metric in `tier` over [from, to], oldest first.
  virtual std::vector<HistoryPoint> read(const std::string& key, HistoryMetric metric, HistoryTier tier, Date from,
                                         Date to) = 0;
  /// Every point of `tier`, device by device, oldest first within each, read as it goes
  /// (for exports of any size): false from `each` stops.
  virtual void forEach(HistoryTier tier,
                       const std::function<bool(const HistoryDevice&, HistoryMetric, const HistoryPoint&)>& each) = 0;

  /// The key a device is shown under (see HistoryDevice).
  static std::string deviceKey(std::string_view uuid, std::uint64_t beaconType, std::int64_t major,
                               std::int64_t minor);
};

}  // namespace ovt
