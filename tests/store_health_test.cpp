// SPDX-License-Identifier: Apache-2.0
#include <gtest/gtest.h>

#include <mutex>
#include <sqlite3.h>

#include "orvelant/OVTCoreDataManager.h"
#include "orvelant/OVTDataManager.h"
#include "store/persistent_store_coordinator.h"
#include "support/store_test_support.h"

namespace ovt {
namespace {

using State = StoreHealth::State;
using testing::sensorRecord;

// The store platform with an observer that keeps what it was told.
struct ObservedStore {
  // The observer captures this, so the object has to stay where it was built. It is set before
  // install(), so that no report of the installed platform can be missed.
  ObservedStore() {
    store.platform.storeHealthObserver = [this](const StoreHealth& health) {
      std::lock_guard lock(mutex);
      told.push_back(health);
    };
    store.install();
  }
  // Returns a copy taken under the lock, so a test can go through the reports while the observer
  // is free to add more.
  std::vector<StoreHealth> seen() {
    std::lock_guard lock(mutex);
    return told;
  }
  static void log(std::int64_t rssi) { OVTDataManager::shareInstance()->loggingForSensor(*sensorRecord("AA", rssi)); }
  // Counts through a read-only connection of its own, so it sees what was committed to the file
  // and not what the manager still holds in memory. A query that gives no row yields -1, which the
  // cast turns into the largest size_t, so it cannot pass for a real count.
  std::size_t rowsInFile() const {
    sqlite3* db = nullptr;
    sqlite3_open_v2(store.storeFile().c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
    sqlite3_stmt* statement = nullptr;
    sqlite3_prepare_v2(db, "SELECT count(*) FROM SensorLog", -1, &statement, nullptr);
    const auto rows = sqlite3_step(statement) == SQLITE_ROW ? sqlite3_column_int64(statement, 0) : -1;
    sqlite3_finalize(statement);
    sqlite3_close(db);
    return static_cast<std::size_t>(rows);
  }
  // Limits the store to the pages it has now, as a full disk would; 0 lifts the limit.
  static void limitPages(bool full) {
    // SQLite keeps max_page_count per connection, so the limit has to be set on the store's own
    // connection; one opened here would not hold it back. The store must already be open.
    auto* db = OVTCoreDataManager::sharedManager()->persistentStoreCoordinator()->connection();
    const auto pages = db->queryInt("PRAGMA page_count").value();
    // With the limit at the present page count, rows still fit into free room of existing pages,
    // and the first save that needs a new page fails as full. A failed ASSERT leaves this helper
    // only, not the test that called it.
    ASSERT_TRUE(db->exec(("PRAGMA max_page_count = " + std::to_string(full ? pages : 1073741823)).c_str()));
  }
  // Counts matching lines, not matches: a line holding the text twice adds one.
  std::size_t linesWith(const std::string& text) const {
    std::size_t n = 0;
    for (const auto& line : store.log->lines()) n += line.find(text) != std::string::npos;
    return n;
  }

  testing::StorePlatform store;
  std::mutex mutex;
  std::vector<StoreHealth> told;
};

TEST(StoreHealth, ARefusedStoreIsUnavailableWithItsCauseAndCountsTheReadingsLost) {
  ObservedStore observed;
  {
    // The inner scope closes the stream, so the garbage is on disk before the first reading makes
    // the manager open the store.
    std::ofstream garbage(observed.store.storeFile(), std::ios::binary);
    garbage << std::string(4096, 'z');
  }
  // Asking for the health does not open the store; the first logged reading does.
  EXPECT_EQ(OVTCoreDataManager::health().state, State::NotOpened);
  ObservedStore::log(-60);
  ObservedStore::log(-61);
  const StoreHealth health = OVTCoreDataManager::health();
  EXPECT_EQ(health.state, State::Unavailable);
  EXPECT_NE(health.error.find("damaged or not a SQLite database"), std::string::npos) << health.error;
  EXPECT_NE(health.error.find(observed.store.storeFile().string()), std::string::npos) << health.error;
  EXPECT_EQ(health.lostLogRows, 2u);
  const auto seen = observed.seen();
  // The second lost reading raised the count to 2 but brought no further report, so the observer
  // cannot be used to follow the count of losses.
  ASSERT_EQ(seen.size(), 1u) << "told once, when the store was refused";
  EXPECT_EQ(seen[0].state, State::Unavailable);
}

TEST(StoreHealth, AFullDiskIsRetriedWithAGrowingPauseAndTheKeptRowsLandInOneSave) {
  ObservedStore observed;
  // Opens the store and saves row 0, which gives limitPages a connection and a page count to work
  // with.
  ObservedStore::log(0);
  EXPECT_EQ(OVTCoreDataManager::health().state, State::Ready);
  ObservedStore::limitPages(true);

  // Rows fill the last page's free room, then the save of one fails.
  std::int64_t logged = 1;
  while (OVTCoreDataManager::health().state == State::Ready && logged < 1000) ObservedStore::log(logged++);
  // If the loop stops with logged at 41, rows 0 to 39 are saved and row 40 is the one whose save
  // failed: 40 rows in the file, and 40 + 1 equals logged. The bound of 1000 ends the loop if the
  // limit never takes hold.
  StoreHealth health = OVTCoreDataManager::health();
  ASSERT_EQ(health.state, State::SaveFailing);
  EXPECT_NE(health.error.find("full"), std::string::npos) << health.error;
  EXPECT_EQ(health.failedSaves, 1u);
  EXPECT_EQ(health.unsavedLogRows, 1u);
  const std::size_t saved = observed.rowsInFile();
  EXPECT_EQ(saved + 1, static_cast<std::size_t>(logged));

  // No retry on every reading: the next comes 0.1 s later, then 0.2 s after that.
  for (int i = 0; i < 20; ++i) ObservedStore::log(logged++);
  EXPECT_EQ(OVTCoreDataManager::health().failedSaves, 1u);
  // The row whose save failed plus the 20 logged during the pause.
  EXPECT_EQ(OVTCoreDataManager::health().unsavedLogRows, 21u);
  observed.store.clock->advance(0.1);
  ObservedStore::log(logged++);
  EXPECT_EQ(OVTCoreDataManager::health().failedSaves, 2u);
  // 0.15 s is past the first pause of 0.1 s but short of the doubled one, so this reading is only
  // kept. The next 0.05 s completes 0.2 s and the third save is tried.
  observed.store.clock->advance(0.15);
  ObservedStore::log(logged++);
  EXPECT_EQ(OVTCoreDataManager::health().failedSaves, 2u) << "the pause has doubled";
  observed.store.clock->advance(0.05);
  ObservedStore::log(logged++);
  EXPECT_EQ(OVTCoreDataManager::health().failedSaves, 3u);
  EXPECT_EQ(observed.linesWith("saving failed"), 3u);

  // Space returns: the next due save writes everything kept, in one save.
  ObservedStore::limitPages(false);
  // The third failure doubled the pause again, to 0.4 s. Lifting the limit writes nothing by
  // itself: the save comes with the next reading logged once the pause is over.
  observed.store.clock->advance(0.4);
  ObservedStore::log(logged++);
  health = OVTCoreDataManager::health();
  EXPECT_EQ(health.state, State::Ready);
  EXPECT_EQ(health.unsavedLogRows, 0u);
  EXPECT_EQ(health.lostLogRows, 0u);
  // A save that succeeds does not reset the count of failed ones.
  EXPECT_EQ(health.failedSaves, 3u);
  EXPECT_EQ(observed.rowsInFile(), static_cast<std::size_t>(logged)) << "nothing was lost";
  EXPECT_EQ(observed.linesWith("saved again after 3 failed saves; 0 unsaved log rows were dropped"), 1u);

  std::vector<State> states;
  for (const auto& told : observed.seen()) states.push_back(told.state);
  // Three saves failed but only one SaveFailing was told: here the observer hears of changes of
  // state, not of each retry.
  EXPECT_EQ(states, (std::vector<State>{State::Ready, State::SaveFailing, State::Ready}));
}

TEST(StoreHealth, PastTheBoundTheOldestUnsavedRowsAreDroppedAndCounted) {
  ObservedStore observed;
  ObservedStore::log(0);
  ObservedStore::limitPages(true);
  std::int64_t logged = 1;
  while (OVTCoreDataManager::health().state == State::Ready && logged < 1000) ObservedStore::log(logged++);
  ASSERT_EQ(OVTCoreDataManager::health().state, State::SaveFailing);
  const std::size_t saved = observed.rowsInFile();

  constexpr std::int64_t kPast = 25;
  // The last row logged is the one whose save failed, so its number equals the count of saved
  // rows.
  const std::int64_t firstUnsaved = logged - 1;
  // The difference is the number of rows logged since saving began to fail, so the loop ends
  // exactly 25 past the bound.
  while (logged - firstUnsaved < static_cast<std::int64_t>(StoreHealth::kMaxUnsavedLogRows) + kPast) {
    ObservedStore::log(logged++);
  }
  StoreHealth health = OVTCoreDataManager::health();
  EXPECT_EQ(health.unsavedLogRows, StoreHealth::kMaxUnsavedLogRows);
  EXPECT_EQ(health.lostLogRows, static_cast<std::uint64_t>(kPast));
  EXPECT_EQ(observed.linesWith("past 10000 unsaved log rows the oldest are dropped"), 1u) << "one line, not one per row";
  const auto seen = observed.seen();
  ASSERT_FALSE(seen.empty());
  // The other 24 drops raised the count without a report, so the last one told still says 1.
  EXPECT_EQ(seen.back().lostLogRows, 1u) << "told at the first drop";

  ObservedStore::limitPages(false);
  // The clock has not moved in this test: an explicit save() does not wait for the pause to end.
  OVTCoreDataManager::save();
  health = OVTCoreDataManager::health();
  EXPECT_EQ(health.state, State::Ready);
  EXPECT_EQ(observed.rowsInFile(), saved + StoreHealth::kMaxUnsavedLogRows);
  EXPECT_EQ(observed.linesWith("25 unsaved log rows were dropped"), 1u);

  // The newest were kept: the first kept row is the one after the dropped.
  std::vector<std::int64_t> rssis;
  OVTDataManager::selectBeaconLogAllWithCompletionBlock([&](const std::vector<BeaconRecord>* records) {
    for (const auto& record : *records) rssis.push_back(record->rssi());
  });
  ASSERT_EQ(rssis.size(), saved + StoreHealth::kMaxUnsavedLogRows);
  // Row numbers serve as RSSI, so they show which rows were kept. With 40 rows saved and a bound
  // of 10000, rows 40 to 64 are dropped, index 40 holds 65 and the last row is 10064.
  EXPECT_EQ(rssis[saved], firstUnsaved + kPast);
  EXPECT_EQ(rssis.back(), logged - 1);
}

TEST(StoreHealth, ATagWhoseSaveFailedShowsAsFailing) {
  ObservedStore observed;
  // The small tag opens the store and is saved before the limit is set, so the big one is the
  // first to fail.
  OVTDataManager::setBeaconTagWithData(OVTDataManager::Bytes{1}, "small");
  ObservedStore::limitPages(true);
  // 64 KiB does not fit into the free room of existing pages, so this one save is enough to fail;
  // no filling loop is needed.
  OVTDataManager::setBeaconTagWithData(OVTDataManager::Bytes(64 * 1024, 7), "big");
  EXPECT_EQ(OVTCoreDataManager::health().state, State::SaveFailing);
  ObservedStore::limitPages(false);
  OVTDataManager::setBeaconTagWithData(OVTDataManager::Bytes{2}, "after");
  EXPECT_EQ(OVTCoreDataManager::health().state, State::Ready) << "a tag saves at once, whatever the pause";
}

}  // namespace
}  // namespace ovt
