// SPDX-License-Identifier: Apache-2.0
// The sensor log's retention: old rows deleted in batches, the count kept right, the
// space given back, and what is held in memory left alone.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include "orvelant/OVTCoreDataManager.h"
#include "orvelant/OVTDataManager.h"
#include "orvelant/SensorLog.h"
#include "support/store_test_support.h"

namespace ovt {
namespace {

const Date kStart = Date(std::chrono::seconds(1797580800));

// A sensor's record heard `hours` after kStart.
BeaconRecord heardAt(double hours) {
  const Date heard = kStart + std::chrono::duration_cast<Date::duration>(std::chrono::duration<double>(hours * 3600));
  SensorDictionary d{{"beaconType", std::int64_t{1}}, {"uuid", std::string("FFE0")},  {"rssi", std::int64_t{-60}},
                     {"status", std::int64_t{1}},     {"statusUpdatedDate", heard}, {"uniqueId", std::string("A")},
                     {"temperature", std::string("21.50")}};
  return OVTBeaconDataModel::initWithDictionary(d);
}

std::int64_t pragma(const std::filesystem::path& file, const char* name) {
  sqlite3* db = nullptr;
  sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
  sqlite3_stmt* statement = nullptr;
  sqlite3_prepare_v2(db, (std::string("PRAGMA ") + name).c_str(), -1, &statement, nullptr);
  const std::int64_t value = sqlite3_step(statement) == SQLITE_ROW ? sqlite3_column_int64(statement, 0) : -1;
  sqlite3_finalize(statement);
  sqlite3_close(db);
  return value;
}

std::size_t count() {
  std::size_t counted = 0;
  OVTDataManager::selectBeaconLogAllCountWithCompletionBlock([&](std::size_t n) { counted = n; });
  return counted;
}

TEST(SensorLogRetention, RowsOlderThanTheRetentionGoInBatchesTheCountFollowsAndTheSpaceGoesBack) {
  testing::StorePlatform platform(StoreDurability::Normal);
  auto manager = OVTDataManager::shareInstance();
  // Ten days, one row every three minutes: 4,800 rows; the last three days are kept.
  for (int i = 0; i < 4800; ++i) manager->loggingForSensor(*heardAt(i * 0.05));
  ASSERT_EQ(count(), 4800u);
  EXPECT_EQ(pragma(platform.storeFile(), "auto_vacuum"), 2) << "a new store has incremental vacuum";
  const auto pagesBefore = pragma(platform.storeFile(), "page_count");

  const auto deleted = OVTDataManager::deleteBeaconLogBefore(kStart + std::chrono::hours(24 * 7));
  ASSERT_TRUE(deleted);
  EXPECT_EQ(*deleted, 3360u) << "seven days of rows, in four batches";
  EXPECT_EQ(count(), 1440u);
  EXPECT_EQ(OVTDataManager::deleteBeaconLogBefore(kStart + std::chrono::hours(24 * 7)), 0u) << "nothing left to do";

  OVTCoreDataManager::save();
  const auto pagesAfter = pragma(platform.storeFile(), "page_count");
  EXPECT_LT(pagesAfter, pagesBefore / 2) << pagesBefore << " pages before, " << pagesAfter << " after";
  EXPECT_LT(pragma(platform.storeFile(), "freelist_count"), pagesAfter / 4);

  // Logged after: counted once, whatever the deletes before.
  manager->loggingForSensor(*heardAt(240));
  EXPECT_EQ(count(), 1441u);
}

}  // namespace
}  // namespace ovt
