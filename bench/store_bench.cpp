// SPDX-License-Identifier: Apache-2.0
// The store's figures, each against a baseline measured in the same run:
//
//   store_bench log  [rowsFull rowsNormal]  loggingForSensor rows/s under synchronous FULL
//                                           and NORMAL vs a bare prepared SQLite insert
//                                           plus commit of the same 18 columns
//   store_bench read [rows [ovt [rounds]]]  reading the log back as records (at once and
//                                           in batches) and as JSON (one text and streamed
//                                           in chunks), and counting it: time and peak
//                                           memory, vs a bare SQLite scan of all columns
//                                           and `sqlite3 -json` on the same file; with the
//                                           path of an ovt binary, also the whole process
//                                           `ovt log export` against `sqlite3 -json`;
//                                           three rounds unless told
//   store_bench prune [rows [rounds]]      the retention: 70% of a log of `rows` (default
//                                           200,000) deleted by deleteBeaconLogBefore in
//                                           batches, each batch's time (the writer lock is
//                                           held for it) and the whole, and the file's size
//                                           before and after, vs one bare DELETE of the
//                                           same rows on a copy (the lock held throughout)
//
// Without arguments log and read run with their default sizes. Every measurement runs in a
// process of its own, so that its peak memory is its own and each store stack is new.
#include <fcntl.h>
#include <spawn.h>
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "orvelant/OVTCoreDataManager.h"
#include "orvelant/OVTDataManager.h"
#include "orvelant/SensorLog.h"
#include "orvelant/platform/Platform.h"
#include "store/managed_object_context.h"
#include "store/sensor_log_fields.h"

// Compares the library's log store with bare SQLite on the same generated rows, covering writing,
// reading back and pruning. reading(i) yields the same values for a given i on both sides, and
// kColumns fixes their column order. Store work is passed as a closure to inChild, which forks,
// runs it and brings its figures back as numbers for the parent to sort and print. fillStore has
// to finish before the read and prune measurements, since they open or copy the file it leaves.
// environ is declared for wholeProcess, so that a spawned program gets this process's environment.
extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
using ovt::BeaconRecord;

// The steady clock never goes backwards, so an adjustment of the system time during a run cannot
// distort a figure.
double secondsSince(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// Peak resident memory of this process so far, in MiB.
double peakMiB() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  // Linux gives ru_maxrss in KiB, hence the division. It is a high-water mark that never falls, so
  // a difference of two calls shows growth beyond the earlier peak, and 0 where the work stayed
  // beneath it.
  return static_cast<double>(usage.ru_maxrss) / 1024.0;
}

// Runs `work` in a child process; it writes its figures to the pipe as text lines.
std::vector<double> inChild(const std::function<std::vector<double>()>& work) {
  // The pipe must exist before the fork, so that both processes hold its ends. The child writes to
  // fds[1] and the parent reads from fds[0].
  int fds[2];
  if (pipe(fds) != 0) std::abort();
  const pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    std::string text;
    // One figure per line, with the six decimals of std::to_string: 0.25 travels as "0.250000",
    // and a time is passed on to the microsecond.
    for (double v : work()) text += std::to_string(v) + "\n";
    if (write(fds[1], text.data(), text.size()) < 0) _exit(2);
    // _exit skips exit handlers, static destructors and the flushing of stdio. With a plain exit,
    // table text still buffered in the parent at the fork would be printed a second time by the
    // child.
    _exit(0);
  }
  // The parent must give up its own copy of the write end. Otherwise read would never report end
  // of file after the child has gone, and the loop below would wait forever.
  close(fds[1]);
  std::string text;
  char buffer[256];
  // Reading to the end comes before waitpid, so a child whose output exceeded the pipe's buffer
  // could still finish writing instead of blocking while the parent waits for it.
  for (ssize_t n; (n = read(fds[0], buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<std::size_t>(n));
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  std::vector<double> values;
  std::size_t at = 0;
  // Each figure ends in a newline. For "0.250000\n40.000000\n" the first pass finds the newline at
  // 8 and moves to 9, the second finds 18 and moves to 19, which is the size, so the loop ends
  // with 0.25 and 40.
  while (at < text.size()) {
    const auto end = text.find('\n', at);
    values.push_back(std::stod(text.substr(at, end - at)));
    at = end + 1;
  }
  return values;
}

// Callers run this inside the child, before they ask for the data manager or the context there.
// The installation ends with that child, so one measurement's durability and directory do not
// carry over to the next.
void usePlatform(const std::filesystem::path& documents, ovt::StoreDurability durability) {
  ovt::Platform platform;
  platform.documentsDirectory = documents;
  platform.log = std::make_shared<ovt::NullLogSink>();
  platform.storeDurability = durability;
  ovt::Platform::install(platform);
}

// A reading as the scanner logs it; rows of one second come in tens.
BeaconRecord reading(std::int64_t i) {
  // Six pairs of hex digits and five dashes make 17 characters, plus the terminating null.
  char id[18];
  // The low 16 bits of i become the last two pairs: i = 300 is 0x012C and ends in "01-2C". The ids
  // therefore repeat after 65,536 rows.
  std::snprintf(id, sizeof id, "0A-1B-2C-3D-%02X-%02X", static_cast<int>((i >> 8) & 0xFF), static_cast<int>(i & 0xFF));
  // The dictionary has no major or minor. The signal strength runs from -60 down to -89 and starts
  // again every 30 rows. The date grows by 100 ms per row, and pruneBenchmark computes its cutoff
  // from that spacing and from the same starting second.
  return ovt::OVTBeaconDataModel::initWithDictionary(ovt::SensorDictionary{
      {"beaconType", std::int64_t{1}},
      {"beaconId", std::string(id)},
      {"uuid", std::string("6E400001-B5A3-F393-E0A9-E50E24DCCA9E")},
      {"rssi", -60 - i % 30},
      {"txPower", std::int64_t{195}},
      {"status", std::int64_t{1}},
      {"statusUpdatedDate", ovt::Date(std::chrono::seconds(1458000000)) + std::chrono::milliseconds(100 * i)},
      {"emergency", std::int64_t{0}},
      {"battery", std::int64_t{90}},
      {"temperature", std::string("23.45")},
      {"humidity", std::string("45.20")},
      {"uniqueId", std::string(id)},
      {"tbd", std::string("0A0B0C")},
      {"xAccel", std::string("-12")},
      {"yAccel", std::string("3")},
      {"zAccel", std::string("1021")}});
}

// The order here is the order of the bind indices 1 to 18 in bareInsertRate, and the count matches
// its 18 placeholders and the upper bound of the column loop in bareScan. A column added or moved
// here must be changed there too.
constexpr const char* kColumns =
    "beaconType, beaconId, uuid, major, minor, rssi, txPower, status, statusUpdatedDate, emergency, battery, "
    "temperature, humidity, uniqueId, tbd, xAccel, yAccel, zAccel";

// The baseline: one prepared insert of the same 18 values and a commit per row.
double bareInsertRate(const std::filesystem::path& file, bool full, int rows) {
  sqlite3* db = nullptr;
  sqlite3_open(file.c_str(), &db);
  // In WAL mode FULL syncs the journal at each commit, while NORMAL leaves syncing to the
  // checkpoints. With one commit per row this setting weighs heavily on the rate.
  sqlite3_exec(db, full ? "PRAGMA journal_mode=WAL; PRAGMA synchronous=FULL" : "PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL",
               nullptr, nullptr, nullptr);
  sqlite3_exec(db,
               "CREATE TABLE SensorLog(objectId INTEGER PRIMARY KEY, beaconType INTEGER, beaconId TEXT, uuid TEXT, "
               "major INTEGER, minor INTEGER, rssi INTEGER, txPower INTEGER, status INTEGER, statusUpdatedDate INTEGER, "
               "emergency INTEGER, battery INTEGER, temperature TEXT, humidity TEXT, uniqueId TEXT, tbd TEXT, "
               "xAccel TEXT, yAccel TEXT, zAccel TEXT)",
               nullptr, nullptr, nullptr);
  // The three statements are prepared once and reset after each step, so no SQL is compiled inside
  // the timed loop.
  sqlite3_stmt *begin, *insert, *commit;
  sqlite3_prepare_v2(db, "BEGIN IMMEDIATE", -1, &begin, nullptr);
  sqlite3_prepare_v2(db, (std::string("INSERT INTO SensorLog(") + kColumns + ") VALUES(?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?)").c_str(),
                     -1, &insert, nullptr);
  sqlite3_prepare_v2(db, "COMMIT", -1, &commit, nullptr);
  std::vector<BeaconRecord> records;
  // The records are built before the clock starts, so that making them is not counted as insert
  // time. libraryLoggingRate does the same.
  for (int i = 0; i < rows; ++i) records.push_back(reading(i));
  auto text = [&](int column, const std::optional<std::string>& t) {
    if (t) {
      // SQLITE_STATIC tells SQLite to keep the pointer instead of copying the text, so the text
      // must stay alive and unchanged until the insert has been stepped.
      sqlite3_bind_text(insert, column, t->data(), static_cast<int>(t->size()), SQLITE_STATIC);
    } else {
      // Bindings survive sqlite3_reset. Without an explicit NULL, an absent text would be stored
      // with the value of the row before.
      sqlite3_bind_null(insert, column);
    }
  };
  const auto start = Clock::now();
  for (const auto& r : records) {
    // BEGIN IMMEDIATE takes the write lock at once rather than at the first write.
    sqlite3_step(begin);
    sqlite3_reset(begin);
    sqlite3_bind_int64(insert, 1, static_cast<std::int64_t>(r->beaconType()));
    text(2, r->beaconId());
    text(3, r->uuid());
    sqlite3_bind_int64(insert, 4, r->major());
    sqlite3_bind_int64(insert, 5, r->minor());
    sqlite3_bind_int64(insert, 6, r->rssi());
    sqlite3_bind_int64(insert, 7, r->txPower());
    sqlite3_bind_int64(insert, 8, r->status());
    // The date is dereferenced without a check, which relies on reading() setting it for each
    // record.
    sqlite3_bind_int64(insert, 9, r->statusUpdatedDate()->time_since_epoch().count());
    sqlite3_bind_int64(insert, 10, r->emergency());
    sqlite3_bind_int64(insert, 11, r->battery());
    text(12, r->temperature());
    text(13, r->humidity());
    text(14, r->uniqueId());
    text(15, r->tbd());
    text(16, r->xAccel());
    text(17, r->yAccel());
    text(18, r->zAccel());
    sqlite3_step(insert);
    sqlite3_reset(insert);
    sqlite3_step(commit);
    sqlite3_reset(commit);
  }
  const double rate = rows / secondsSince(start);
  sqlite3_finalize(begin);
  sqlite3_finalize(insert);
  sqlite3_finalize(commit);
  sqlite3_close(db);
  return rate;
}

double libraryLoggingRate(const std::filesystem::path& documents, ovt::StoreDurability durability, int rows) {
  usePlatform(documents, durability);
  auto manager = ovt::OVTDataManager::shareInstance();
  // This call adds one row beyond `rows`. It lies before the clock and is not counted in the rate.
  manager->loggingForSensor(*reading(0));  // opens the store
  std::vector<BeaconRecord> records;
  for (int i = 0; i < rows; ++i) records.push_back(reading(i));
  const auto start = Clock::now();
  for (const auto& r : records) manager->loggingForSensor(*r);
  return rows / secondsSince(start);
}

void logBenchmark(const std::filesystem::path& dir, int rowsFull, int rowsNormal) {
  std::printf("loggingForSensor, one row and one commit per call, WAL journal\n");
  std::printf("%-8s %8s %14s %14s %8s\n", "mode", "rows", "library rows/s", "bare rows/s", "ratio");
  for (const bool full : {true, false}) {
    const int rows = full ? rowsFull : rowsNormal;
    // Alternated, three rounds each; the median of each side.
    std::vector<double> library, bare;
    for (int round = 0; round < 3; ++round) {
      // A directory for each mode and round, such as log-1-0 for the first FULL round, so that
      // each round starts on an empty database. Both sides write in the same directory and hence
      // to the same kind of storage.
      const auto where = dir / ("log-" + std::to_string(full) + "-" + std::to_string(round));
      std::filesystem::create_directories(where);
      bare.push_back(inChild([&] { return std::vector<double>{bareInsertRate(where / "bare.sqlite", full, rows)}; })[0]);
      library.push_back(inChild([&] {
        return std::vector<double>{libraryLoggingRate(where, full ? ovt::StoreDurability::Full : ovt::StoreDurability::Normal, rows)};
      })[0]);
    }
    std::sort(library.begin(), library.end());
    std::sort(bare.begin(), bare.end());
    // Index 1 is the median of the three sorted rates: 800, 1000 and 900 give 900. The ratio
    // divides the two medians, and above 1 means that the library was faster.
    std::printf("%-8s %8d %14.0f %14.0f %8.2f\n", full ? "FULL" : "NORMAL", rows, library[1], bare[1], library[1] / bare[1]);
  }
}

// Writes `rows` readings into the store in `documents`, ten thousand per transaction.
void fillStore(const std::filesystem::path& documents, int rows) {
  // The child opens the store, so the parent never holds it. inChild returns after the child has
  // ended, which means the rows are written by the time fillStore returns. The empty result is
  // there to satisfy inChild's signature.
  inChild([&] {
    usePlatform(documents, ovt::StoreDurability::Normal);
    auto context = ovt::OVTCoreDataManager::sharedManagedObjectContext();
    for (int i = 0; i < rows;) {
      auto use = context->exclusiveUse();
      // The inner loop advances i, which is why the outer one has no step of its own. With 25,000
      // rows the batches end at 10,000, 20,000 and 25,000.
      for (int end = std::min(rows, i + 10000); i < end; ++i) {
        auto log = std::static_pointer_cast<ovt::SensorLog>(context->insertNewObject(context->model().sensorLog()));
        ovt::detail::setSensorLogFields(*log, *reading(i));
      }
      context->save();
    }
    return std::vector<double>{};
  });
}

// The baseline scan: every column of every row read through the SQLite API.
std::vector<double> bareScan(const std::filesystem::path& file) {
  const double before = peakMiB();
  // The clock starts before the open, so opening the file and preparing the query are part of the
  // scan's time.
  const auto start = Clock::now();
  sqlite3* db = nullptr;
  sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
  sqlite3_stmt* select;
  sqlite3_prepare_v2(db, (std::string("SELECT objectId, ") + kColumns + " FROM SensorLog ORDER BY objectId").c_str(), -1,
                     &select, nullptr);
  std::int64_t checksum = 0;
  while (sqlite3_step(select) == SQLITE_ROW) {
    // Column 0 is objectId and 1 to 18 are those of kColumns. A text adds its length and first
    // byte to the sum, anything else its integer value, with NULL counting as 0.
    for (int c = 0; c <= 18; ++c) {
      if (sqlite3_column_type(select, c) == SQLITE_TEXT) {
        checksum += sqlite3_column_bytes(select, c) + *sqlite3_column_text(select, c);
      } else {
        checksum += sqlite3_column_int64(select, c);
      }
    }
  }
  sqlite3_finalize(select);
  sqlite3_close(db);
  const double seconds = secondsSince(start);
  benchmark::DoNotOptimize(checksum);  // so that the reads are not optimised away
  return {seconds, peakMiB() - before};
}

// Runs `argv` with its output to /dev/null: wall time and its peak memory.
std::vector<double> wholeProcess(std::vector<std::string> argv) {
  // The pointers refer to the strings of the by-value parameter, which live until this function
  // returns. The list must end in a null pointer, as for exec.
  std::vector<char*> pointers;
  for (auto& arg : argv) pointers.push_back(arg.data());
  pointers.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  const auto start = Clock::now();
  pid_t pid = 0;
  // posix_spawnp looks a name without a slash up in PATH, which is how "sqlite3" is found. Two
  // figures of -1 stand for a program that could not be started.
  if (posix_spawnp(&pid, pointers[0], &actions, nullptr, pointers.data(), environ) != 0) return {-1, -1};
  int status = 0;
  rusage usage{};
  // wait4 returns the usage of this one child. RUSAGE_CHILDREN would instead give the largest peak
  // among all children waited for so far.
  wait4(pid, &status, 0, &usage);
  posix_spawn_file_actions_destroy(&actions);
  // This is the peak of the entire process, whereas bareScan and the library measurements report
  // growth over a starting point.
  return {secondsSince(start), static_cast<double>(usage.ru_maxrss) / 1024.0};
}

// `sqlite3 -json` on the same rows.
std::vector<double> sqliteJson(const std::filesystem::path& file) {
  return wholeProcess({"sqlite3", "-json", file.string(), std::string("SELECT ") + kColumns + " FROM SensorLog ORDER BY objectId"});
}

void readBenchmark(const std::filesystem::path& dir, int rows, const std::string& ovt, int roundCount) {
  const auto documents = dir / "read";
  std::filesystem::create_directories(documents);
  const auto file = documents / "ServiceModel.sqlite";
  std::printf("\nfilling a log of %d rows...\n", rows);
  const auto fillStart = Clock::now();
  fillStore(documents, rows);
  std::printf("filled in %.1f s; file %.0f MiB\n", secondsSince(fillStart),
              static_cast<double>(std::filesystem::file_size(file)) / (1 << 20));
  bareScan(file);  // warms the file cache for every measurement after it

  // `what` picks the operation: 0 records at once, 1 JSON as one text, 2 records in batches, 3
  // JSON in chunks, and any other value the count. The result is time, memory growth and what was
  // obtained, which is rows for the records and the count but bytes for JSON.
  auto library = [&](int what) {
    return inChild([&] {
      usePlatform(documents, ovt::StoreDurability::Full);
      ovt::OVTCoreDataManager::sharedManagedObjectContext();  // opens the store
      // Taken after the store has been opened, so that the memory for opening it is not charged to
      // the operation.
      const double before = peakMiB();
      std::size_t got = 0;
      const auto start = Clock::now();
      if (what == 0) {
        // `got` is read as soon as the call returns, so the block must have run by then. A null
        // result counts as 0.
        ovt::OVTDataManager::selectBeaconLogAllWithCompletionBlock(
            [&](const std::vector<BeaconRecord>* records) { got = records ? records->size() : 0; });
      } else if (what == 1) {
        ovt::OVTDataManager::selectBeaconLogAllJSONWithCompletionBlock(
            [&](const ovt::OVTDataManager::Bytes* json) { got = json ? json->size() : 0; });
      } else if (what == 2) {
        ovt::OVTDataManager::selectBeaconLogAllInBatches([&](std::span<const BeaconRecord> records) {
          got += records.size();
          return true;
        });
      } else if (what == 3) {
        ovt::OVTDataManager::selectBeaconLogAllJSONInChunks([&](std::span<const std::uint8_t> bytes) {
          got += bytes.size();
          return true;
        });
      } else {
        constexpr int kCounts = 10000;
        // A single count is too short to time well, so the mean of many is returned: 0.05 s for
        // all 10,000 calls would be 5 us each.
        for (int i = 0; i < kCounts; ++i) {
          ovt::OVTDataManager::selectBeaconLogAllCountWithCompletionBlock([&](std::size_t n) { got = n; });
        }
        return std::vector<double>{secondsSince(start) / kCounts, peakMiB() - before, static_cast<double>(got)};
      }
      return std::vector<double>{secondsSince(start), peakMiB() - before, static_cast<double>(got)};
    });
  };
  // The rounds alternate the operations; the median round of each by time.
  std::vector<std::vector<double>> scans, reads, batches, exports, chunks, clis, tools, counts;
  // Each list gains one entry per round, so the same index means the same round in all of them.
  // row() depends on this when it divides by the baseline.
  for (int round = 0; round < roundCount; ++round) {
    scans.push_back(inChild([&] { return bareScan(file); }));
    reads.push_back(library(0));
    batches.push_back(library(2));
    exports.push_back(library(1));
    chunks.push_back(library(3));
    clis.push_back(sqliteJson(file));
    if (!ovt.empty()) tools.push_back(wholeProcess({ovt, "--home", documents.string(), "log", "export"}));
    counts.push_back(library(4));
  }
  // Vectors compare by their first element first, which is the time. The whole round is returned,
  // so peak and result belong to the time chosen. With an even number of rounds it is the upper
  // middle one: index 2 of 4. Sorting a copy leaves the caller's round order intact.
  auto median = [](std::vector<std::vector<double>> rounds) {
    std::sort(rounds.begin(), rounds.end());
    return rounds[rounds.size() / 2];
  };
  // Time min/median/max, the median round's peak and result, and the ratio to the
  // baseline's round of the same number, min/median/max.
  auto row = [&](const char* name, const std::vector<std::vector<double>>& rounds,
                 const std::vector<std::vector<double>>* baseline, const char* against) {
    std::vector<double> times, ratios;
    for (std::size_t i = 0; i < rounds.size(); ++i) {
      times.push_back(rounds[i][0]);
      // Rounds are paired before anything is sorted: 2.0 s against 0.5 s in the same round gives
      // 4.00x. The median of these ratios need not equal the ratio of the two median times.
      if (baseline) ratios.push_back(rounds[i][0] / (*baseline)[i][0]);
    }
    std::sort(times.begin(), times.end());
    std::sort(ratios.begin(), ratios.end());
    const auto middle = median(rounds);
    std::printf("%-30s %6.3f / %6.3f / %6.3f s %8.1f MiB", name, times.front(), times[times.size() / 2], times.back(),
                middle[1]);
    // Library rounds carry a third figure, the rows or bytes obtained. The bare scan and whole
    // processes have two, so their rows leave that column out.
    if (middle.size() > 2) std::printf(" %12.0f", middle[2]);
    if (baseline) std::printf("   %.2f / %.2f / %.2fx %s", ratios.front(), ratios[ratios.size() / 2], ratios.back(),
                                against);
    std::printf("\n");
  };
  const auto count = median(counts);
  std::printf("%-30s %26s %12s %12s   %s\n", "operation", "time min / median / max", "peak", "result",
              "ratio min / median / max");
  row("bare SQLite scan, all columns", scans, nullptr, "");
  row("records read", reads, &scans, "the bare scan");
  row("records read in batches", batches, &scans, "the bare scan");
  row("sqlite3 -json > /dev/null", clis, nullptr, "");
  row("JSON export, one text", exports, &clis, "sqlite3 -json");
  row("JSON export in chunks", chunks, &clis, "sqlite3 -json");
  // Without the path of a binary the list is empty, and row() needs at least one round to take its
  // minimum and maximum from.
  if (!tools.empty()) row("ovt log export > /dev/null", tools, &clis, "sqlite3 -json");
  std::printf("%-32s %8.2fus %10.2f MiB %.0f rows\n", "count (mean of 10000 calls)", count[0] * 1e6, count[1], count[2]);
}

void pruneBenchmark(const std::filesystem::path& dir, int rows, int roundCount) {
  const auto filled = dir / "prune-filled";
  std::filesystem::create_directories(filled);
  std::printf("\nfilling a log of %d rows...\n", rows);
  fillStore(filled, rows);
  // Rows are 100 ms apart from 1458000000 s: the first 70% go.
  const ovt::Date before = ovt::Date(std::chrono::seconds(1458000000)) + std::chrono::milliseconds(100LL * rows * 7 / 10);
  // Measures the main database file alone; a write-ahead log beside it is not included.
  const auto mib = [](const std::filesystem::path& file) {
    return static_cast<double>(std::filesystem::file_size(file)) / (1 << 20);
  };
  std::vector<double> batchMax, batchMedian, totals, bares, sizesAfter, bareSizes;
  double sizeBefore = 0;
  for (int round = 0; round < roundCount; ++round) {
    for (const char* copy : {"prune", "bare"}) {
      std::filesystem::remove_all(dir / copy);
      // Copying the directory takes along the files lying beside the database, such as a
      // write-ahead log that still holds rows. Both copies come from the same filled store, so the
      // two sides delete the same rows in each round.
      std::filesystem::copy(filled, dir / copy);
    }
    sizeBefore = mib(dir / "prune" / "ServiceModel.sqlite");
    const auto figures = inChild([&] {
      usePlatform(dir / "prune", ovt::StoreDurability::Full);
      auto context = ovt::OVTCoreDataManager::sharedManagedObjectContext();
      std::vector<double> batches;
      const auto start = Clock::now();
      for (;;) {
        const auto batchStart = Clock::now();
        const auto n = context->deleteSavedBefore(context->model().sensorLog(), "statusUpdatedDate", before,
                                                  ovt::OVTDataManager::kLogPruneBatch);
        batches.push_back(secondsSince(batchStart));
        // A batch smaller than the limit means nothing older is left, and an empty result ends the
        // loop as well. If the rows to delete are an exact multiple of the limit, one more call
        // that deletes 0 rows is made and timed.
        if (!n || *n < ovt::OVTDataManager::kLogPruneBatch) break;
      }
      const double total = secondsSince(start);
      std::sort(batches.begin(), batches.end());
      // At least one batch has been timed before the loop can end, so the list is never empty
      // here.
      return std::vector<double>{batches.back(), batches[batches.size() / 2], total};
    });
    // Batch times and the bare DELETE are kept in milliseconds, the whole prune in seconds.
    batchMax.push_back(figures[0] * 1e3);
    batchMedian.push_back(figures[1] * 1e3);
    totals.push_back(figures[2]);
    sizesAfter.push_back(mib(dir / "prune" / "ServiceModel.sqlite"));
    sqlite3* db = nullptr;
    sqlite3_open((dir / "bare" / "ServiceModel.sqlite").c_str(), &db);
    const auto start = Clock::now();
    // The cutoff is compared as integer nanoseconds since 1970. For 200,000 rows it lies 14,000 s
    // after the first row, at 1458014000000000000, and the strict comparison takes rows 0 to
    // 139,999, which is 140,000 or 70%.
    const std::string sql = "DELETE FROM SensorLog WHERE statusUpdatedDate < " +
                            std::to_string(std::chrono::duration_cast<std::chrono::nanoseconds>(before.time_since_epoch()).count());
    sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr);
    bares.push_back(secondsSince(start) * 1e3);
    // The checkpoint moves the journal's pages into the main file and empties the journal, so that
    // the size taken next reflects the deletion. It runs after the time has been recorded.
    sqlite3_exec(db, "PRAGMA wal_checkpoint(TRUNCATE)", nullptr, nullptr, nullptr);
    sqlite3_close(db);
    bareSizes.push_back(mib(dir / "bare" / "ServiceModel.sqlite"));
  }
  auto spread = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return std::array<double, 3>{v.front(), v[v.size() / 2], v.back()};
  };
  auto line = [&](const char* name, const std::vector<double>& v, const char* unit) {
    const auto s = spread(v);
    std::printf("%-44s %9.2f / %9.2f / %9.2f %s\n", name, s[0], s[1], s[2], unit);
  };
  std::vector<double> holdRatio;
  // Both values come from the same round and are in milliseconds: a longest batch of 20 ms against
  // a DELETE of 400 ms gives 0.05, the share of the lock time that another writer would face at
  // once.
  for (std::size_t i = 0; i < bares.size(); ++i) holdRatio.push_back(batchMax[i] / bares[i]);
  std::printf("%d rows, %d rounds, min / median / max; the file was %.1f MiB\n", rows, roundCount, sizeBefore);
  line("longest batch (writer lock held)", batchMax, "ms");
  line("median batch", batchMedian, "ms");
  line("bare single DELETE (writer lock held)", bares, "ms");
  line("longest batch / bare single DELETE", holdRatio, "x");
  line("whole prune", totals, "s");
  line("file after the prune (incremental vacuum)", sizesAfter, "MiB");
  line("file after the bare DELETE", bareSizes, "MiB");
}

}  // namespace

int main(int argc, char** argv) {
  const std::string what = argc > 1 ? argv[1] : "all";
  // Under TMPDIR when it is set, so that the data can go where there is room for it.
  std::string pattern = (std::filesystem::temp_directory_path() / "ovt-store-bench-XXXXXX").string();
  // mkdtemp replaces the six X in place, so from here on `pattern` holds the name of the directory
  // that was made.
  if (!mkdtemp(pattern.data())) {
    std::perror(("store_bench: cannot make " + pattern).c_str());
    return 1;
  }
  const std::filesystem::path dir = pattern;
  if (what == "log" || what == "all") {
    logBenchmark(dir, argc > 2 ? std::atoi(argv[2]) : 1000, argc > 3 ? std::atoi(argv[3]) : 20000);
  }
  if (what == "read" || what == "all") {
    // The arguments count for this part only under "read"; under "all" they are the row counts of
    // the log part. An empty third argument leaves the ovt binary out while still allowing a
    // number of rounds. At least one round is kept because the medians index into the list.
    readBenchmark(dir, what == "read" && argc > 2 ? std::atoi(argv[2]) : 1000000,
                  what == "read" && argc > 3 ? argv[3] : "",
                  what == "read" && argc > 4 ? std::max(1, std::atoi(argv[4])) : 3);
  }
  if (what == "prune") {
    // Runs only when asked for by name, as "all" does not include it.
    pruneBenchmark(dir, argc > 2 ? std::atoi(argv[2]) : 200000, argc > 3 ? std::max(1, std::atoi(argv[3])) : 3);
  }
  // Children leave through _exit inside inChild, so the parent alone gets here and the data
  // outlives each measurement. An unknown first argument runs nothing and simply removes the empty
  // directory.
  std::filesystem::remove_all(dir);
  return 0;
}
