// SPDX-License-Identifier: Apache-2.0
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <nlohmann/json.hpp>
#include <span>
#include <thread>

#include "orvelant/OVTDataManager.h"
#include "support/store_test_support.h"

namespace ovt {
namespace {

using testing::Delivery;
using testing::sensorRecord;
using testing::StorePlatform;
using testing::waitFor;
using Records = std::vector<BeaconRecord>;
using Bytes = OVTDataManager::Bytes;

// 2016-03-14 09:05:07 in the test's time zone, UTC+9.
const Date kLocalMorning = Date(std::chrono::seconds(1457913907));

class SensorLogTest : public ::testing::Test {
 protected:
  // The platform member is already built when this body runs. In a POSIX TZ text the sign counts
  // westward, so KST-9 means nine hours ahead of UTC, and tzset makes the C library take it up.
  // The expected local date texts depend on this.
  SensorLogTest() {
    setenv("TZ", "KST-9", 1);
    tzset();
  }

  void log(const BeaconRecord& record) { OVTDataManager::shareInstance()->loggingForSensor(*record); }

  // The list is copied inside the callback, so the tests don't depend on how long the pointer
  // stays good. Null becomes nullopt, which keeps "no result" apart from an empty list.
  Delivery<std::optional<Records>> readRecords() {
    return testing::deliver<std::optional<Records>>(
        *platform.mainQueue, [](auto callback) { OVTDataManager::selectBeaconLogAllWithCompletionBlock(callback); },
        [](const Records* records) { return records ? std::optional<Records>(*records) : std::nullopt; });
  }

  // As readRecords(), with the bytes copied into a string. Null stays apart from an empty text
  // here too.
  Delivery<std::optional<std::string>> readJson() {
    return testing::deliver<std::optional<std::string>>(
        *platform.mainQueue, [](auto callback) { OVTDataManager::selectBeaconLogAllJSONWithCompletionBlock(callback); },
        [](const Bytes* json) {
          return json ? std::optional<std::string>(std::string(json->begin(), json->end())) : std::nullopt;
        });
  }

  // The callback writes to a local by reference, which works because the count calls back before
  // the call returns. If it did not, the expectation fails and 9999 stands in, a number no test
  // here expects.
  std::size_t count() {
    std::optional<std::size_t> counted;
    OVTDataManager::selectBeaconLogAllCountWithCompletionBlock([&](std::size_t n) { counted = n; });
    EXPECT_TRUE(counted) << "the count calls back before returning";
    return counted.value_or(9999);
  }

  StorePlatform platform{StoreDurability::Normal};
};

// The arguments are not interchangeable: the date of the logged record is cut to whole seconds,
// while the one read back must already be whole.
void expectSameFields(const OVTBeaconDataModel& read, const OVTBeaconDataModel& logged) {
  EXPECT_EQ(read.beaconType(), logged.beaconType());
  EXPECT_EQ(read.beaconId(), logged.beaconId());
  EXPECT_EQ(read.uuid(), logged.uuid());
  EXPECT_EQ(read.major(), logged.major());
  EXPECT_EQ(read.minor(), logged.minor());
  EXPECT_EQ(read.rssi(), logged.rssi());
  EXPECT_EQ(read.txPower(), logged.txPower());
  EXPECT_EQ(read.status(), logged.status());
  // The date comes back through its local "yyyy-MM-dd HH:mm:ss" text: whole seconds.
  if (logged.statusUpdatedDate()) {
    // A date logged at 09:05:07.900 must come back as 09:05:07, rounded down and not to the
    // nearest second.
    EXPECT_EQ(read.statusUpdatedDate(), std::chrono::floor<std::chrono::seconds>(*logged.statusUpdatedDate()));
  } else {
    EXPECT_EQ(read.statusUpdatedDate(), std::nullopt);
  }
  EXPECT_EQ(read.emergency(), logged.emergency());
  EXPECT_EQ(read.battery(), logged.battery());
  EXPECT_EQ(read.temperature(), logged.temperature());
  EXPECT_EQ(read.humidity(), logged.humidity());
  EXPECT_EQ(read.uniqueId(), logged.uniqueId());
  EXPECT_EQ(read.tbd(), logged.tbd());
  EXPECT_EQ(read.xAccel(), logged.xAccel());
  EXPECT_EQ(read.yAccel(), logged.yAccel());
  EXPECT_EQ(read.zAccel(), logged.zAccel());
}

// As ranging makes it: no sensor texts, no txPower, emergency or battery.
BeaconRecord iBeaconRecord() {
  // The numbers test the width of the stored fields: 40001 is too large for a signed 16-bit value,
  // and -3 would change in an unsigned one. The extra 900 milliseconds show whether a date is cut
  // or rounded.
  return OVTBeaconDataModel::initWithDictionary(SensorDictionary{
      {"beaconType", std::int64_t{2}},
      {"beaconId", std::string("iBeacon")},
      {"uuid", std::string("E2C56DB5-DFFB-48D2-B060-D0F5A71096E0")},
      {"major", std::int64_t{40001}},
      {"minor", std::int64_t{-3}},
      {"rssi", std::int64_t{-80}},
      {"status", std::int64_t{1}},
      {"statusUpdatedDate", kLocalMorning + std::chrono::milliseconds(900)},
  });
}

// An empty log is answered differently from a filled one: null arrives after the call has
// returned, on the main queue, while the count still answers at once.
TEST_F(SensorLogTest, AnEmptyLogCallsBackWithNullLaterOnTheMainQueueAndCountsZeroAtOnce) {
  const auto records = readRecords();
  EXPECT_FALSE(records.beforeReturn);
  EXPECT_TRUE(records.onMainQueue);
  EXPECT_EQ(records.value, std::nullopt);

  const auto json = readJson();
  EXPECT_FALSE(json.beforeReturn);
  EXPECT_TRUE(json.onMainQueue);
  EXPECT_EQ(json.value, std::nullopt) << "an empty log gives no text, not an empty array";

  EXPECT_EQ(count(), 0u);
}

// With rows present the callback runs inside the call, so a caller has its result when the call
// returns. Rows come back in the order logged, and equal records are not merged.
TEST_F(SensorLogTest, ReadsOfLoggedRowsCallBackOnTheCallingThreadBeforeReturning) {
  // The flag is off, yet the three rows below are stored: logging called directly does not depend
  // on it.
  EXPECT_FALSE(OVTDataManager::shareInstance()->isLogSave());
  const auto sensor = sensorRecord();
  const auto beacon = iBeaconRecord();
  log(sensor);
  log(sensor);  // logged twice: two rows
  log(beacon);
  EXPECT_EQ(count(), 3u);

  const auto records = readRecords();
  EXPECT_TRUE(records.beforeReturn);
  EXPECT_FALSE(records.onMainQueue);
  ASSERT_TRUE(records.value);
  ASSERT_EQ(records.value->size(), 3u);
  expectSameFields(*records.value->at(0), *sensor);
  expectSameFields(*records.value->at(1), *sensor);
  expectSameFields(*records.value->at(2), *beacon);
  // This compares the pointers, not the fields, which are equal for these two rows.
  EXPECT_NE(records.value->at(0), records.value->at(1)) << "each row is a record of its own";

  const auto json = readJson();
  EXPECT_TRUE(json.beforeReturn);
  EXPECT_FALSE(json.onMainQueue);
  EXPECT_TRUE(json.value);
}

// The three rows cover a full sensor record, an iBeacon without sensor texts, and a row without a
// date, so the differing treatment of empty, missing and zero values shows in one export.
TEST_F(SensorLogTest, JsonExportHoldsOneObjectPerRowWithLocalFourteenDigitDates) {
  auto sensor = sensorRecord();
  sensor->setStatusUpdatedDate(kLocalMorning + std::chrono::milliseconds(250));
  sensor->setTemperature("");  // an empty text is a value
  // The length is given explicitly and counts 12 bytes: quote, backslash, newline and a control
  // character need JSON escapes, C3 A9 is a valid two-byte character, and the final FF can't occur
  // in UTF-8.
  sensor->setTbd(std::string("a\"b\\c\n\x01 \xC3\xA9 \xFF", 12));
  log(sensor);
  log(iBeaconRecord());
  auto undated = iBeaconRecord();
  undated->setStatusUpdatedDate(std::nullopt);
  log(undated);

  const auto text = readJson().value;
  ASSERT_TRUE(text);
  // The compact form would parse just as well, so the layout is checked on the raw text: each row
  // is indented by two spaces and its entries by four.
  EXPECT_NE(text->find("\n  {\n    \""), std::string::npos) << "pretty-printed";
  const auto json = nlohmann::json::parse(*text);
  ASSERT_TRUE(json.is_array());
  ASSERT_EQ(json.size(), 3u);

  const auto& first = json[0];
  // The same 18 fields that expectSameFields() compares. The empty temperature still counts as an
  // entry.
  EXPECT_EQ(first.size(), 18u);
  // Year, month, day, hour, minute and second in local time without separators. The 250
  // milliseconds are dropped.
  EXPECT_EQ(first["statusUpdatedDate"], "20160314090507");
  EXPECT_EQ(first["beaconType"], 1);
  EXPECT_EQ(first["rssi"], -67);
  EXPECT_EQ(first["uniqueId"], "0A-1B-2C-3D-4E-5F");
  EXPECT_EQ(first["temperature"], "");
  EXPECT_EQ(first["tbd"], "a\"b\\c\n\x01 \xC3\xA9 \xEF\xBF\xBD") << "invalid UTF-8 is replaced, not passed on";

  const auto& beacon = json[1];
  // Texts that were not set are left out of the object, while the unset numbers in the next loop
  // are written as 0.
  for (const char* absent : {"temperature", "humidity", "uniqueId", "tbd", "xAccel", "yAccel", "zAccel"}) {
    EXPECT_FALSE(beacon.contains(absent)) << absent;
  }
  for (const char* zero : {"txPower", "emergency", "battery"}) EXPECT_EQ(beacon[zero], 0) << zero;
  EXPECT_EQ(beacon["major"], 40001);
  EXPECT_EQ(beacon["minor"], -3);
  // Logged at 900 milliseconds past the second, and still 07: the fraction is cut, not rounded up
  // to 08.
  EXPECT_EQ(beacon["statusUpdatedDate"], "20160314090507");
  EXPECT_FALSE(json[2].contains("statusUpdatedDate")) << "a row without a date has no date entry";
}

TEST_F(SensorLogTest, RecordsReadBackParseTheirLocalDateText) {
  log(iBeaconRecord());
  const auto records = readRecords().value;
  ASSERT_TRUE(records);
  const auto& read = *records->at(0);
  // The logged date had 900 milliseconds more. The text between store and record holds whole
  // seconds, so they are gone.
  EXPECT_EQ(read.statusUpdatedDate(), kLocalMorning);
  EXPECT_EQ(read.temperature(), std::nullopt) << "an empty attribute reads as none";
  // Unlike the missing temperature, a number that was not set reads back as 0 and can't be told
  // from a logged 0.
  EXPECT_EQ(read.txPower(), 0);
}

TEST_F(SensorLogTest, DeleteBeaconLogEmptiesTheLogEvenWhenItWasEmpty) {
  // Deleting from an empty log must leave it usable, which the rows logged next show.
  OVTDataManager::deleteBeaconLog();
  EXPECT_EQ(count(), 0u);
  for (int i = 0; i < 3; ++i) log(sensorRecord());
  OVTDataManager::deleteBeaconLog();
  EXPECT_EQ(count(), 0u);
  // After a delete the read behaves as for a log that was empty from the start: null, on the main
  // queue.
  const auto records = readRecords();
  EXPECT_TRUE(records.onMainQueue);
  EXPECT_EQ(records.value, std::nullopt);
  log(sensorRecord());
  EXPECT_EQ(count(), 1u);
}

// The test body runs in two processes. The child takes the first branch and fills the store; the
// parent starts it on its own documents directory and then reads what the child left there.
TEST_F(SensorLogTest, RowsLoggedBeforeARestartAreReadAfterIt) {
  if (testing::childDocuments()) {
    log(sensorRecord("AA-AA-AA-AA-AA-AA", -50));
    log(sensorRecord("BB-BB-BB-BB-BB-BB", -60));
    log(sensorRecord("CC-CC-CC-CC-CC-CC", -70));
    // Deleting between the rows shows that the delete lasts across the restart as well: A, B and C
    // must not come back, and D and E keep their order.
    OVTDataManager::deleteBeaconLog();
    log(sensorRecord("DD-DD-DD-DD-DD-DD", -80));
    log(sensorRecord("EE-EE-EE-EE-EE-EE", -90));
    return;
  }
  // The parent makes its first call on the log after the child has ended, so the rows it finds
  // come from the store on disk. ASSERT stops the test here if the child failed, as the counts
  // below would then mean nothing.
  ASSERT_EQ(testing::runCurrentTestInChild(platform.documentsDirectory()), 0);
  EXPECT_EQ(count(), 2u);
  const auto records = readRecords().value;
  ASSERT_TRUE(records);
  ASSERT_EQ(records->size(), 2u);
  expectSameFields(*records->at(0), *sensorRecord("DD-DD-DD-DD-DD-DD", -80));
  expectSameFields(*records->at(1), *sensorRecord("EE-EE-EE-EE-EE-EE", -90));
}

TEST_F(SensorLogTest, WithoutAStoreTheLogReadsEmptyAndWritesNothing) {
  // The file must be damaged before the first use of the log. The temporary stream is destroyed at
  // the end of this statement, so the bytes are on file when log() runs.
  std::ofstream(platform.storeFile(), std::ios::binary) << "damaged";
  log(sensorRecord());
  OVTDataManager::deleteBeaconLog();
  EXPECT_EQ(count(), 0u);
  const auto records = readRecords();
  EXPECT_TRUE(records.onMainQueue);
  EXPECT_EQ(records.value, std::nullopt);
  const auto json = readJson();
  EXPECT_TRUE(json.onMainQueue);
  EXPECT_EQ(json.value, std::nullopt);
  // The comma expression fails the test if a piece arrives and still returns the bool a consumer
  // owes. A log without a store counts as read to its end, with no pieces.
  EXPECT_EQ(OVTDataManager::selectBeaconLogAllJSONInChunks([](auto) { return ADD_FAILURE(), true; }),
            OVTDataManager::LogReadEnd::Complete);
  EXPECT_EQ(OVTDataManager::selectBeaconLogAllInBatches([](auto) { return ADD_FAILURE(), true; }),
            OVTDataManager::LogReadEnd::Complete);
  // Neither the logging nor the delete above may replace or repair the file: its bytes stay as
  // they were.
  EXPECT_EQ(testing::fileBytes(platform.storeFile()), "damaged");
}

// The streamed reads give, in pieces on the calling thread, what the one-shot reads
// give; an empty log gives no piece at all; a consumer that says stop gets no more.
TEST_F(SensorLogTest, StreamedReadsHandOverTheOneShotResultsInPieces) {
  using End = OVTDataManager::LogReadEnd;
  // Returns how the read ended and how often the consumer was called. The consumer asks for more
  // while its count is below stopAfter: with 1 the first call gives 1 < 1, which is false and
  // stops the read, and SIZE_MAX is not reached here.
  auto chunks = [](std::size_t stopAfter, std::string& text) {
    std::size_t calls = 0;
    const auto end = OVTDataManager::selectBeaconLogAllJSONInChunks([&](std::span<const std::uint8_t> bytes) {
      text.append(bytes.begin(), bytes.end());
      return ++calls < stopAfter;
    });
    return std::pair(end, calls);
  };
  // The same count for records. They are copied out of the span, so the list can be used after the
  // batch is gone.
  auto batches = [](std::size_t stopAfter, Records& records) {
    std::size_t calls = 0;
    const auto end = OVTDataManager::selectBeaconLogAllInBatches([&](std::span<const BeaconRecord> batch) {
      records.insert(records.end(), batch.begin(), batch.end());
      return ++calls < stopAfter;
    });
    return std::pair(end, calls);
  };
  std::string text;
  Records records;
  // No call at all for an empty log, not even one with an empty array, and the read still ends as
  // Complete.
  EXPECT_EQ(chunks(SIZE_MAX, text), std::pair(End::Complete, std::size_t{0}));
  EXPECT_EQ(batches(SIZE_MAX, records), std::pair(End::Complete, std::size_t{0}));

  log(sensorRecord("AA-AA-AA-AA-AA-AA", -70));
  log(sensorRecord("BB-BB-BB-BB-BB-BB", -75));
  EXPECT_EQ(chunks(SIZE_MAX, text).first, End::Complete);
  // The chunks joined in order must equal the one-shot text byte for byte, layout included.
  EXPECT_EQ(std::optional(text), readJson().value);
  EXPECT_EQ(batches(SIZE_MAX, records).first, End::Complete);
  const auto oneShot = readRecords().value;
  ASSERT_TRUE(oneShot);
  ASSERT_EQ(records.size(), oneShot->size());
  for (std::size_t i = 0; i < records.size(); ++i) expectSameFields(*records[i], *oneShot->at(i));

  text.clear();
  // The refusal comes with the first piece, so there is one call and the end is Stopped, not
  // Complete.
  EXPECT_EQ(chunks(1, text), std::pair(End::Stopped, std::size_t{1}));
  records.clear();
  EXPECT_EQ(batches(1, records), std::pair(End::Stopped, std::size_t{1}));
}

TEST_F(SensorLogTest, ACallbackMayUseTheLogAgain) {
  log(sensorRecord());
  std::size_t inner = 0;
  // The row read is still being handed over when the callback logs another and counts, all on one
  // thread. A lock held across the callback could block here forever. The inner count sees the new
  // row: 1 + 1 = 2.
  OVTDataManager::selectBeaconLogAllWithCompletionBlock([&](const Records*) {
    log(sensorRecord());
    OVTDataManager::selectBeaconLogAllCountWithCompletionBlock([&](std::size_t n) { inner = n; });
  });
  EXPECT_EQ(inner, 2u);
}

// Three threads log while two others read, count and delete. A delete removes every row
// present, so each logging thread's surviving rows are always the latest ones it
// logged, with none missing between them, and the final count is what was logged minus
// what the deletes took.
TEST_F(SensorLogTest, StressLoggingAgainstReadsCountsAndDeletes) {
  constexpr int kLoggers = 3;
  constexpr int kRowsEach = 120;
  auto manager = OVTDataManager::shareInstance();
  std::atomic<int> loggersDone{0};
  // Atomic because a reading thread writes it. The main thread checks it once, after the joins.
  std::atomic<bool> windowsOk{true};

  // Each logger's rows carry its number in major and their sequence number in minor;
  // the rows of one logger that a read sees must be consecutive.
  auto rowsByLogger = [](const Records& records) {
    // One list per logger, indexed by major without a check, so the log may hold only rows whose
    // major is 0, 1 or 2.
    std::vector<std::vector<std::int64_t>> seen(kLoggers);
    for (const auto& r : records) seen[static_cast<std::size_t>(r->major())].push_back(r->minor());
    return seen;
  };
  // Empty and single-row lists pass. 4, 5, 6 passes and 4, 6 fails, whatever number the list
  // starts with, because deletes may take rows from the front.
  auto consecutive = [](const std::vector<std::int64_t>& sequence) {
    for (std::size_t i = 1; i < sequence.size(); ++i) {
      if (sequence[i] != sequence[i - 1] + 1) return false;
    }
    return true;
  };

  std::vector<std::thread> threads;
  for (int logger = 0; logger < kLoggers; ++logger) {
    // The logger number is captured by value because the loop changes it. The rest is shared by
    // reference and stays alive until the joins below.
    threads.emplace_back([&, logger] {
      for (int i = 0; i < kRowsEach; ++i) {
        SensorDictionary d{{"beaconType", std::int64_t{1}}, {"major", std::int64_t{logger}}, {"minor", std::int64_t{i}}};
        manager->loggingForSensor(*OVTBeaconDataModel::initWithDictionary(d));
      }
      ++loggersDone;
    });
  }
  // Reads and counts until the three loggers are done. The pass over the rows runs inside the
  // callback, while rows are still being added and deleted.
  threads.emplace_back([&] {
    while (loggersDone < kLoggers) {
      OVTDataManager::selectBeaconLogAllWithCompletionBlock([&](const Records* records) {
        // Null is normal here, right after a delete. That callback may come later on the main
        // queue, and it returns before touching a captured local.
        if (!records) return;
        for (const auto& rows : rowsByLogger(*records)) {
          if (!consecutive(rows)) windowsOk = false;
        }
      });
      OVTDataManager::selectBeaconLogAllCountWithCompletionBlock([](std::size_t) {});
    }
  });
  threads.emplace_back([&] {
    for (int i = 0; loggersDone < kLoggers; ++i) {
      // Deletes on passes 0, 8, 16 and so on, so that rows can gather between deletes and the
      // other passes export a log in use.
      if (i % 8 == 0) OVTDataManager::deleteBeaconLog();
      OVTDataManager::selectBeaconLogAllJSONWithCompletionBlock([](const Bytes*) {});
    }
  });
  // The threads use locals of this test by reference, and the sums below need a log that no longer
  // changes.
  for (auto& t : threads) t.join();
  EXPECT_TRUE(windowsOk);

  // A delete may come after the last logged row. The read then gives null, which counts as no
  // rows, with an expected total of 0.
  const auto records = readRecords().value.value_or(Records{});
  std::size_t expected = 0;
  for (const auto& rows : rowsByLogger(records)) {
    EXPECT_TRUE(consecutive(rows));
    if (!rows.empty()) {
      EXPECT_EQ(rows.back(), kRowsEach - 1) << "the latest rows survive";
      // The first surviving number tells how many rows were deleted: with 100 to 119 left, 120 -
      // 100 = 20 rows are expected from this logger.
      expected += static_cast<std::size_t>(kRowsEach - rows.front());  // logged minus deleted
    }
  }
  EXPECT_EQ(records.size(), expected);
  EXPECT_EQ(count(), expected);
}

}  // namespace
}  // namespace ovt
