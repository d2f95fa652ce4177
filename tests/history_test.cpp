// SPDX-License-Identifier: Apache-2.0
// The history in virtual time: periods, roll-up, retention, the size cap and failed
// writes, on a real SQLite file in a temporary home.
#include "orvelant/history/History.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <atomic>
#include <cmath>
#include <csignal>
#include <fstream>
#include <thread>

#include "support/failing_vfs.h"
#include "support/store_test_support.h"

namespace ovt {
namespace {

using std::chrono::hours;
using std::chrono::minutes;
using std::chrono::seconds;

// A present sensor's reading; `uuid` is its key.
BeaconRecord reading(const std::string& uuid, double temperature, std::int64_t rssi) {
  // The temperature is passed as text with two decimals, so the tests' values come back rounded to
  // hundredths. With the battery and the RSSI this makes three stored metrics per sensor, a number
  // that the row counts below depend on.
  SensorDictionary d{{"beaconType", std::int64_t{1}},
                     {"uuid", uuid},
                     {"rssi", rssi},
                     {"status", std::int64_t{1}},
                     {"battery", std::int64_t{90}},
                     {"temperature", fmt::format("{:.2f}", temperature)},
                     {"uniqueId", "id of " + uuid}};
  return OVTBeaconDataModel::initWithDictionary(d);
}

class HistoryTest : public ::testing::Test {
 protected:
  // Installing the platform in the constructor puts its manual clock and its log in place before a
  // test opens a history.
  HistoryTest() { platform.install(); }
  std::unique_ptr<History> open(const HistoryOptions& options = {}) {
    std::string error;
    auto history = History::open(platform.documents.path(), options, &error);
    // A failed open is reported here but doesn't stop the test, so the caller can get a null
    // pointer.
    EXPECT_TRUE(history) << error;
    return history;
  }
  // One reading a second for `duration`, of `devices` sensors, temperature `value(t)`.
  void feed(History& history, seconds duration, int devices, const std::function<double(std::int64_t)>& value) {
    // The clock moves after the readings, so reading `t` carries the time `t` seconds after the
    // call began, and the clock ends one second past the last reading. `t` starts at 0 again in
    // each call. Devices share the temperature and differ in RSSI, by one each.
    for (std::int64_t t = 0; t < duration.count(); ++t) {
      for (int d = 0; d < devices; ++d) history.record(*reading(fmt::format("S{:04}", d), value(t), -60 - d));
      platform.clock->advance(1);
    }
  }
  Date start() const { return ManualClock::defaultStart(); }
  std::filesystem::path file() const { return platform.documents.path() / History::kFileName; }

  testing::TestPlatform platform;
};

TEST_F(HistoryTest, RawPointsKeepEachPeriodsLatestReadingWithItsRangeAndRollUpIntoMinutesAndHours) {
  auto history = open();
  // 0, 1, 2, ... 7199 hundredths: an hour and a minute of a rising temperature, then 59 min more.
  feed(*history, seconds(7200), 1, [](std::int64_t t) { return static_cast<double>(t) / 100; });
  // The last period has no later reading to close it, so without the flush its points would be
  // absent from the reads below.
  ASSERT_TRUE(history->flush());

  const auto raw = history->read("S0000", HistoryMetric::Temperature, HistoryTier::Raw, start(), start() + hours(2));
  // 7200 seconds in raw periods of 10 seconds.
  ASSERT_EQ(raw.size(), 720u);
  // A point is stamped with the start of its period, not with the time of its latest reading.
  EXPECT_EQ(raw[3].time, start() + seconds(30));
  EXPECT_DOUBLE_EQ(raw[3].value, 0.39) << "the latest reading of [30 s, 40 s)";
  EXPECT_DOUBLE_EQ(raw[3].min, 0.30);
  EXPECT_DOUBLE_EQ(raw[3].max, 0.39);

  const auto minute = history->read("S0000", HistoryMetric::Temperature, HistoryTier::Minute, start(), start() + hours(2));
  ASSERT_EQ(minute.size(), 120u);
  EXPECT_EQ(minute[61].time, start() + minutes(61));
  EXPECT_EQ(minute[61].count, 6);
  // The mean of its six raw points (each its period's latest: 36.69, 36.79, ... 37.19).
  EXPECT_NEAR(minute[61].value, 36.94, 1e-9);
  // The range comes from the raw points' own minima and maxima and not from their values: the
  // smallest value averaged is 36.69, but the period behind it began at 36.60.
  EXPECT_DOUBLE_EQ(minute[61].min, 36.60);
  EXPECT_DOUBLE_EQ(minute[61].max, 37.19);

  const auto hour = history->read("S0000", HistoryMetric::Temperature, HistoryTier::Hour, start(), start() + hours(2));
  ASSERT_EQ(hour.size(), 2u);
  EXPECT_EQ(hour[1].count, 360);
  // The hour's 360 raw values rise evenly from 36.09 to 71.99, so their mean is the midpoint of
  // the two.
  EXPECT_NEAR(hour[1].value, (36.09 + 71.99) / 2, 1e-9);
  EXPECT_DOUBLE_EQ(hour[1].max, 71.99);

  const auto rssi = history->read("S0000", HistoryMetric::Rssi, HistoryTier::Hour, start(), start() + hours(2));
  ASSERT_EQ(rssi.size(), 2u);
  EXPECT_DOUBLE_EQ(rssi[0].value, -60);
  EXPECT_TRUE(history->read("S0000", HistoryMetric::Humidity, HistoryTier::Raw, start(), start() + hours(2)).empty())
      << "a metric the sensor did not send has no points";

  const auto devices = history->devices();
  ASSERT_EQ(devices.size(), 1u);
  EXPECT_EQ(devices[0].key, "S0000");
  EXPECT_EQ(devices[0].uniqueId, "id of S0000");
  EXPECT_EQ(devices[0].first, start());
  // `last` is the start of the last raw period, although its latest reading came at 7199 s.
  EXPECT_EQ(devices[0].last, start() + seconds(7190));
}

TEST_F(HistoryTest, EachTierKeepsItsRetentionAndThePlotOfARangePicksTheTierThatFits) {
  HistoryOptions options;
  // In tier order: raw, minute, hour. Feeding 30 hours goes beyond even the longest of them, so
  // every tier has something to prune.
  options.retention = {hours(2), hours(6), hours(24)};
  auto history = open(options);
  feed(*history, seconds(30 * 3600), 2, [](std::int64_t t) { return static_cast<double>(t % 100); });
  ASSERT_TRUE(history->flush());

  const Date now = platform.clock->now();
  const auto stats = history->stats();
  const std::array<seconds, 3> periods{seconds(10), minutes(1), hours(1)};
  for (std::size_t tier = 0; tier < 3; ++tier) {
    SCOPED_TRACE(historyTierName(static_cast<HistoryTier>(tier)));
    ASSERT_TRUE(stats.tiers[tier].oldest);
    // Pruned once a minute: nothing older than its retention and that minute.
    EXPECT_GE(*stats.tiers[tier].oldest, now - options.retention[tier] - minutes(1));
    // The other side of the bound: pruning may not take more than its retention allows, give or
    // take one period.
    EXPECT_LE(*stats.tiers[tier].oldest, now - options.retention[tier] + periods[tier]);
    // Two sensors' temperature, battery and RSSI: six series.
    EXPECT_GE(stats.tiers[tier].rows, 6 * (options.retention[tier] / periods[tier]));
    EXPECT_LE(stats.tiers[tier].rows, 6 * ((options.retention[tier] + minutes(1)) / periods[tier] + 1));
  }
  EXPECT_EQ(stats.pointsDroppedEarly, 0u);

  // The last argument is the number of points wanted, and the raw tier may exceed it somewhat: 110
  // minutes are 660 raw points for 300 wanted and still raw, while 119 minutes are 714 for 100 and
  // go to minutes. A range older than a tier's retention rules that tier out, which is why 20
  // hours end up in the hour tier.
  EXPECT_EQ(history->tierFor(now - minutes(30), now, 300), HistoryTier::Raw);
  EXPECT_EQ(history->tierFor(now - hours(1) - minutes(50), now, 300), HistoryTier::Raw);
  EXPECT_EQ(history->tierFor(now - hours(5), now, 300), HistoryTier::Minute) << "raw keeps only two hours";
  EXPECT_EQ(history->tierFor(now - hours(2) + minutes(1), now, 100), HistoryTier::Minute) << "too many raw points";
  EXPECT_EQ(history->tierFor(now - hours(20), now, 1000), HistoryTier::Hour);
}

TEST_F(HistoryTest, ReadingsAreWrittenInBatchesAndAFlushWritesTheOpenPeriods) {
  auto history = open();
  history->record(*reading("S0000", 20, -60));
  platform.clock->advance(0.5);
  // Half a second later is still the same raw period, so this reading updates the open points and
  // adds none.
  history->record(*reading("S0000", 21, -61));
  EXPECT_EQ(history->stats().tiers[0].rows, 0) << "nothing is written before the batch interval";
  platform.clock->advance(10);
  // At 10.5 s this reading closes the period [0 s, 10 s), and the batch is due as well, so both
  // happen inside this call.
  history->record(*reading("S0000", 22, -62));
  const auto stats = history->stats();
  EXPECT_EQ(stats.tiers[0].rows, 3) << "the first period's temperature, battery and RSSI";
  // The reading just recorded belongs to a period that is still open, and open periods are not
  // counted as pending.
  EXPECT_EQ(stats.pendingPoints, 0u);
  EXPECT_TRUE(history->flush());
  EXPECT_EQ(history->stats().tiers[0].rows, 6) << "the open period too";
}

TEST_F(HistoryTest, TheFilesNeverPassTheSizeCapAndTheOldestPointsGoEarlyWithALogLine) {
  HistoryOptions options;
  options.sizeCap = 1 << 20;
  auto history = open(options);
  auto wal = file();
  wal += "-wal";
  std::uintmax_t largest = 0;
  for (int hour = 0; hour < 8; ++hour) {
    // Five sensors with three metrics are 15 series of 360 raw points an hour: 5400 rows an hour,
    // 43,200 over the eight hours.
    feed(*history, seconds(3600), 5, [](std::int64_t t) { return static_cast<double>(t % 1000) / 10; });
    std::error_code ec;
    // The write-ahead log counts towards the cap, so the two sizes are added. They are sampled
    // after each hour of readings. The error code overload keeps a missing log file from throwing.
    largest = std::max(largest, std::filesystem::file_size(file()) + std::filesystem::file_size(wal, ec));
  }
  ASSERT_TRUE(history->flush());
  EXPECT_LE(largest, options.sizeCap);
  const auto stats = history->stats();
  EXPECT_LE(stats.fileBytes, options.sizeCap);
  EXPECT_GT(stats.pointsDroppedEarly, 0u);
  // Eight hours of 15 series' raw points take about twice the cap: the last hour or two
  // are kept, and all the coarser tiers.
  EXPECT_GT(*stats.tiers[0].oldest, start() + hours(5));
  // The newest raw point is the period that the final flush closed, which began 10 seconds before
  // the clock's present time.
  EXPECT_EQ(*stats.tiers[0].newest, platform.clock->now() - seconds(10));
  EXPECT_EQ(*stats.tiers[1].oldest, start());
  EXPECT_EQ(*stats.tiers[2].oldest, start()) << "the hours are all kept";
  const auto lines = platform.log->lines();
  ASSERT_FALSE(lines.empty());
  EXPECT_NE(lines[0].find("reached its size cap"), std::string::npos) << lines[0];
}

TEST_F(HistoryTest, FailedWritesKeepTheirPointsForTheNextBatchAndAreObservable) {
  // Constructed before the history, so that it is there when the file is opened, and destroyed
  // after the history has closed it.
  testing::FailingVfs vfs;
  auto history = open();
  feed(*history, seconds(30), 1, [](std::int64_t t) { return static_cast<double>(t); });
  vfs.failWrites(true);
  // The offset of 30 continues the temperature where the first call stopped, because `t` starts at
  // 0 again.
  feed(*history, seconds(30), 1, [](std::int64_t t) { return static_cast<double>(30 + t); });
  EXPECT_FALSE(history->flush());
  auto stats = history->stats();
  EXPECT_FALSE(stats.lastError.empty());
  // Written: the first two periods of temperature, battery and RSSI; waiting: the four
  // that the failing batches and the flush closed.
  EXPECT_EQ(stats.pendingPoints, 12u);
  EXPECT_EQ(stats.tiers[0].rows, 6);
  EXPECT_EQ(platform.log->lines().size(), 1u) << "one line, not one per batch";

  vfs.failWrites(false);
  EXPECT_TRUE(history->flush());
  stats = history->stats();
  EXPECT_TRUE(stats.lastError.empty());
  // The 6 rows from before the failure and the 12 points that waited. None was lost and none
  // written twice.
  EXPECT_EQ(stats.tiers[0].rows, 18);
  EXPECT_EQ(stats.pointsLost, 0u);
  const auto minute = history->read("S0000", HistoryMetric::Temperature, HistoryTier::Minute, start(), start() + hours(1));
  ASSERT_EQ(minute.size(), 1u);
  EXPECT_EQ(minute[0].count, 6) << "a failed batch adds nothing to the aggregates";
}

// The same readings are recorded twice, first with writes on the caller's thread and then on the
// history's own, and the row counts and time ranges have to agree.
TEST_F(HistoryTest, WrittenOnItsOwnThreadTheHistoryKeepsTheSamePoints) {
  const auto temperature = [](std::int64_t t) { return static_cast<double>(t % 700) / 10; };
  std::vector<HistoryStats::Tier> expected;
  for (const bool ownThread : {false, true}) {
    // The first run's history is destroyed at the end of its loop pass, so its file is closed by
    // the time the directory is emptied for the second.
    std::filesystem::remove_all(platform.documents.path());
    std::filesystem::create_directories(platform.documents.path());
    HistoryOptions options;
    options.writeOnOwnThread = ownThread;
    auto history = open(options);
    feed(*history, seconds(3 * 3600), 3, temperature);
    // With its own thread the history has to finish the queued writes before flush() returns, or
    // the statistics read next would fall short.
    ASSERT_TRUE(history->flush());
    const auto stats = history->stats();
    EXPECT_EQ(stats.pointsLost, 0u);
    EXPECT_EQ(stats.pendingPoints, 0u);
    for (std::size_t tier = 0; tier < kHistoryTierCount; ++tier) {
      if (!ownThread) {
        expected.push_back(stats.tiers[tier]);
        continue;
      }
      EXPECT_EQ(stats.tiers[tier].rows, expected[tier].rows) << historyTierName(static_cast<HistoryTier>(tier));
      // The second run starts three hours later.
      EXPECT_EQ(*stats.tiers[tier].oldest - hours(3), *expected[tier].oldest);
      EXPECT_EQ(*stats.tiers[tier].newest - hours(3), *expected[tier].newest);
    }
  }
}

// In a child process: 90 s of readings, then a kill in the middle of the next batch.
TEST(HistoryCrash, AProcessKilledDuringABatchLosesOnlyThatBatchAndTheNextRebuildsItsAggregates) {
  // Parent and child both run this body. childDocuments() tells the child apart, and the child
  // works on the parent's documents directory, so the parent can later open the file it left.
  testing::StorePlatform platform;
  const Date start = ManualClock::defaultStart();
  // Sets the clock to an absolute second and not by steps, so recording can resume at any second
  // after a gap, as the parent does at 100 s.
  auto feed = [&](History& history, std::int64_t from, std::int64_t to) {
    for (std::int64_t t = from; t < to; ++t) {
      platform.clock->advanceTo(start + seconds(t));
      history.record(*reading("S0000", static_cast<double>(t), -60));
    }
  };
  if (testing::childDocuments()) {
    testing::FailingVfs vfs;
    auto history = History::open(platform.documentsDirectory());
    // The reading at 90 s closes the period before it, so nine periods are written and [90 s, 100
    // s) is open when the kill is armed.
    feed(*history, 0, 91);  // written through the period [80 s, 90 s)
    vfs.killAtNextWrite();
    feed(*history, 91, 101);  // the batch at 100 s dies
    // Reached only if the child survived, which means that the reading at 100 s caused no write.
    ADD_FAILURE() << "no batch was written";
    return;
  }
  // The usual exit status for a process ended by a signal, 137 here. It is an ASSERT because the
  // checks below need the file of a child that died in this way.
  ASSERT_EQ(testing::runCurrentTestInChild(platform.documentsDirectory()), 128 + SIGKILL);

  std::string error;
  auto history = History::open(platform.documentsDirectory(), {}, &error);
  ASSERT_TRUE(history) << error;
  auto raw = history->read("S0000", HistoryMetric::Temperature, HistoryTier::Raw, start, start + hours(1));
  ASSERT_EQ(raw.size(), 9u) << "the periods before the killed batch, whole";
  EXPECT_DOUBLE_EQ(raw.back().value, 89);
  // A minute is written once it has ended, so the second one, with three raw points on disk, has
  // no row of its own yet.
  EXPECT_TRUE(history->read("S0000", HistoryMetric::Temperature, HistoryTier::Minute, start + minutes(1),
                            start + hours(1)).empty());

  // The minute that was open in the killed process goes on from its written points.
  feed(*history, 100, 121);
  ASSERT_TRUE(history->flush());
  const auto minute = history->read("S0000", HistoryMetric::Temperature, HistoryTier::Minute, start, start + hours(1));
  ASSERT_EQ(minute.size(), 2u);
  EXPECT_EQ(minute[0].count, 6);
  // A new process has no memory of the open minute, so a count of 5 shows that it took 60, 70 and
  // 80 s from the raw rows and added its own two periods.
  EXPECT_EQ(minute[1].count, 5) << "60, 70, 80, 100 and 110 s: the killed batch's period is lost";
  EXPECT_DOUBLE_EQ(minute[1].min, 60);
  EXPECT_DOUBLE_EQ(minute[1].max, 119);
}

TEST_F(HistoryTest, ThreadsRecordWhileOthersReadAndFlush) {
  auto history = open();
  std::atomic<bool> done{false};
  std::thread reader([&] {
    // The reader runs until the flag is set, so `done` has to be set before the join, or the join
    // would never return.
    while (!done) {
      for (const HistoryDevice& device : history->devices()) {
        (void)history->read(device.key, HistoryMetric::Rssi, HistoryTier::Raw, start(), start() + hours(1));
      }
      (void)history->stats();
    }
  });
  std::vector<std::thread> writers;
  for (int w = 0; w < 3; ++w) {
    writers.emplace_back([&, w] {
      for (int i = 0; i < 2000; ++i) {
        history->record(*reading(fmt::format("T{}", w), i % 50, -60));
        if (i % 500 == 0) history->flush();
      }
    });
  }
  // This thread moves the clock while the writers record, so periods close under concurrent calls.
  // Which reading lands in which period depends on scheduling; the checks at the end therefore
  // cover the devices and the pending points and not the row counts.
  for (int t = 0; t < 120; ++t) platform.clock->advance(1);
  for (auto& writer : writers) writer.join();
  ASSERT_TRUE(history->flush());
  done = true;
  reader.join();
  EXPECT_EQ(history->devices().size(), 3u);
  EXPECT_EQ(history->stats().pendingPoints, 0u);
}

TEST_F(HistoryTest, AReaderSeesWhatTheWriterWroteAndWritesNothing) {
  // This local hides the function `reading`, so the call to the function further down is written
  // `::ovt::reading`.
  HistoryOptions reading;
  reading.readOnly = true;
  EXPECT_FALSE(History::open(platform.documents.path(), reading)) << "a reader creates no file";
  auto writer = open();
  feed(*writer, seconds(90), 1, [](std::int64_t t) { return static_cast<double>(t); });
  ASSERT_TRUE(writer->flush());
  platform.clock->advance(60);  // the open minute is whole now, not yet written
  {
    auto reader = History::open(platform.documents.path(), reading);
    ASSERT_TRUE(reader);
    EXPECT_EQ(reader->devices().size(), 1u);
    // A reader takes the call and ignores it, and its flush() reports success because it has
    // nothing to write. The writer's device list below shows that S0001 was not stored.
    reader->record(*::ovt::reading("S0001", 1, -60));
    EXPECT_TRUE(reader->flush());
  }
  ASSERT_TRUE(writer->flush());
  EXPECT_EQ(writer->devices().size(), 1u);
  const auto minute = writer->read("S0000", HistoryMetric::Temperature, HistoryTier::Minute, start(), start() + hours(1));
  ASSERT_EQ(minute.size(), 2u);
  EXPECT_EQ(minute[1].count, 3) << "60, 70 and 80 s, written once: the reader wrote nothing";
}

TEST_F(HistoryTest, AFileThatIsNoHistoryIsRefusedAndLeftAsItIs) {
  {
    // The file is a sound SQLite database under the history's own name, so opening it succeeds at
    // the SQLite level and the refusal has to come from looking at its contents.
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(file().c_str(), &db), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(db, "CREATE TABLE notes(body TEXT)", nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(db);
  }
  // Taken after the database is closed, so the later comparison of bytes shows what
  // History::open() itself changed, down to the file header.
  const std::string before = testing::fileBytes(file());
  std::string error;
  EXPECT_FALSE(History::open(platform.documents.path(), {}, &error));
  EXPECT_NE(error.find("is not a history"), std::string::npos) << error;
  EXPECT_EQ(testing::fileBytes(file()), before);

  HistoryOptions bad;
  // 60 is not a multiple of 7, so raw periods would straddle the minutes that they are rolled up
  // into.
  bad.resolution = seconds(7);
  // Another directory, so that the options are what is refused and not the foreign database made
  // above.
  EXPECT_FALSE(History::open(platform.documents.path() / "other", bad, &error));
  EXPECT_EQ(error, "the history's resolution must divide a minute");
}

}  // namespace
}  // namespace ovt
