// SPDX-License-Identifier: Apache-2.0
#include <gtest/gtest.h>

#include <thread>

#include "orvelant/OVTCoreDataManager.h"
#include "orvelant/OVTUserDataModel.h"
#include "orvelant/SensorLog.h"
#include "support/store_test_support.h"

namespace ovt {
namespace {

using testing::fileBytes;
using testing::StorePlatform;

// Checks the store stack from its first use to a second process: the manager and its context are
// made on demand, saved objects are fetched again elsewhere, a save without changes leaves the
// files alone, and a file that is no database is refused and kept as it is. A StorePlatform has to
// exist before the manager is first asked for, since it supplies the directory and the log. The
// tests then compare what the manager returns with the log lines and the bytes on disk.
constexpr char kCoordinatorLine[] = "-[OVTCoreDataManager persistentStoreCoordinator]";

TEST(StoreStack, IsCreatedLazilyWithItsLogLinesInOrder) {
  StorePlatform platform;
  auto manager = OVTCoreDataManager::sharedManager();
  EXPECT_EQ(OVTCoreDataManager::sharedManager(), manager);
  EXPECT_EQ(platform.log->lines(), std::vector<std::string>{"CoreDataManager initializing"});
  // The flag is set and written before any store file exists.
  EXPECT_TRUE(UserDefaults::open(platform.documentsDirectory() / "UserDefaults.json")->boolForKey("CoredataCreateOnce"));
  // Making the manager does not touch the store; asking for the context below does.
  EXPECT_FALSE(std::filesystem::exists(platform.storeFile()));

  auto context = manager->managedObjectContext();
  ASSERT_NE(context, nullptr);
  EXPECT_EQ(platform.log->lines(),
            (std::vector<std::string>{"CoreDataManager initializing", "QQ", "AA", kCoordinatorLine}));
  EXPECT_TRUE(std::filesystem::exists(platform.storeFile()));

  EXPECT_EQ(manager->managedObjectContext(), context);
  EXPECT_EQ(OVTCoreDataManager::sharedManagedObjectContext(), context);
  EXPECT_EQ(platform.log->lines().size(), 4u) << "a created context is returned without log lines";
  EXPECT_EQ(manager->persistentStoreCoordinator(), manager->persistentStoreCoordinator());
  // One line comes from creating the context and two from the calls just above.
  EXPECT_EQ(platform.log->count(kCoordinatorLine), 3u) << "the coordinator's getter logs on every call";
}

TEST(StoreStack, SharedManagerIsCreatedOnceFromTwoThreads) {
  StorePlatform platform;
  std::shared_ptr<OVTCoreDataManager> first, second;
  std::thread a([&] { first = OVTCoreDataManager::sharedManager(); });
  std::thread b([&] { second = OVTCoreDataManager::sharedManager(); });
  a.join();
  b.join();
  EXPECT_EQ(first, second);
  // Equal pointers alone would not show a second manager that was made and thrown away; its log
  // line would.
  EXPECT_EQ(platform.log->count("CoreDataManager initializing"), 1u);
}

TEST(StoreStack, ObjectsSavedInOneProcessAreFetchedInTheNext) {
  // The body runs in two processes: the child takes this branch, writes and returns, while the
  // parent starts it below and reads the result.
  if (testing::childDocuments()) {
    StorePlatform platform;
    auto tag = std::dynamic_pointer_cast<OVTUserDataModel>(
        OVTCoreDataManager::insertNewObjectForEntityForName("OVTUserDataModel"));
    ASSERT_NE(tag, nullptr);
    tag->setUuid("door");
    tag->setUserData(OVTUserDataModel::Bytes{1, 2, 3});
    auto log = std::dynamic_pointer_cast<SensorLog>(OVTCoreDataManager::insertNewObjectForEntityForName("SensorLog"));
    ASSERT_NE(log, nullptr);
    // The largest value lies beyond SQLite's signed 64-bit integers, so it comes back only if
    // storing and loading convert it consistently.
    log->setBeaconType(std::numeric_limits<std::uint64_t>::max());
    log->setRssi(-70);
    // Near this date a double counting seconds moves in steps of about 240 ns, so the last digits
    // survive only if the nanoseconds are kept exactly.
    log->setStatusUpdatedDate(Date(std::chrono::nanoseconds(1458000000123456789)));
    // Inserted objects live in the context until this call; without it the parent would find no
    // rows.
    OVTCoreDataManager::save();
    return;
  }
  StorePlatform platform;
  // The child has to finish before the parent first asks for its manager, so that the parent opens
  // a file which already holds the rows.
  ASSERT_EQ(testing::runCurrentTestInChild(platform.documentsDirectory()), 0);

  auto manager = OVTCoreDataManager::sharedManager();
  auto tags = manager->fetch("OVTUserDataModel");
  ASSERT_TRUE(tags);
  ASSERT_EQ(tags->size(), 1u);
  const auto& tag = static_cast<const OVTUserDataModel&>(*tags->front());
  EXPECT_EQ(tag.uuid(), "door");
  EXPECT_EQ(tag.userData(), (OVTUserDataModel::Bytes{1, 2, 3}));

  auto logs = manager->fetch("SensorLog");
  ASSERT_TRUE(logs);
  ASSERT_EQ(logs->size(), 1u);
  const auto& log = static_cast<const SensorLog&>(*logs->front());
  EXPECT_EQ(log.beaconType(), std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(log.rssi(), -70);
  EXPECT_EQ(log.statusUpdatedDate(), Date(std::chrono::nanoseconds(1458000000123456789)));
  EXPECT_EQ(log.uuid(), std::nullopt) << "attributes never set stay empty";
  EXPECT_EQ(log.major(), std::nullopt);
}

TEST(StoreStack, FetchGivesEmptyListsAndNoneForUnknownEntities) {
  StorePlatform platform;
  auto manager = OVTCoreDataManager::sharedManager();
  auto logs = manager->fetch("SensorLog");
  ASSERT_TRUE(logs);
  EXPECT_TRUE(logs->empty());
  // No value means the fetch could not be made, while an empty list means it was made and found
  // nothing.
  EXPECT_FALSE(manager->fetch("Nothing"));
  EXPECT_EQ(OVTCoreDataManager::insertNewObjectForEntityForName("Nothing"), nullptr);
}

TEST(StoreStack, SaveContextWithoutChangesWritesNothing) {
  StorePlatform platform;
  auto manager = OVTCoreDataManager::sharedManager();
  // Gives the first saveContext something to write, so that the write-ahead log is not empty.
  OVTCoreDataManager::insertNewObjectForEntityForName("SensorLog");
  manager->saveContext();
  // SQLite puts commits into the -wal file first, so comparing the store file alone would miss a
  // write. The check for a non-empty journal keeps the test from comparing two missing files.
  const auto wal = platform.storeFile().string() + "-wal";
  const std::string store = fileBytes(platform.storeFile()), journal = fileBytes(wal);
  ASSERT_FALSE(journal.empty());
  manager->saveContext();
  OVTCoreDataManager::save();
  EXPECT_EQ(fileBytes(platform.storeFile()), store);
  EXPECT_EQ(fileBytes(wal), journal);
}

TEST(StoreStack, AStoreThatCannotBeOpenedGivesNoContextForTheProcess) {
  StorePlatform platform;
  // The temporary stream is closed at the end of this statement, so the text is on disk before it
  // is read back.
  std::ofstream(platform.storeFile(), std::ios::binary) << "not a database, and it must stay as it is";
  const std::string before = fileBytes(platform.storeFile());

  auto manager = OVTCoreDataManager::sharedManager();
  EXPECT_EQ(manager->managedObjectContext(), nullptr);
  const auto lines = platform.log->lines();
  // The four lines of a normal creation, then the one that tells of the refusal.
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_EQ(lines[3], kCoordinatorLine);
  EXPECT_NE(lines[4].find("was not opened"), std::string::npos);

  platform.log->clear();
  EXPECT_EQ(manager->managedObjectContext(), nullptr);
  EXPECT_EQ(platform.log->lines(), std::vector<std::string>{"QQ"}) << "creation is not tried again";
  EXPECT_FALSE(manager->fetch("SensorLog"));
  EXPECT_EQ(OVTCoreDataManager::insertNewObjectForEntityForName("SensorLog"), nullptr);
  // Without a context both saves must return quietly and leave the foreign file byte for byte as
  // it was.
  manager->saveContext();
  OVTCoreDataManager::save();
  EXPECT_EQ(fileBytes(platform.storeFile()), before);
}

}  // namespace
}  // namespace ovt
