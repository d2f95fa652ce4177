// SPDX-License-Identifier: Apache-2.0
#include "orvelant/history/History.h"

#include <fmt/format.h>

#include <charconv>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <unordered_map>

#include "history/history_file.h"
#include "orvelant/platform/Platform.h"
#include "platform/log.h"

namespace ovt {
namespace {

using detail::HistoryFile;
using detail::HistoryRawPoint;

// Indexed by the numeric value of HistoryMetric, like the array from metricsOf() and
// Device::buckets. The same number goes into the file's metric column, so reordering the metrics
// would relabel points already written.
constexpr std::array<std::string_view, kHistoryMetricCount> kMetricNames{"temperature", "humidity", "battery", "rssi",
                                                                        "xAccel",      "yAccel",   "zAccel"};
constexpr std::array<std::string_view, kHistoryTierCount> kTierNames{"raw", "minute", "hour"};
// The raw tier has zero here because its period comes from options.resolution. checkOptions()
// reads the entries from index 1 on.
constexpr std::array<std::chrono::seconds, kHistoryTierCount> kTierPeriods{std::chrono::seconds(0), std::chrono::minutes(1),
                                                                          std::chrono::hours(1)};
// A plot's tier gives at most this many points per pixel column.
constexpr std::int64_t kPointsPerColumn = 4;
// Retention is applied once per minute of the clock: its deletes are few and short.
constexpr std::chrono::minutes kPruneEvery{1};

std::int64_t toMs(Date time) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(time.time_since_epoch()).count();
}

// The whole text must be a number: "21.5" gives 21.5, while "21.5C", " 21" and "+21" give nothing,
// as does an absent or empty text. from_chars ignores the locale, so the decimal separator is a
// point.
std::optional<double> decimal(const std::optional<std::string>& text) {
  double value = 0;
  if (!text || text->empty()) return std::nullopt;
  const auto [end, error] = std::from_chars(text->data(), text->data() + text->size(), value);
  if (error != std::errc{} || end != text->data() + text->size()) return std::nullopt;
  return value;
}

// The metrics a record carries: none for what it has not (an iBeacon has only RSSI).
std::array<std::optional<double>, kHistoryMetricCount> metricsOf(const OVTBeaconDataModel& record) {
  // battery() is a plain number, unlike the optional texts around it, so a missing battery has to
  // be told from the beacon type.
  const bool iBeacon = record.beaconType() == 2;
  // The order must follow HistoryMetric, since record() uses the index as the metric. RSSI is set
  // for each record, so a device that record() has just entered has at least one open bucket.
  return {decimal(record.temperature()),
          decimal(record.humidity()),
          iBeacon ? std::nullopt : std::optional<double>(static_cast<double>(record.battery())),
          static_cast<double>(record.rssi()),
          decimal(record.xAccel()),
          decimal(record.yAccel()),
          decimal(record.zAccel())};
}

// Folds records into one open bucket per device and metric, queues closed buckets in pending_ and
// writes the queue in batches through writer_. Queries use the separate reader_, so they see
// committed batches and not what still waits in memory. Where two locks are needed, writeMutex_ is
// taken before mutex_. mutex_ is released while the file is written, so other threads can go on
// recording meanwhile.
class HistoryStore final : public History {
 public:
  HistoryStore(std::filesystem::path file, const HistoryOptions& options, std::unique_ptr<HistoryFile> writer,
               std::unique_ptr<HistoryFile> reader)
      : file_(std::move(file)),
        options_(options),
        clock_(Platform::current().clock),
        writer_(std::move(writer)),
        reader_(std::move(reader)) {
    // Both intervals count from the opening, so the first batch and the first pruning come one
    // interval later unless flush() asks sooner.
    lastBatch_ = lastPrune_ = nowMs();
    // Started in the constructor body, when the members declared below writerThread_ exist too:
    // the thread uses writeMutex_ and writer_.
    if (writer_ && options_.writeOnOwnThread) writerThread_ = std::thread([this] { writeWhenDue(); });
  }

  ~HistoryStore() override {
    if (writerThread_.joinable()) {
      {
        // Set under mutex_, so the thread cannot miss it between testing its condition and going
        // to sleep.
        std::lock_guard lock(mutex_);
        stopping_ = true;
      }
      batchDue_.notify_one();
      writerThread_.join();
    }
    // The thread leaves without writing a batch that was due, so this flush, after the join,
    // writes what is still open or pending.
    flush();
  }

  void record(const OVTBeaconDataModel& record) override {
    if (!writer_ || record.status() != 1) return;
    const auto values = metricsOf(record);
    const std::int64_t now = nowMs();
    // Rounds down to the start of the period: at a resolution of 10 s, 125300 becomes 120000. As
    // the resolution divides a minute, a raw period lies within a single minute and hour.
    const std::int64_t period = now - now % resolutionMs();
    bool batchDue = false;
    {
      std::lock_guard lock(mutex_);
      auto [at, added] =
          devices_.try_emplace(deviceKey(record.uuid().value_or(""), record.beaconType(), record.major(), record.minor()));
      Device& device = at->second;
      // An unordered_map keeps its nodes in place when it rehashes, so the pointer holds until
      // closeEnded() erases the entry.
      device.key = &at->first;
      device.uniqueId = record.uniqueId().value_or("");
      device.beaconType = record.beaconType();
      for (std::size_t m = 0; m < kHistoryMetricCount; ++m) {
        if (!values[m]) continue;
        Bucket& bucket = device.buckets[m];
        // Tests for a different period, not a later one: if the clock steps back, the open bucket
        // is closed as well.
        if (bucket.open && bucket.period != period) close(device, m);
        if (!bucket.open) {
          bucket = Bucket{true, period, *values[m], *values[m], *values[m]};
        } else {
          // The value is the latest reading, not a mean: 20, 24 and 22 in one period give value
          // 22, min 20 and max 24.
          bucket.value = *values[m];
          bucket.min = std::min(bucket.min, *values[m]);
          bucket.max = std::max(bucket.max, *values[m]);
        }
      }
      batchDue = now - lastBatch_ >= options_.batchInterval.count();
      // Moved on under mutex_ and before the write, so two threads recording at once do not both
      // start this batch.
      if (batchDue) lastBatch_ = now;
      if (batchDue && writerThread_.joinable()) dueAt_ = now;
    }
    if (!batchDue) return;
    if (writerThread_.joinable()) {
      batchDue_.notify_one();
    } else {
      // Runs after mutex_ is released, because writeBatch() locks it again and std::mutex is not
      // recursive.
      writeBatch(now, false);
    }
  }

  // A read-only store has nothing to write and reports success. Otherwise true means that the
  // periods still open were written too.
  bool flush() override { return !writer_ || writeBatch(nowMs(), true); }

  HistoryStats stats() override {
    HistoryStats stats;
    {
      // Released before mutex_ is taken below, so counting rows in the file does not hold up
      // record().
      std::lock_guard lock(readMutex_);
      for (std::size_t tier = 0; tier < kHistoryTierCount; ++tier) {
        stats.tiers[tier] = reader_->tierStats(static_cast<HistoryTier>(tier));
      }
    }
    std::error_code ec;
    stats.fileBytes = std::filesystem::file_size(file_, ec);
    auto wal = file_;
    wal += "-wal";
    if (const auto walBytes = std::filesystem::file_size(wal, ec); !ec) stats.fileBytes += walBytes;
    stats.sizeCap = options_.sizeCap;
    std::lock_guard lock(mutex_);
    stats.pointsDroppedEarly = droppedEarly_;
    stats.pendingPoints = pending_.size();
    stats.pointsLost = lost_;
    stats.lastError = lastError_;
    return stats;
  }

  std::vector<HistoryDevice> devices() override {
    std::lock_guard lock(readMutex_);
    return reader_->devices();
  }

  // Picks the finest tier that fits the plot and still holds the start of the range. For 1000
  // columns the limit is 4000 points: at a resolution of 10 s, raw serves about 40000 s (11 hours)
  // and minute about 240000 s (2.8 days). Hour is the fallback without either test.
  HistoryTier tierFor(Date from, Date to, std::size_t columns) const override {
    const auto width = std::chrono::duration_cast<std::chrono::seconds>(to - from).count();
    const auto now = clock_->now();
    const std::array<std::int64_t, kHistoryTierCount> periods{options_.resolution.count(), 60, 3600};
    for (std::size_t tier = 0; tier + 1 < kHistoryTierCount; ++tier) {
      const bool fits = width / periods[tier] <= kPointsPerColumn * static_cast<std::int64_t>(columns);
      // A range that starts before the tier's retention would lack its beginning, so even a narrow
      // one moves on to a coarser tier.
      const bool covers = from >= now - options_.retention[tier];
      if (fits && covers) return static_cast<HistoryTier>(tier);
    }
    return HistoryTier::Hour;
  }

  std::vector<HistoryPoint> read(const std::string& key, HistoryMetric metric, HistoryTier tier, Date from,
                                 Date to) override {
    std::lock_guard lock(readMutex_);
    return reader_->read(key, metric, tier, toMs(from), toMs(to));
  }

  void forEach(HistoryTier tier,
               const std::function<bool(const HistoryDevice&, HistoryMetric, const HistoryPoint&)>& each) override {
    // Held for the whole walk, callbacks included: a callback must not call read(), devices(),
    // stats() or forEach() on this store, which would lock the mutex twice.
    std::lock_guard lock(readMutex_);
    reader_->forEach(tier, each);
  }

 private:
  struct Bucket {
    // Tells whether the other fields describe a current period. close() clears it and leaves the
    // rest as it was.
    bool open = false;
    std::int64_t period = 0;
    double value = 0;
    double min = 0;
    double max = 0;
  };
  struct Device {
    const std::string* key = nullptr;  // its key in devices_
    std::string uniqueId;
    std::uint64_t beaconType = 0;
    std::array<Bucket, kHistoryMetricCount> buckets;
  };

  std::int64_t nowMs() const { return toMs(clock_->now()); }
  std::int64_t resolutionMs() const { return std::chrono::milliseconds(options_.resolution).count(); }

  // The writer thread: each batch as record() finds it due, until the destructor.
  void writeWhenDue() {
    std::unique_lock lock(mutex_);
    for (;;) {
      // dueAt_ is a single slot: if several batches fall due during one long write, the last time
      // replaces the others and one batch covers them.
      batchDue_.wait(lock, [this] { return stopping_ || dueAt_; });
      if (stopping_) return;
      const std::int64_t now = *dueAt_;
      dueAt_.reset();
      // writeBatch() takes writeMutex_ and then mutex_, so calling it with mutex_ held would
      // deadlock.
      lock.unlock();
      writeBatch(now, false);
      lock.lock();
    }
  }

  // The oldest waiting point goes to make room, once a line says so. With mutex_ held.
  void dropOldest() {
    pending_.pop_front();
    // With both counters at 0, the first drop raises lost_ to 1 and logs; the next compares 1 with
    // 0 and stays quiet. Logging resumes once writeBatch() has set lostSaid_ equal to lost_.
    if (lost_++ == lostSaid_) {
      detail::logf("history %s: %d points waiting to be written, the oldest are dropped (%s)", file_.string(),
                   kMaxPendingPoints, lastError_.empty() ? "the writes fall behind" : "the writes fail");
    }
  }

  // Ends the bucket's period: its point waits for the next batch. With mutex_ held.
  void close(Device& device, std::size_t metric) {
    Bucket& bucket = device.buckets[metric];
    if (pending_.size() >= kMaxPendingPoints) dropOldest();
    // Takes the key and identifiers while the map entry exists: closeEnded() may erase the device
    // right after this.
    pending_.push_back(HistoryRawPoint{*device.key, device.uniqueId, device.beaconType,
                                       static_cast<HistoryMetric>(metric), bucket.period, bucket.value, bucket.min,
                                       bucket.max});
    bucket.open = false;
  }

  // Closes the periods that have ended (all of them with `everything`) and forgets the
  // devices left with none open, so memory holds only what is heard now. With mutex_ held.
  void closeEnded(std::int64_t now, bool everything) {
    for (auto at = devices_.begin(); at != devices_.end();) {
      bool open = false;
      for (std::size_t m = 0; m < kHistoryMetricCount; ++m) {
        Bucket& bucket = at->second.buckets[m];
        // At 10 s, the bucket of period 120000 stays open at 129999 and is closed at 130000.
        if (bucket.open && (everything || bucket.period + resolutionMs() <= now)) close(at->second, m);
        open = open || bucket.open;
      }
      // A device flushed in mid-period and heard again gets a new bucket with the same start; the
      // file then merges the two points.
      at = open ? std::next(at) : devices_.erase(at);
    }
  }

  bool writeBatch(std::int64_t now, bool everything) {
    // Held until pruning and the size check are done, so batches reach the file in the order they
    // left pending_.
    std::lock_guard write(writeMutex_);
    std::vector<HistoryRawPoint> batch;
    {
      std::lock_guard lock(mutex_);
      closeEnded(now, everything);
      batch.assign(std::make_move_iterator(pending_.begin()), std::make_move_iterator(pending_.end()));
      pending_.clear();
    }
    // Every period that began before the current one is closed: its point is in the batch.
    const std::int64_t closedBefore = everything ? now + 1 : now - now % resolutionMs();
    // closedBefore is an exclusive bound. A flush at 130000 also closes a bucket that began at
    // 130000, hence its added 1; a normal batch at 137000 with 10 s periods passes 130000.
    if (!writer_->write(batch, closedBefore, everything)) {
      const std::string why = writer_->error();
      std::lock_guard lock(mutex_);
      // Said at the first failure of a run; the next successful batch clears lastError_ and so
      // allows the line again.
      if (lastError_.empty()) detail::logf("history %s: a batch could not be written: %s", file_.string(), why);
      lastError_ = why;
      // Back in front, in order, for the next batch; the oldest go past the bound.
      pending_.insert(pending_.begin(), std::make_move_iterator(batch.begin()), std::make_move_iterator(batch.end()));
      while (pending_.size() > kMaxPendingPoints) dropOldest();
      return false;
    }
    {
      std::lock_guard lock(mutex_);
      lastError_.clear();
      if (batch.size() < kMaxPendingPoints / 2) lostSaid_ = lost_;  // drained: the next drop is said again
    }
    if (everything || now - lastPrune_ >= std::chrono::milliseconds(kPruneEvery).count()) {
      lastPrune_ = now;
      for (std::size_t tier = 0; tier < kHistoryTierCount; ++tier) {
        writer_->prune(static_cast<HistoryTier>(tier), now - std::chrono::milliseconds(options_.retention[tier]).count());
      }
    }
    if (!batch.empty()) keepUnderCap();
    return true;
  }

  // The data stays under half the cap and the write-ahead log is truncated past an
  // eighth: the rest is room for one batch (about a page per series heard).
  void keepUnderCap() {
    // With a cap of 64 MiB, the log is truncated once past 8 MiB, and points are dropped while the
    // data takes more than 32 MiB.
    writer_->truncateLog(options_.sizeCap / 8);
    std::string what;
    const std::uint64_t dropped = writer_->dropToFit(options_.sizeCap / 2, what);
    if (dropped == 0) return;
    detail::logf("history %s reached its size cap of %d bytes: %d points dropped before their retention (%s)",
                 file_.string(), options_.sizeCap, dropped, what);
    std::lock_guard lock(mutex_);
    droppedEarly_ += dropped;
  }

  const std::filesystem::path file_;
  const HistoryOptions options_;
  const std::shared_ptr<Clock> clock_;

  std::mutex mutex_;  // the devices' open periods and the points waiting
  std::unordered_map<std::string, Device> devices_;
  // Oldest at the front, which is where dropOldest() takes from.
  std::deque<HistoryRawPoint> pending_;
  std::int64_t lastBatch_ = 0;
  std::uint64_t droppedEarly_ = 0;
  std::uint64_t lost_ = 0;
  std::uint64_t lostSaid_ = 0;  // lost_ when the last successful batch was written
  std::string lastError_;
  // With writeOnOwnThread: the time of the batch record() found due, for the thread.
  std::optional<std::int64_t> dueAt_;
  bool stopping_ = false;
  std::condition_variable batchDue_;
  // Being joinable is how the other methods tell that batches have their own thread.
  std::thread writerThread_;

  std::mutex writeMutex_;  // the writer connection, and lastPrune_
  // Null in a read-only store.
  std::unique_ptr<HistoryFile> writer_;
  std::int64_t lastPrune_ = 0;

  // The connections are opened without SQLite's own locking, so reader_ must be used under this
  // mutex.
  std::mutex readMutex_;
  std::unique_ptr<HistoryFile> reader_;
};

// Returns an empty string when the options are accepted. A resolution of 10 s passes; 7 s fails
// because it leaves a remainder of 4, and 120 s because 60 % 120 is 60.
std::string checkOptions(const HistoryOptions& options) {
  if (options.resolution.count() <= 0 || 60 % options.resolution.count() != 0) {
    return "the history's resolution must divide a minute";
  }
  for (std::size_t tier = 0; tier + 1 < kHistoryTierCount; ++tier) {
    // Raw points must last at least a minute and minute points at least an hour. The hour tier has
    // no coarser one to outlast, so its retention is not checked.
    if (options.retention[tier] < kTierPeriods[tier + 1]) {
      return fmt::format("the history's {} retention must be at least a {}", kTierNames[tier], kTierNames[tier + 1]);
    }
  }
  if (options.sizeCap < (std::uint64_t{1} << 20)) return "the history's size cap must be at least 1 MiB";
  return {};
}

}  // namespace

std::string_view historyMetricName(HistoryMetric metric) { return kMetricNames[static_cast<std::size_t>(metric)]; }
std::string_view historyTierName(HistoryTier tier) { return kTierNames[static_cast<std::size_t>(tier)]; }

// iBeacons often share a UUID, so major and minor join the key: "abc 1/20" and "abc 1/21" are two
// devices. For other types the UUID alone decides, and major and minor are ignored.
std::string History::deviceKey(std::string_view uuid, std::uint64_t beaconType, std::int64_t major, std::int64_t minor) {
  if (beaconType == 2) return fmt::format("{} {}/{}", uuid, major, minor);
  return std::string(uuid);
}

std::unique_ptr<History> History::open(const std::filesystem::path& home, const HistoryOptions& options,
                                       std::string* error) {
  std::string why = checkOptions(options);
  const auto file = home / kFileName;
  std::unique_ptr<HistoryFile> writer, reader;
  // The writer goes first because it creates the file and its schema; the reader opens read-only
  // and would fail on a missing file.
  if (why.empty() && !options.readOnly) writer = HistoryFile::open(file, true, why);
  // An empty why means that all went well so far, so a refused option or a failed writer also
  // skips the reader and ends in the null return below.
  if (why.empty()) reader = HistoryFile::open(file, false, why);
  if (!reader) {
    if (error) *error = why;
    return nullptr;
  }
  return std::make_unique<HistoryStore>(file, options, std::move(writer), std::move(reader));
}

}  // namespace ovt
