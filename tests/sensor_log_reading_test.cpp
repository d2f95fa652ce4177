// SPDX-License-Identifier: Apache-2.0
#include "store/sensor_log_reading.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <fstream>
#include <functional>
#include <sched.h>
#include <span>
#include <stdexcept>
#include <nlohmann/json.hpp>

#include "orvelant/OVTCoreDataManager.h"
#include "store/sensor_log_fields.h"
#include "support/store_test_support.h"

namespace ovt {
namespace {

using testing::sensorRecord;
using testing::StorePlatform;

constexpr int kSavedRows = 120;

class SensorLogReadingTest : public ::testing::Test {
 protected:
  SensorLogReadingTest() {
    setenv("TZ", "KST-9", 1);
    tzset();
    for (int i = 0; i < kSavedRows; ++i) insert(i);
    EXPECT_TRUE(context->save());
  }

  // A row with texts that need escaping, empty attributes and dates a few rows apart.
  std::shared_ptr<SensorLog> insert(int i) {
    auto log = std::static_pointer_cast<SensorLog>(context->insertNewObject(context->model().sensorLog()));
    detail::setSensorLogFields(*log, *sensorRecord(i % 5 == 0 ? "q\"uo\\te\n\xFF\xC3\xA9" : "row-" + std::to_string(i), i));
    log->setStatusUpdatedDate(Date(std::chrono::seconds(1458000000 + i / 7)));
    if (i % 3 == 0) log->setTemperature(std::nullopt);
    return log;
  }

  std::string json(const detail::SensorLogReading& reading) {
    auto use = context->exclusiveUse();
    const auto text = detail::sensorLogJSON(*context, reading);
    return text ? std::string(text->begin(), text->end()) : std::string("(none)");
  }

  // The pieces of the streamed text, joined.
  std::string jsonChunks(const detail::SensorLogReading& reading) {
    auto use = context->exclusiveUse();
    std::string text;
    EXPECT_EQ(detail::sensorLogJSONChunks(*context, reading,
                                          [&](std::span<const std::uint8_t> bytes) {
                                            EXPECT_FALSE(bytes.empty());
                                            text.append(bytes.begin(), bytes.end());
                                            return true;
                                          }),
              ManagedObjectContext::ReadEnd::Complete);
    return text.empty() ? std::string("(none)") : text;
  }

  // The records' fields that the steps below change or vary, one line per record.
  static std::string line(const BeaconRecord& record) {
    return record->uniqueId().value_or("-") + " " + std::to_string(record->rssi()) + " " +
           record->temperature().value_or("-") + " " +
           std::to_string(record->statusUpdatedDate().value_or(Date{}).time_since_epoch().count());
  }

  std::vector<std::string> records(const detail::SensorLogReading& reading) {
    auto use = context->exclusiveUse();
    std::vector<std::string> lines;
    for (const auto& record : detail::sensorLogRecords(*context, reading)) lines.push_back(line(record));
    return lines;
  }

  std::vector<std::string> recordBatches(const detail::SensorLogReading& reading) {
    auto use = context->exclusiveUse();
    std::vector<std::string> lines;
    EXPECT_EQ(detail::sensorLogRecordBatches(*context, reading,
                                             [&](std::span<const BeaconRecord> batch) {
                                               EXPECT_FALSE(batch.empty());
                                               for (const auto& record : batch) lines.push_back(line(record));
                                               return true;
                                             }),
              ManagedObjectContext::ReadEnd::Complete);
    return lines;
  }

  std::vector<std::shared_ptr<SensorLog>> saved() {
    std::vector<std::shared_ptr<SensorLog>> logs;
    const auto objects = context->fetch(context->model().sensorLog());
    for (const auto& object : objects.value_or(std::vector<std::shared_ptr<ManagedObject>>{})) {
      logs.push_back(std::static_pointer_cast<SensorLog>(object));
    }
    return logs;
  }

  StorePlatform platform{StoreDurability::Normal};
  std::shared_ptr<ManagedObjectContext> context = OVTCoreDataManager::sharedManagedObjectContext();
};

TEST_F(SensorLogReadingTest, OnlyLogsLongerThanTheThresholdAreReadByReaderThreads) {
  EXPECT_EQ(detail::sensorLogReading(0).readers, 0u);
  EXPECT_EQ(detail::sensorLogReading(detail::kRowsReadInParallel).readers, 0u);
  cpu_set_t processors;
  ASSERT_EQ(sched_getaffinity(0, sizeof processors, &processors), 0);
  EXPECT_EQ(detail::sensorLogReading(detail::kRowsReadInParallel + 1).readers,
            std::clamp<std::size_t>(static_cast<std::size_t>(CPU_COUNT(&processors)), 1, 4));
}

// Each batch is a run of consecutive rows, never empty; the batches in order are the
// whole log, with the unsaved inserts last; a consumer that says stop gets no more.
TEST_F(SensorLogReadingTest, BatchesAreConsecutiveRunsOfTheLogInOrder) {
  context->deleteObject(saved()[40]);
  for (int i = 16; i < 32; ++i) context->deleteObject(saved()[static_cast<std::size_t>(i)]);  // a whole batch
  insert(1000);
  const auto& entity = context->model().sensorLog();
  const std::size_t rssi = 5;  // attribute index of rssi, as the rows list it
  ASSERT_EQ(entity.attributes[rssi].name, "rssi");
  auto use = context->exclusiveUse();
  std::vector<std::int64_t> serial;
  ASSERT_TRUE(context->forEachValues(entity, [&](ManagedObjectContext::Values values) {
    serial.push_back(std::get<std::int64_t>(values[rssi]));
  }));
  for (std::size_t readers : {0, 1, 3}) {
    SCOPED_TRACE(std::to_string(readers) + " readers");
    constexpr std::size_t kSlots = 2;
    std::vector<std::vector<std::int64_t>> making(kSlots), batches;
    const auto read = [&](std::size_t stopAfter) {
      batches.clear();
      return context->readInBatches(
          entity, {.readers = readers,
                   .batchIds = 16,
                   .slots = kSlots,
                   .add = [&](std::size_t slot, ManagedObjectContext::Values values) {
                     making.at(slot).push_back(std::get<std::int64_t>(values[rssi]));
                   },
                   .take = [&](std::size_t slot) {
                     batches.push_back(std::exchange(making[slot], {}));
                     return batches.size() < stopAfter;
                   }});
    };
    ASSERT_EQ(read(SIZE_MAX), ManagedObjectContext::ReadEnd::Complete);
    std::vector<std::int64_t> joined;
    for (const auto& batch : batches) {
      EXPECT_FALSE(batch.empty());
      EXPECT_LE(batch.size(), 16u);
      joined.insert(joined.end(), batch.begin(), batch.end());
    }
    EXPECT_EQ(joined, serial);
    EXPECT_EQ(batches.back(), std::vector<std::int64_t>{1000}) << "the unsaved insert comes last, on its own";
    EXPECT_EQ(read(2), ManagedObjectContext::ReadEnd::Stopped);
    EXPECT_EQ(batches.size(), 2u);
  }
}

// However it is read, in one piece or streamed, alone or by readers, in batches of any
// size, the JSON text is byte for byte the same and the records are the same, whatever
// unsaved work the context holds.
TEST_F(SensorLogReadingTest, HoweverTheLogIsReadItIsTheSame) {
  const std::vector<std::pair<const char*, std::function<void()>>> steps = {
      {"saved rows only", [] {}},
      {"unsaved deletions at the ends and the part boundaries, changes and inserts",
       [&] {
         auto logs = saved();
         for (int i : {0, 29, 30, 59, kSavedRows - 1}) context->deleteObject(logs[i]);
         logs[31]->setUniqueId("changed");
         logs[60]->setTemperature(std::nullopt);
         for (int i = 0; i < 3; ++i) insert(2000 + i);
       }},
      {"deletions saved, leaving gaps in the row ids", [&] {
         EXPECT_TRUE(context->save());
         auto logs = saved();
         for (int i = 0; i < 20; ++i) context->deleteObject(logs[static_cast<std::size_t>(40 + i)]);
         EXPECT_TRUE(context->save());
         insert(3000);
       }},
      {"every row deleted, unsaved inserts only", [&] {
         context->deleteAll(context->model().sensorLog());
         insert(4000);
         insert(4001);
       }},
  };
  for (const auto& [what, step] : steps) {
    SCOPED_TRACE(what);
    step();
    const detail::SensorLogReading whole{.readers = 0, .batchRows = 1 << 20};
    const std::string serial = json(whole);
    const auto parsed = nlohmann::json::parse(serial);
    auto use = context->exclusiveUse();
    EXPECT_EQ(parsed.size(), context->count(context->model().sensorLog()).value());
    const auto serialRecords = records(whole);
    EXPECT_EQ(serialRecords.size(), parsed.size());
    for (const detail::SensorLogReading reading :
         {whole, detail::SensorLogReading{0, 1}, {0, 7}, {1, 30}, {2, 7}, {3, 1}, {4, 30}, {7, 13}, {2, 1 << 20}}) {
      SCOPED_TRACE(std::to_string(reading.readers) + " readers, batches of " + std::to_string(reading.batchRows));
      EXPECT_EQ(json(reading), serial);
      EXPECT_EQ(jsonChunks(reading), serial);
      EXPECT_EQ(records(reading), serialRecords);
      EXPECT_EQ(recordBatches(reading), serialRecords);
    }
  }
}

// The log's columns, in the order of fieldTexts.
const std::vector<std::string> kColumns{"beaconType", "beaconId", "uuid",        "major",    "minor",    "rssi",
                                        "txPower",    "status",   "statusUpdatedDate", "emergency", "battery",
                                        "temperature", "humidity", "uniqueId",   "tbd",      "xAccel",   "yAccel",
                                        "zAccel"};

// Every field of a record as text, in the order of kColumns.
std::vector<std::string> fieldTexts(const OVTBeaconDataModel& r) {
  const auto text = [](const OVTBeaconDataModel::Text& t) { return t ? "\"" + *t + "\"" : std::string("none"); };
  const auto& date = r.statusUpdatedDate();
  return {std::to_string(r.beaconType()), text(r.beaconId()),       text(r.uuid()),
          std::to_string(r.major()),      std::to_string(r.minor()), std::to_string(r.rssi()),
          std::to_string(r.txPower()),    std::to_string(r.status()),
          date ? std::to_string(date->time_since_epoch().count()) : "none",
          std::to_string(r.emergency()),  std::to_string(r.battery()), text(r.temperature()),
          text(r.humidity()),             text(r.uniqueId()),        text(r.tbd()),
          text(r.xAccel()),               text(r.yAccel()),          text(r.zAccel())};
}

// A column left NULL (a text or the date logged as none, or a row written by another
// program) reads back as its field's none or 0, whichever column it is, and the rows
// around it read back as they were logged, however the log is read.
TEST_F(SensorLogReadingTest, EachNullColumnReadsAsItsFieldsNoneOrZero) {
  context->deleteAll(context->model().sensorLog());
  // Every field differs from the empty record's.
  const auto logged = OVTBeaconDataModel::initWithDictionary(SensorDictionary{
      {"beaconType", std::int64_t{2}},        {"beaconId", std::string("0A-1B-2C-3D-4E-5F")},
      {"uuid", std::string("6E400001-B5A3-F393-E0A9-E50E24DCCA9E")}, {"major", std::int64_t{40001}},
      {"minor", std::int64_t{-3}},            {"rssi", std::int64_t{-67}},
      {"txPower", std::int64_t{195}},         {"status", std::int64_t{2}},
      {"statusUpdatedDate", Date(std::chrono::seconds(1458000000))}, {"emergency", std::int64_t{1}},
      {"battery", std::int64_t{90}},          {"temperature", std::string("23.45")},
      {"humidity", std::string("")},          {"uniqueId", std::string("0A-1B-2C-3D-4E-5F-long-id")},
      {"tbd", std::string("0A0B0C")},         {"xAccel", std::string("-12")},
      {"yAccel", std::string("3")},           {"zAccel", std::string("1021")}});
  // A pair of rows per column, and one more.
  for (std::size_t row = 0; row < 2 * (kColumns.size() + 1); ++row) {
    detail::setSensorLogFields(
        *std::static_pointer_cast<SensorLog>(context->insertNewObject(context->model().sensorLog())), *logged);
  }
  ASSERT_TRUE(context->save());
  {
    // The second row of pair i loses column i; that of the last pair every column.
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(platform.storeFile().c_str(), &db), SQLITE_OK);
    const auto nullify = [&](const std::string& assignments, std::size_t row) {
      const std::string sql = "UPDATE SensorLog SET " + assignments +
                              " WHERE objectId = (SELECT objectId FROM SensorLog ORDER BY objectId LIMIT 1 OFFSET " +
                              std::to_string(row) + ")";
      EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
    };
    std::string every;
    for (std::size_t i = 0; i < kColumns.size(); ++i) {
      nullify(kColumns[i] + " = NULL", 2 * i + 1);
      every += (i ? ", " : "") + kColumns[i] + " = NULL";
    }
    nullify(every, 2 * kColumns.size() + 1);
    sqlite3_close(db);
  }
  const auto full = fieldTexts(*logged);
  const auto none = fieldTexts(OVTBeaconDataModel{});
  std::vector<std::vector<std::string>> expected;
  for (std::size_t i = 0; i < kColumns.size(); ++i) {
    expected.push_back(full);
    expected.push_back(full);
    expected.back()[i] = none[i];
  }
  expected.push_back(full);
  expected.push_back(none);

  auto use = context->exclusiveUse();
  for (const detail::SensorLogReading reading : {detail::SensorLogReading{0, 1 << 20}, {0, 3}, {2, 3}}) {
    SCOPED_TRACE(std::to_string(reading.readers) + " readers, batches of " + std::to_string(reading.batchRows));
    std::vector<std::vector<std::string>> atOnce, inBatches;
    for (const auto& record : detail::sensorLogRecords(*context, reading)) atOnce.push_back(fieldTexts(*record));
    EXPECT_EQ(atOnce, expected);
    EXPECT_EQ(detail::sensorLogRecordBatches(*context, reading,
                                             [&](std::span<const BeaconRecord> batch) {
                                               for (const auto& r : batch) inBatches.push_back(fieldTexts(*r));
                                               return true;
                                             }),
              ManagedObjectContext::ReadEnd::Complete);
    EXPECT_EQ(inBatches, expected);
  }
}

// A page of the log damaged on disk: the readers stop at it, the streamed reads end
// Failed after a correct start, and the one-shot reads give what a fetch without a
// result gives, an empty log, rather than part of one.
TEST_F(SensorLogReadingTest, ADamagedPageFailsTheReadInsteadOfShorteningIt) {
  {
    // Into the file itself: the readers open it anew.
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(platform.storeFile().c_str(), &db), SQLITE_OK);
    EXPECT_EQ(sqlite3_exec(db, "PRAGMA wal_checkpoint(TRUNCATE)", nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(db);
  }
  std::string file = testing::fileBytes(platform.storeFile());
  const std::size_t at = file.find("row-61");
  ASSERT_NE(at, std::string::npos);
  const std::size_t pageSize = 256 * static_cast<unsigned char>(file[16]) + static_cast<unsigned char>(file[17]);
  file[at / pageSize * pageSize] = '\x00';  // no b-tree page type
  std::ofstream(platform.storeFile(), std::ios::binary | std::ios::in) << file;

  const detail::SensorLogReading readers{.readers = 2, .batchRows = 16};
  auto use = context->exclusiveUse();
  std::string start;
  EXPECT_EQ(detail::sensorLogJSONChunks(*context, readers,
                                        [&](std::span<const std::uint8_t> bytes) {
                                          start.append(bytes.begin(), bytes.end());
                                          return true;
                                        }),
            ManagedObjectContext::ReadEnd::Failed);
  EXPECT_EQ(start.find("row-61"), std::string::npos);
  EXPECT_EQ(detail::sensorLogRecordBatches(*context, readers, [](auto) { return true; }),
            ManagedObjectContext::ReadEnd::Failed);
  EXPECT_EQ(detail::sensorLogJSON(*context, readers), std::nullopt);
  EXPECT_TRUE(detail::sensorLogRecords(*context, readers).empty());
}

// A consumer that throws ends the read, not the store: the readers stop, the read
// transaction ends, and the next save and read work.
TEST_F(SensorLogReadingTest, AConsumerThatThrowsLeavesTheStoreUsable) {
  for (std::size_t readers : {0, 3}) {
    SCOPED_TRACE(std::to_string(readers) + " readers");
    auto use = context->exclusiveUse();
    EXPECT_THROW(detail::sensorLogJSONChunks(*context, {.readers = readers, .batchRows = 8},
                                             [](auto) -> bool { throw std::runtime_error("consumer"); }),
                 std::runtime_error);
    insert(5000);
    EXPECT_TRUE(context->save());
    EXPECT_EQ(records({.readers = readers, .batchRows = 8}).size(), context->count(context->model().sensorLog()));
  }
}

}  // namespace
}  // namespace ovt
