// SPDX-License-Identifier: Apache-2.0
// The history's figures, each against a baseline measured in the same run, over
// `rounds` rounds (min / median / max):
//
//   history_bench [sensors [seconds [rounds]]]   (default 100 sensors, 14,400 s, 3)
//
//   write: each sensor's reading once a second of a manual clock, every metric, through
//          History::record (batches once a second, flushed at the end), in µs per
//          reading (and the part of it spent in memory: with a single batch at the end; and
//          the caller's part with writeOnOwnThread, as the engine's callback thread sees it:
//          record() until the last reading, the writes going on meanwhile), vs
//          a bare prepared INSERT of the same reading (key, time, its seven
//          values) in a transaction per second on the same kind of file (WAL, NORMAL)
//   range: the whole history (sensors x 7 metrics x seconds/10 raw points: about 1M by
//          default) served as the page asks for it, each device's series at 1,000 columns
//          (as ovt serve's /api/series) and all devices at once (as ovt log plot), vs a
//          bare SELECT of every raw row in the range
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "orvelant/OVTBeaconDataModel.h"
#include "orvelant/history/History.h"
#include "orvelant/platform/Platform.h"
#include "web/series_store.h"

namespace {

using Clock = std::chrono::steady_clock;

double secondsSince(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

struct Spread {
  double min, median, max;
};
Spread spread(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return {values.front(), values[values.size() / 2], values.back()};
}
void print(const char* what, const char* unit, const std::vector<double>& values) {
  const Spread s = spread(values);
  std::printf("  %-44s %10.3f %10.3f %10.3f %s\n", what, s.min, s.median, s.max, unit);
}

std::vector<ovt::BeaconRecord> sensors(int count) {
  std::vector<ovt::BeaconRecord> records;
  for (int i = 0; i < count; ++i) {
    ovt::SensorDictionary d{{"beaconType", std::int64_t{1}}, {"uuid", "S" + std::to_string(1000 + i)},
                            {"rssi", std::int64_t{-60 - i % 30}}, {"status", std::int64_t{1}},
                            {"battery", std::int64_t{90}},       {"temperature", std::string("21.37")},
                            {"humidity", std::string("45.20")},   {"xAccel", std::string("-12")},
                            {"yAccel", std::string("3")},         {"zAccel", std::string("1021")},
                            {"uniqueId", "id" + std::to_string(i)}};
    records.push_back(ovt::OVTBeaconDataModel::initWithDictionary(d));
  }
  return records;
}

// µs per reading through the history, on a fresh home.
double historyWrite(const std::filesystem::path& home, const std::vector<ovt::BeaconRecord>& records, int seconds,
                    ovt::ManualClock& clock, std::chrono::milliseconds batchInterval = std::chrono::seconds(1),
                    bool ownThread = false) {
  std::filesystem::remove_all(home);
  ovt::HistoryOptions options;
  options.batchInterval = batchInterval;
  options.writeOnOwnThread = ownThread;
  auto history = ovt::History::open(home, options);
  const auto start = Clock::now();
  for (int t = 0; t < seconds; ++t) {
    for (const auto& record : records) history->record(*record);
    clock.advance(1);
  }
  const double elapsed = secondsSince(start);
  history->flush();
  const double total = ownThread ? elapsed : secondsSince(start);
  return total * 1e6 / (static_cast<double>(seconds) * static_cast<double>(records.size()));
}

// µs per reading through a bare prepared insert, on a fresh file.
double bareWrite(const std::filesystem::path& file, const std::vector<ovt::BeaconRecord>& records, int seconds) {
  std::filesystem::remove(file);
  sqlite3* db = nullptr;
  sqlite3_open(file.c_str(), &db);
  sqlite3_exec(db,
               "PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL; CREATE TABLE r(key TEXT, time INTEGER, t REAL,"
               " h REAL, b REAL, rssi REAL, x REAL, y REAL, z REAL)",
               nullptr, nullptr, nullptr);
  sqlite3_stmt* insert = nullptr;
  sqlite3_prepare_v2(db, "INSERT INTO r VALUES(?, ?, ?, ?, ?, ?, ?, ?, ?)", -1, &insert, nullptr);
  const auto start = Clock::now();
  for (int t = 0; t < seconds; ++t) {
    sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
    for (const auto& record : records) {
      const std::string& key = *record->uuid();
      sqlite3_bind_text(insert, 1, key.data(), static_cast<int>(key.size()), SQLITE_STATIC);
      sqlite3_bind_int64(insert, 2, t * 1000LL);
      sqlite3_bind_double(insert, 3, std::strtod(record->temperature()->c_str(), nullptr));
      sqlite3_bind_double(insert, 4, std::strtod(record->humidity()->c_str(), nullptr));
      sqlite3_bind_double(insert, 5, static_cast<double>(record->battery()));
      sqlite3_bind_double(insert, 6, static_cast<double>(record->rssi()));
      sqlite3_bind_double(insert, 7, std::strtod(record->xAccel()->c_str(), nullptr));
      sqlite3_bind_double(insert, 8, std::strtod(record->yAccel()->c_str(), nullptr));
      sqlite3_bind_double(insert, 9, std::strtod(record->zAccel()->c_str(), nullptr));
      sqlite3_step(insert);
      sqlite3_reset(insert);
    }
    sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
  }
  const double perReading = secondsSince(start) * 1e6 / (static_cast<double>(seconds) * static_cast<double>(records.size()));
  sqlite3_finalize(insert);
  sqlite3_close(db);
  return perReading;
}

// ms to read every raw row of the file, bare.
double bareScan(const std::filesystem::path& file, std::int64_t& rows) {
  sqlite3* db = nullptr;
  sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
  sqlite3_stmt* scan = nullptr;
  sqlite3_prepare_v2(db, "SELECT series, time, value FROM raw", -1, &scan, nullptr);
  const auto start = Clock::now();
  rows = 0;
  double sum = 0;
  while (sqlite3_step(scan) == SQLITE_ROW) {
    sum += sqlite3_column_double(scan, 2) + static_cast<double>(sqlite3_column_int64(scan, 1));
    ++rows;
  }
  const double ms = secondsSince(start) * 1e3;
  sqlite3_finalize(scan);
  sqlite3_close(db);
  return sum == 0 ? ms : ms;
}

}  // namespace

int main(int argc, char** argv) {
  const int count = argc > 1 ? std::atoi(argv[1]) : 100;
  const int seconds = argc > 2 ? std::atoi(argv[2]) : 14400;
  const int rounds = argc > 3 ? std::max(1, std::atoi(argv[3])) : 3;
  const auto dir = std::filesystem::temp_directory_path() / ("ovt-history-bench-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  auto clock = std::make_shared<ovt::ManualClock>();
  ovt::Platform platform;
  platform.clock = clock;
  platform.documentsDirectory = dir;
  ovt::Platform::install(platform);
  const auto records = sensors(count);
  const auto home = dir / "home";

  std::vector<double> history, memory, caller, bare, ratio, device, all, scan;
  std::int64_t rows = 0;
  for (int round = 0; round < rounds; ++round) {
    memory.push_back(historyWrite(home, records, seconds, *clock, std::chrono::hours(24 * 365)));
    // Before the history that the ranges read: the writer thread falls behind here.
    caller.push_back(historyWrite(home, records, seconds, *clock, std::chrono::seconds(1), true));
    history.push_back(historyWrite(home, records, seconds, *clock));
    bare.push_back(bareWrite(dir / "bare.sqlite", records, seconds));
    ratio.push_back(history.back() / bare.back());

    auto reader = ovt::History::open(home);
    ovt::tool::web::SeriesStore series(reader.get());
    auto start = Clock::now();
    const auto devices = reader->devices();
    for (const auto& d : devices) series.seriesJson(d.key, std::nullopt, std::nullopt, 1000);
    device.push_back(secondsSince(start) * 1e3 / static_cast<double>(devices.size()));
    start = Clock::now();
    const std::size_t bytes = series.allSeriesJson(1000).size();
    all.push_back(secondsSince(start) * 1e3);
    scan.push_back(bareScan(home / ovt::History::kFileName, rows));
    if (round == 0) std::printf("%lld raw points; all devices' series: %zu bytes of JSON\n", static_cast<long long>(rows), bytes);
  }
  std::printf("%d sensors, %d s of readings once a second, %d rounds: min median max\n", count, seconds, rounds);
  print("write: History::record, per reading", "us", history);
  print("write: of which in memory (one batch at the end)", "us", memory);
  print("write: caller's part, writing on its own thread", "us", caller);
  print("write: bare prepared insert, per reading", "us", bare);
  print("write: ratio history / bare insert", "x", ratio);
  print("range: one device's series at 1,000 columns", "ms", device);
  print("range: every device's series (the whole range)", "ms", all);
  print("range: bare SELECT of every raw row", "ms", scan);
  std::filesystem::remove_all(dir);
  return 0;
}
