// SPDX-License-Identifier: Apache-2.0
#include "history/history_file.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <limits>

namespace ovt::detail {
namespace {

// "OVTH" in the SQLite header's application_id field.
constexpr std::int64_t kApplicationId = 0x4F565448;
// Must agree with the user_version at the end of kSchema: open() refuses a file whose number
// differs.
constexpr std::int64_t kVersion = 1;
// Indexed by HistoryTier. The names are formatted into the SQL because a table name cannot be a
// bound parameter.
constexpr std::array<const char*, kHistoryTierCount> kTables{"raw", "minute", "hour"};
// Raw has no fixed period, so code that divides by an entry starts at tier 1.
constexpr std::array<std::int64_t, kHistoryTierCount> kPeriodMs{0, 60'000, 3'600'000};
// Marks "no time": a tier without a progress row in loadAggregates(), and a series without points
// in devices().
constexpr std::int64_t kNoTime = std::numeric_limits<std::int64_t>::min();
// The recent raw points move to the raw tier, and the whole aggregates are written, at
// least this often (ms): about 60 points of a series at a time, a page or two.
constexpr std::int64_t kMoveEveryMs = 600'000;

// The three tiers are keyed by series and then time, so one series' range lies together. recent is
// keyed by time first, so a batch from many series lands close together at the end; it has no
// count, as a raw point counts as one. progress holds, per tier, the exclusive end of the periods
// already aggregated.
constexpr char kSchema[] =
    "CREATE TABLE series(id INTEGER PRIMARY KEY, device TEXT NOT NULL, uniqueId TEXT NOT NULL,"
    " beaconType INTEGER NOT NULL, metric INTEGER NOT NULL, UNIQUE(device, metric));"
    "CREATE TABLE raw(series INTEGER NOT NULL, time INTEGER NOT NULL, value REAL NOT NULL, min REAL NOT NULL,"
    " max REAL NOT NULL, count INTEGER NOT NULL, PRIMARY KEY(series, time)) WITHOUT ROWID;"
    "CREATE TABLE minute(series INTEGER NOT NULL, time INTEGER NOT NULL, value REAL NOT NULL, min REAL NOT NULL,"
    " max REAL NOT NULL, count INTEGER NOT NULL, PRIMARY KEY(series, time)) WITHOUT ROWID;"
    "CREATE TABLE hour(series INTEGER NOT NULL, time INTEGER NOT NULL, value REAL NOT NULL, min REAL NOT NULL,"
    " max REAL NOT NULL, count INTEGER NOT NULL, PRIMARY KEY(series, time)) WITHOUT ROWID;"
    "CREATE TABLE recent(time INTEGER NOT NULL, series INTEGER NOT NULL, value REAL NOT NULL, min REAL NOT NULL,"
    " max REAL NOT NULL, PRIMARY KEY(time, series)) WITHOUT ROWID;"
    "CREATE TABLE progress(tier INTEGER PRIMARY KEY, through INTEGER NOT NULL);"
    "PRAGMA application_id = 1331057736; PRAGMA user_version = 1;";

Date fromMs(std::int64_t ms) { return Date(std::chrono::milliseconds(ms)); }
std::int64_t toMs(Date time) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(time.time_since_epoch()).count();
}

// The point in columns first..first+4 (time, value, min, max, count) of `row`.
HistoryPoint pointAt(const SqliteStatement& row, int first) {
  return HistoryPoint{fromMs(row.columnInt(first)), row.columnDouble(first + 1), row.columnDouble(first + 2),
                      row.columnDouble(first + 3), row.columnInt(first + 4)};
}

}  // namespace

// Returns null with error set on failure. A writer creates a missing file and its schema and loads
// the unfinished aggregates; a reader needs a file that already has them and changes nothing in
// it.
std::unique_ptr<HistoryFile> HistoryFile::open(const std::filesystem::path& file, bool writer, std::string& error) {
  std::error_code ec;
  if (writer) std::filesystem::create_directories(file.parent_path(), ec);
  // NOMUTEX turns off SQLite's locking of the connection, so the caller must keep two threads from
  // using one HistoryFile at once.
  const int flags = SQLITE_OPEN_NOMUTEX | (writer ? SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE : SQLITE_OPEN_READONLY);
  auto db = std::make_unique<SqliteConnection>(file, flags);
  if (!db->isOpen()) {
    error = fmt::format("{} cannot be opened: {}", file.string(), db->error());
    return nullptr;
  }
  // Waits up to 10 seconds for a lock held by another connection before a statement fails as busy.
  sqlite3_busy_timeout(db->handle(), 10000);
  // Reading the header first runs SQLite's recovery: a file empty after it is new.
  const auto pages = db->queryInt("PRAGMA page_count");
  const auto applicationId = db->queryInt("PRAGMA application_id");
  if (!pages || !applicationId) {
    error = fmt::format("{} is damaged or not a SQLite database: {}", file.string(), db->error());
    return nullptr;
  }
  // BEGIN IMMEDIATE takes the write lock before the schema is counted again: another process may
  // have created it since page_count was read, and then kSchema is skipped. A reader that finds an
  // empty file goes to the branch below and is refused for its application id.
  if (*pages == 0 && writer) {
    if (!db->exec("BEGIN IMMEDIATE") ||
        (db->queryInt("SELECT count(*) FROM sqlite_schema") == 0 && !db->exec(kSchema)) || !db->exec("COMMIT")) {
      error = fmt::format("{}: its schema cannot be written: {}", file.string(), db->error());
      return nullptr;
    }
  } else if (*applicationId != kApplicationId || db->queryInt("PRAGMA user_version") != kVersion) {
    error = fmt::format("{} is not a history of this version (application id {:#x}, version {}): it was left as it is",
                        file.string(), static_cast<std::uint32_t>(*applicationId),
                        db->queryInt("PRAGMA user_version").value_or(0));
    return nullptr;
  }
  if (writer) {
    // Normal: a power cut may lose the last batches, never the file. The cache holds
    // the last page of each series, which every batch writes to.
    if (!db->exec("PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL; PRAGMA cache_size=-16384")) {
      error = fmt::format("{}: its journal cannot be set up: {}", file.string(), db->error());
      return nullptr;
    }
  }
  std::unique_ptr<HistoryFile> history(new HistoryFile(file, std::move(db)));
  // The running sums serve write() alone, so a reader does not load them.
  if (writer && !history->loadAggregates()) {
    error = fmt::format("{} cannot be read: {}", file.string(), history->error());
    return nullptr;
  }
  return history;
}

// Gives the row id for a device and metric, from the cache or by inserting the series. Must run
// inside write()'s transaction: on a rollback, write() also clears the cache, since ids inserted
// there no longer exist.
std::optional<std::int64_t> HistoryFile::seriesId(const HistoryRawPoint& point) {
  std::string name = point.device;
  // The zero byte sets the device key apart from the one byte of the metric that follows it.
  name += '\0';
  name += static_cast<char>(point.metric);
  if (const auto at = seriesIds_.find(name); at != seriesIds_.end()) return at->second;
  // DO UPDATE rather than DO NOTHING, because RETURNING gives no row for an insert that was
  // skipped. It also refreshes the uniqueId, though just on a cache miss.
  SqliteStatement insert(connection_->handle(),
                         "INSERT INTO series(device, uniqueId, beaconType, metric) VALUES(?, ?, ?, ?)"
                         " ON CONFLICT(device, metric) DO UPDATE SET uniqueId = excluded.uniqueId RETURNING id");
  insert.bindText(1, point.device);
  insert.bindText(2, point.uniqueId);
  insert.bindInt(3, static_cast<std::int64_t>(point.beaconType));
  insert.bindInt(4, static_cast<std::int64_t>(point.metric));
  if (!insert || insert.step() != SQLITE_ROW) return std::nullopt;
  const std::int64_t id = insert.columnInt(0);
  // A cache of the devices heard lately, not of every device ever heard.
  if (seriesIds_.size() > 100000) seriesIds_.clear();
  seriesIds_.emplace(std::move(name), id);
  return id;
}

// Keeps the total and the count instead of a mean; emit() divides them. The callers pass the start
// of the period as time, not the time of the point.
void HistoryAggregate::add(std::int64_t time, double value, double low, double high) {
  period = time;
  total += value;
  min = std::min(min, low);
  max = std::max(max, high);
  ++count;
}

// Writes one finished aggregate as a row of its tier. The statement is prepared on first use and
// kept per tier.
bool HistoryFile::emit(HistoryTier tier, std::int64_t series, const HistoryAggregate& sum) {
  auto& add = aggregateInserts_[static_cast<std::size_t>(tier)];
  if (!add) {
    // If the period already has a row, the two are merged and the means weighted by count: 20 from
    // 3 points and 26 from 1 give (60 + 26) / 4 = 21.5. The expressions on the right read the row
    // as it was before the update, so count is still the old one there.
    add = SqliteStatement(connection_->handle(),
                          fmt::format("INSERT INTO {} VALUES(?, ?, ?, ?, ?, ?) ON CONFLICT(series, time) DO UPDATE SET"
                                      " value = (value * count + excluded.value * excluded.count) / (count + excluded.count),"
                                      " min = min(min, excluded.min), max = max(max, excluded.max),"
                                      " count = count + excluded.count",
                                      kTables[static_cast<std::size_t>(tier)]));
    if (!add) return false;
  }
  add.bindInt(1, series);
  add.bindInt(2, sum.period);
  // Values 20, 22 and 24 have total 66 and count 3, and are stored as 22. A sum gets here after at
  // least one add(), so count is not zero.
  add.bindDouble(3, sum.total / static_cast<double>(sum.count));
  add.bindDouble(4, sum.min);
  add.bindDouble(5, sum.max);
  add.bindInt(6, sum.count);
  const int rc = add.step();
  // A statement has to be reset before it can be bound and run again.
  add.reset();
  return rc == SQLITE_DONE;
}

// Does its work in one transaction: points go to recent and into the sums in memory, and from time
// to time recent rows and finished sums move to their tiers together with the progress marks.
// Returns false with the file as it was before the call, so the caller can offer the same points
// again.
bool HistoryFile::write(const std::vector<HistoryRawPoint>& points, std::int64_t closedBefore, bool everything) {
  SqliteConnection& db = *connection_;
  // With no points and no move due, there is nothing to commit, so an idle store does not open a
  // transaction.
  if (points.empty() && !everything && closedBefore - closedBefore % kMoveEveryMs <= aggregatedThrough_[1]) return true;
  if (!db.exec("BEGIN IMMEDIATE")) return false;
  auto& sums = sums_;
  // A copy, published after the commit, so a failed batch leaves aggregatedThrough_ alone. The
  // sums are changed in place instead, which is why fail() has to rebuild them.
  auto through = aggregatedThrough_;
  auto fail = [&] {
    db.exec("ROLLBACK");
    seriesIds_.clear();  // ids inserted in the rolled-back transaction are gone
    // The sums as the file has them again (failures are rare: no copy on each batch).
    loadAggregates();
    return false;
  };
  if (!rawInsert_) {
    // The same period can arrive twice, for example when a flush closed it halfway. The later
    // value wins and the range widens: 21 in 20..22 followed by 23 in 21..24 becomes 23 in 20..24.
    rawInsert_ = SqliteStatement(db.handle(),
                                 "INSERT INTO recent VALUES(?, ?, ?, ?, ?) ON CONFLICT(time, series) DO UPDATE SET"
                                 " value = excluded.value, min = min(min, excluded.min), max = max(max, excluded.max)");
    if (!rawInsert_) return fail();
  }
  for (const HistoryRawPoint& point : points) {
    const auto series = seriesId(point);
    if (!series) return fail();
    rawInsert_.bindInt(1, point.time);
    rawInsert_.bindInt(2, *series);
    rawInsert_.bindDouble(3, point.value);
    rawInsert_.bindDouble(4, point.min);
    rawInsert_.bindDouble(5, point.max);
    const int rc = rawInsert_.step();
    rawInsert_.reset();
    if (rc != SQLITE_DONE) return fail();
    // Minute and hour are both fed from the raw point, so an hour's mean weighs its raw points
    // equally and not its minutes. A point at 3725000 goes to minute 3720000 and hour 3600000.
    for (std::size_t tier = 1; tier < kHistoryTierCount; ++tier) {
      const std::int64_t period = point.time - point.time % kPeriodMs[tier];
      sums[tier][{*series, period}].add(period, point.value, point.min, point.max);
    }
  }
  // Every raw point before closedBefore is written: now and then (and at a flush) the
  // recent ones move to the raw tier, in series order, and the aggregates of the periods
  // whole by then are written. The rest stay in memory; a later open rebuilds them.
  const std::int64_t cut = everything ? closedBefore : closedBefore - closedBefore % kMoveEveryMs;
  // through[1] is the minute tier's mark. With closedBefore at 1250000 the cut is 1200000, so this
  // holds once; later batches get the same cut until closedBefore reaches 1800000. A flush moves
  // up to closedBefore itself.
  if (cut > through[1] || everything) {
    SqliteStatement move(db.handle(),
                         "INSERT INTO raw SELECT series, time, value, min, max, 1 FROM recent WHERE time < ?"
                         " ORDER BY series, time ON CONFLICT(series, time) DO UPDATE SET value = excluded.value,"
                         " min = min(min, excluded.min), max = max(max, excluded.max)");
    // Uses the same bound as the move. Both run in this transaction, so a point is neither lost
    // nor left in both tables if one of them fails.
    SqliteStatement forget(db.handle(), "DELETE FROM recent WHERE time < ?");
    if (!move || !forget) return fail();
    move.bindInt(1, cut);
    forget.bindInt(1, cut);
    if (move.step() != SQLITE_DONE || forget.step() != SQLITE_DONE) return fail();
    for (std::size_t tier = 1; tier < kHistoryTierCount; ++tier) {
      // The cut rounded down to whole periods. At 4200000 the minute tier is whole up to 4200000,
      // but the hour tier up to 3600000.
      const std::int64_t whole = cut - cut % kPeriodMs[tier];
      for (auto at = sums[tier].begin(); at != sums[tier].end();) {
        // Keeps a period that ends after the whole part. With whole at 3600000, hour 0 ends
        // exactly there and is written, while hour 3600000 stays in memory.
        if (at->second.period + kPeriodMs[tier] > whole) {
          ++at;
          continue;
        }
        if (!emit(static_cast<HistoryTier>(tier), at->first.first, at->second)) return fail();
        at = sums[tier].erase(at);
      }
      // The maximum keeps the mark from going back when the clock does; otherwise a later open
      // would add points to periods already written.
      through[tier] = std::max(through[tier], whole);
      // Stored in the same transaction as the aggregates, so that after a restart loadAggregates()
      // resumes exactly where the written rows end.
      SqliteStatement progress(db.handle(), "INSERT OR REPLACE INTO progress VALUES(?, ?)");
      progress.bindInt(1, static_cast<std::int64_t>(tier));
      progress.bindInt(2, through[tier]);
      if (!progress || progress.step() != SQLITE_DONE) return fail();
    }
  }
  if (!db.exec("COMMIT")) return fail();
  // From here on, memory and file agree on what has been aggregated.
  aggregatedThrough_ = through;
  return true;
}

// Runs when a writer opens and again after a failed write. Needs connection_ to be outside the
// failed transaction, so that it reads the committed rows.
bool HistoryFile::loadAggregates() {
  // The aggregates of the periods that were still open when the last process ended:
  // from its raw points after what it wrote of them.
  for (std::size_t tier = 1; tier < kHistoryTierCount; ++tier) {
    // After a failed write the sums already contain points of the undone batch; without this, the
    // retry would count them twice.
    sums_[tier].clear();
    SqliteStatement progress(connection_->handle(), "SELECT through FROM progress WHERE tier = ?");
    progress.bindInt(1, static_cast<std::int64_t>(tier));
    if (!progress) return false;
    // Without a progress row nothing has been aggregated yet, and kNoTime makes the query below
    // take all raw points.
    aggregatedThrough_[tier] = progress.step() == SQLITE_ROW ? progress.columnInt(0) : kNoTime;
    // Reads both tables, since points newer than the last move are still in recent. The bound is
    // inclusive because the mark is the start of the first period not yet written.
    SqliteStatement rows(connection_->handle(),
                         "SELECT series, time, value, min, max FROM raw WHERE series IN (SELECT id FROM series)"
                         " AND time >= ?1 UNION ALL SELECT series, time, value, min, max FROM recent WHERE time >= ?1");
    if (!rows) return false;
    rows.bindInt(1, aggregatedThrough_[tier]);
    while (rows.step() == SQLITE_ROW) {
      const std::int64_t time = rows.columnInt(1);
      // The same rounding as in write(), so new points join the rebuilt sums under the same keys.
      const std::int64_t period = time - time % kPeriodMs[tier];
      sums_[tier][{rows.columnInt(0), period}].add(period, rows.columnDouble(2), rows.columnDouble(3),
                                                   rows.columnDouble(4));
    }
  }
  return true;
}

// Does nothing while the log is within the limit. Past it, the checkpoint copies the log into the
// database file and cuts the log to zero length.
bool HistoryFile::truncateLog(std::uint64_t limit) {
  std::error_code ec;
  auto wal = file_;
  wal += "-wal";
  // A missing log makes file_size() set ec, which counts as nothing to truncate. ec is tested
  // after the call because || evaluates from left to right.
  if (std::filesystem::file_size(wal, ec) <= limit || ec) return true;
  return connection_->exec("PRAGMA wal_checkpoint(TRUNCATE)");
}

// Deletes the tier's points strictly older than before and leaves their number in removedRows_ for
// dropToFit(). For the raw tier this covers recent as well. Sums still in memory are not touched.
bool HistoryFile::prune(HistoryTier tier, std::int64_t before) {
  // The key starts with the series, so naming the series lets SQLite seek to the old end of each
  // one instead of scanning the table for old times.
  SqliteStatement remove(connection_->handle(),
                         fmt::format("DELETE FROM {} WHERE series IN (SELECT id FROM series) AND time < ?",
                                     kTables[static_cast<std::size_t>(tier)]));
  if (!remove) return false;
  removedRows_ = 0;
  remove.bindInt(1, before);
  if (remove.step() != SQLITE_DONE) return false;
  removedRows_ = sqlite3_changes(connection_->handle());
  if (tier != HistoryTier::Raw) return true;
  // Saved before the next DELETE, since sqlite3_changes() reports the latest statement alone.
  const int removed = sqlite3_changes(connection_->handle());
  SqliteStatement recent(connection_->handle(), "DELETE FROM recent WHERE time < ?");
  recent.bindInt(1, before);
  const bool done = recent && recent.step() == SQLITE_DONE;
  removedRows_ = removed + sqlite3_changes(connection_->handle());
  return done;
}

std::optional<std::int64_t> HistoryFile::oldest(HistoryTier tier) {
  // Series by series, each the first key of its range: no scan of the tier.
  SqliteStatement first(connection_->handle(),
                        fmt::format("SELECT min((SELECT min(time) FROM {} WHERE series = s.id)) FROM series s",
                                    kTables[static_cast<std::size_t>(tier)]));
  std::optional<std::int64_t> oldest;
  if (first && first.step() == SQLITE_ROW && !first.isNull(0)) oldest = first.columnInt(0);
  if (tier == HistoryTier::Raw) {
    if (const auto recent = timeOrNone("SELECT min(time) FROM recent")) {
      // With no row in the tier table, value_or() makes the recent time stand for both sides.
      oldest = std::min(oldest.value_or(*recent), *recent);
    }
  }
  return oldest;
}

// For min() or max() queries: over an empty table these still return one row, holding NULL, so a
// row alone does not mean there is a time.
std::optional<std::int64_t> HistoryFile::timeOrNone(const char* sql) {
  SqliteStatement query(connection_->handle(), sql);
  if (!query || query.step() != SQLITE_ROW || query.isNull(0)) return std::nullopt;
  return query.columnInt(0);
}

// Counts the pages in use. Deleting rows puts pages on the free list without shrinking the file,
// so the file's size would not show dropToFit() any progress. For example, 10000 pages with 2000
// free at 4096 bytes give 32768000.
std::uint64_t HistoryFile::dataBytes() {
  const auto pages = connection_->queryInt("PRAGMA page_count").value_or(0);
  const auto free = connection_->queryInt("PRAGMA freelist_count").value_or(0);
  return static_cast<std::uint64_t>(pages - free) *
         static_cast<std::uint64_t>(connection_->queryInt("PRAGMA page_size").value_or(4096));
}

// Takes the oldest points of the raw tier first, then of minute, then of hour, measuring again
// after each cut. It ends when the data fits, a deletion fails or the tiers run out, so the data
// can still be above highWater on return. what describes the last cut made.
std::uint64_t HistoryFile::dropToFit(std::uint64_t highWater, std::string& what) {
  std::uint64_t dropped = 0;
  for (std::size_t tier = 0; tier < kHistoryTierCount && dataBytes() > highWater;) {
    const auto from = oldest(static_cast<HistoryTier>(tier));
    const auto to = tierStats(static_cast<HistoryTier>(tier)).newest;
    // An empty tier has nothing to give, so the next coarser one is tried.
    if (!from || !to) {
      ++tier;
      continue;
    }
    // An eighth of the tier's span at a time, at least one period of it: freed pages are
    // reused by the next batches, so the file stops growing.
    const std::int64_t toMs = std::chrono::duration_cast<std::chrono::milliseconds>(to->time_since_epoch()).count();
    // A raw span from 0 to 80000 is cut at 10000. For a minute span of 120000 an eighth is 15000,
    // so the cut is one period, 60000, after the oldest. The final 1 serves raw, whose period is
    // 0: with a single time left, the cut must lie past it, as prune() deletes what is strictly
    // older.
    const std::int64_t cut = *from + std::max<std::int64_t>((toMs - *from) / 8, std::max<std::int64_t>(kPeriodMs[tier], 1));
    if (!prune(static_cast<HistoryTier>(tier), cut)) break;
    dropped += static_cast<std::uint64_t>(removedRows_);
    if (removedRows_ == 0) ++tier;  // what is left of the tier is not where the bytes are
    what = fmt::format("{} points older than {} ms since the epoch", kTables[tier], cut);
  }
  return dropped;
}

HistoryStats::Tier HistoryFile::tierStats(HistoryTier tier) {
  HistoryStats::Tier stats;
  const char* table = kTables[static_cast<std::size_t>(tier)];
  const bool raw = tier == HistoryTier::Raw;
  // Raw points are split between raw and recent, so the count, the oldest and the newest each take
  // both tables into account.
  stats.rows = connection_->queryInt(fmt::format("SELECT count(*) FROM {}", table)).value_or(0) +
               (raw ? connection_->queryInt("SELECT count(*) FROM recent").value_or(0) : 0);
  if (const auto first = oldest(tier)) stats.oldest = fromMs(*first);
  SqliteStatement last(connection_->handle(),
                       fmt::format("SELECT max((SELECT max(time) FROM {} WHERE series = s.id)) FROM series s", table));
  if (last && last.step() == SQLITE_ROW && !last.isNull(0)) stats.newest = fromMs(last.columnInt(0));
  if (raw) {
    if (const auto recent = timeOrNone("SELECT max(time) FROM recent")) {
      // If the raw table is empty, the recent time is compared with itself.
      stats.newest = fromMs(std::max(*recent, stats.newest ? toMs(*stats.newest) : *recent));
    }
  }
  return stats;
}

std::vector<HistoryDevice> HistoryFile::devices() {
  // Each series' first and last point of any tier, by index lookups; devices in the
  // order of their first point.
  std::string first = "min(", last = "max(";
  // Builds one min() and one max() over the three tiers. With several arguments these are SQLite's
  // scalar functions, which return NULL if one argument is NULL, so a tier without points is given
  // the largest or smallest integer, which cannot win over a real time.
  for (std::size_t tier = 0; tier < kHistoryTierCount; ++tier) {
    const char* separator = tier == 0 ? "" : ", ";
    first += fmt::format("{}coalesce((SELECT min(time) FROM {} WHERE series = s.id), 9223372036854775807)", separator,
                         kTables[tier]);
    last += fmt::format("{}coalesce((SELECT max(time) FROM {} WHERE series = s.id), {})", separator, kTables[tier],
                        kNoTime);
  }
  // The inner query has a row per series and the outer one groups a device's metrics together. A
  // series whose last time is still kNoTime has no point in a tier and is left out.
  SqliteStatement rows(connection_->handle(),
                       fmt::format("SELECT device, max(uniqueId), max(beaconType), min(f), max(l) FROM"
                                   " (SELECT s.device, s.uniqueId, s.beaconType, {}) AS f, {}) AS l FROM series s)"
                                   " WHERE l > {} GROUP BY device ORDER BY min(f), device",
                                   first, last, kNoTime));
  std::vector<HistoryDevice> devices;
  while (rows && rows.step() == SQLITE_ROW) {
    devices.push_back(HistoryDevice{std::string(rows.columnText(0)), std::string(rows.columnText(1)),
                                    static_cast<std::uint64_t>(rows.columnInt(2)), fromMs(rows.columnInt(3)),
                                    fromMs(rows.columnInt(4))});
  }
  // The recent points, in one pass over them (they are in time order, not by series).
  SqliteStatement recent(connection_->handle(),
                         "SELECT s.device, s.uniqueId, s.beaconType, min(r.time), max(r.time) FROM recent r"
                         " JOIN series s ON s.id = r.series GROUP BY s.device");
  while (recent && recent.step() == SQLITE_ROW) {
    const std::string_view key = recent.columnText(0);
    auto at = std::find_if(devices.begin(), devices.end(), [&](const HistoryDevice& d) { return d.key == key; });
    // A device known from recent alone is appended behind those found in the tiers.
    if (at == devices.end()) {
      devices.push_back(HistoryDevice{std::string(key), std::string(recent.columnText(1)),
                                      static_cast<std::uint64_t>(recent.columnInt(2)), fromMs(recent.columnInt(3)),
                                      fromMs(recent.columnInt(4))});
      continue;
    }
    // Widens the span in both directions, since recent can also hold a point older than those in
    // the tiers.
    at->first = std::min(at->first, fromMs(recent.columnInt(3)));
    at->last = std::max(at->last, fromMs(recent.columnInt(4)));
  }
  return devices;
}

// Both ends of the range are included. An unknown device or metric makes the subquery NULL, which
// matches no row, so the result is empty.
std::vector<HistoryPoint> HistoryFile::read(const std::string& key, HistoryMetric metric, HistoryTier tier,
                                            std::int64_t from, std::int64_t to) {
  const std::string select = fmt::format(
      "SELECT time, value, min, max, count FROM {} WHERE series = (SELECT id FROM series WHERE device = ?1 AND"
      " metric = ?2) AND time BETWEEN ?3 AND ?4",
      kTables[static_cast<std::size_t>(tier)]);
  // Raw points come from two tables, so they are joined and the result as a whole is sorted by
  // time. Both halves use the same numbered parameters, so one set of binds serves them.
  SqliteStatement rows(connection_->handle(),
                       tier != HistoryTier::Raw
                           ? select
                           : select + " UNION ALL SELECT time, value, min, max, 1 FROM recent WHERE series ="
                                      " (SELECT id FROM series WHERE device = ?1 AND metric = ?2) AND time BETWEEN ?3"
                                      " AND ?4 ORDER BY time");
  std::vector<HistoryPoint> points;
  if (!rows) return points;
  rows.bindText(1, key);
  rows.bindInt(2, static_cast<std::int64_t>(metric));
  rows.bindInt(3, from);
  rows.bindInt(4, to);
  while (rows.step() == SQLITE_ROW) points.push_back(pointAt(rows, 0));
  return points;
}

// Calls each for the tier's points until it returns false. Order is by series and then time, so
// the metrics of one device can be apart from each other and times start over with each series.
void HistoryFile::forEach(HistoryTier tier,
                          const std::function<bool(const HistoryDevice&, HistoryMetric, const HistoryPoint&)>& each) {
  // In key order of both tables: SQLite streams it without sorting.
  SqliteStatement rows(connection_->handle(),
                       fmt::format("SELECT s.device, s.uniqueId, s.beaconType, s.metric, t.time, t.value, t.min, t.max,"
                                   " t.count FROM series s JOIN {} t ON t.series = s.id ORDER BY s.id, t.time",
                                   kTables[static_cast<std::size_t>(tier)]));
  auto stream = [&](SqliteStatement& rows) {
    HistoryDevice device;
    while (rows && rows.step() == SQLITE_ROW) {
      // The device is filled again when the key changes, not for each row. The callback gets a
      // reference to this one object, so it must copy what it wants to keep.
      if (device.key != rows.columnText(0)) {
        device.key = rows.columnText(0);
        device.uniqueId = rows.columnText(1);
        device.beaconType = static_cast<std::uint64_t>(rows.columnInt(2));
      }
      if (!each(device, static_cast<HistoryMetric>(rows.columnInt(3)), pointAt(rows, 4))) return false;
    }
    return true;
  };
  // A false from the callback stops the walk here too, before the recent points.
  if (!stream(rows) || tier != HistoryTier::Raw) return;
  // Then the recent raw points, in time order: they have not moved to the raw table yet.
  SqliteStatement recent(connection_->handle(),
                         "SELECT s.device, s.uniqueId, s.beaconType, s.metric, r.time, r.value, r.min, r.max, 1"
                         " FROM recent r JOIN series s ON s.id = r.series ORDER BY r.time, r.series");
  // The result is not needed, as nothing follows this pass.
  stream(recent);
}

}  // namespace ovt::detail
