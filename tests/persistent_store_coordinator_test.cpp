// SPDX-License-Identifier: Apache-2.0
#include "store/persistent_store_coordinator.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <csignal>
#include <cstring>
#include <fstream>

#include "support/store_test_support.h"

namespace ovt {
namespace {

using testing::childDocuments;
using testing::fileBytes;
using testing::runCurrentTestInChild;
using testing::StorePlatform;

// The temporary stream closes at the end of the statement, so the file is complete on disk before
// the caller opens it with SQLite. Binary mode keeps the bytes unchanged.
void writeFile(const std::filesystem::path& file, const std::string& bytes) {
  std::ofstream(file, std::ios::binary) << bytes;
}

// A SQLite file made by another program: `setup` runs on a fresh database.
void writeSqliteFile(const std::filesystem::path& file, const char* setup) {
  // A failed ASSERT here leaves this helper, not the calling test, which then runs on with
  // whatever file exists.
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(file.c_str(), &db), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(db, setup, nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
  // Closing the last connection makes SQLite checkpoint and remove a write-ahead log, so the WAL
  // case below also ends as a single file.
  sqlite3_close(db);
}

std::int64_t pragma(const PersistentStoreCoordinator& coordinator, const char* name) {
  return coordinator.connection()->queryInt(std::string("PRAGMA ") + name).value_or(-1);
}

TEST(PersistentStoreCoordinator, NewFileIsStampedWithTheModelAndOpenedInWal) {
  for (const auto durability : {StoreDurability::Full, StoreDurability::Normal}) {
    StorePlatform platform(durability);
    // The test does not create "nested" itself, so adding the store has to cope with a parent
    // directory that is not there yet.
    const auto file = platform.documentsDirectory() / "nested" / "ServiceModel.sqlite";
    PersistentStoreCoordinator coordinator(ManagedObjectModel::shared());
    ASSERT_TRUE(coordinator.addSqliteStore(file));
    EXPECT_EQ(pragma(coordinator, "application_id"), ManagedObjectModel::kApplicationId);
    EXPECT_EQ(pragma(coordinator, "user_version"), ManagedObjectModel::kVersion);
    EXPECT_EQ(coordinator.connection()->queryInt("SELECT count(*) FROM SensorLog"), 0);
    // SQLite reports synchronous as a number: 2 is FULL and 1 is NORMAL.
    EXPECT_EQ(pragma(coordinator, "synchronous"), durability == StoreDurability::Full ? 2 : 1);
    // journal_mode answers with text, so the integer helper above does not fit and the row is read
    // through a statement.
    detail::SqliteStatement mode(coordinator.connection()->handle(), "PRAGMA journal_mode");
    ASSERT_EQ(mode.step(), SQLITE_ROW);
    EXPECT_EQ(mode.columnText(0), "wal");
  }
}

TEST(PersistentStoreCoordinator, AnEmptyFileOrOneWhoseCreationStoppedAfterItsFirstPageBecomesANewStore) {
  for (const bool blank : {false, true}) {
    SCOPED_TRACE(blank ? "one blank page" : "empty");
    StorePlatform platform;
    if (blank) {
      // Setting auto_vacuum on a fresh database writes its first page but creates no table.
      writeSqliteFile(platform.storeFile(), "PRAGMA auto_vacuum = INCREMENTAL");
    } else {
      writeFile(platform.storeFile(), "");
    }
    PersistentStoreCoordinator coordinator(ManagedObjectModel::shared());
    EXPECT_TRUE(coordinator.addSqliteStore(platform.storeFile())) << coordinator.refusal();
    EXPECT_EQ(pragma(coordinator, "application_id"), ManagedObjectModel::kApplicationId);
    // 2 is INCREMENTAL. The plain empty file never had this setting, so for that pass the value
    // has to come from creating the store.
    EXPECT_EQ(pragma(coordinator, "auto_vacuum"), 2);
  }
}

// SQLite's default file system, except that the process kills itself when a commit
// deletes its rollback journal: the file is written, the journal still hot.
int (*realDelete)(sqlite3_vfs*, const char*, int) = nullptr;
// The length check keeps the pointer inside the name: "a.sqlite-journal" has 16 characters, so the
// comparison starts at index 8. SIGKILL cannot be caught, so no destructor or SQLite cleanup runs
// and the journal stays on disk. Other deletions pass through to the real function.
int deleteOrDieAtTheJournal(sqlite3_vfs* vfs, const char* name, int syncDir) {
  const std::size_t length = std::strlen(name);
  if (length > 8 && std::strcmp(name + length - 8, "-journal") == 0) std::raise(SIGKILL);
  return realDelete(vfs, name, syncDir);
}

TEST(PersistentStoreCoordinator, AStoreWhoseCreatorWasKilledMidCommitIsCreatedAgain) {
  StorePlatform platform;
  // The test body runs in two processes. The child takes this branch and dies inside
  // addSqliteStore; the parent skips it, starts the child and examines what it left behind.
  if (childDocuments()) {
    // Static because SQLite keeps the pointer it is given at registration. Copying the default
    // leaves all other file operations as they were.
    static sqlite3_vfs dying = *sqlite3_vfs_find(nullptr);
    // Must be saved before xDelete is replaced, or the replacement would end up calling itself.
    realDelete = dying.xDelete;
    dying.zName = "ovt-dying";
    dying.xDelete = deleteOrDieAtTheJournal;
    // The 1 makes this the default file system, so a database opened without naming one uses it.
    sqlite3_vfs_register(&dying, 1);
    PersistentStoreCoordinator coordinator(ManagedObjectModel::shared());
    coordinator.addSqliteStore(platform.storeFile());
    ADD_FAILURE() << "the stamp's commit did not delete a journal";
    return;
  }
  // A process ended by a signal is given as 128 plus the signal number, here 128 + 9 = 137.
  ASSERT_EQ(runCurrentTestInChild(platform.documentsDirectory()), 128 + SIGKILL);
  auto journal = platform.storeFile();
  // Appending with += extends the file name; the / operator would name an entry below the store
  // file.
  journal += "-journal";
  ASSERT_TRUE(std::filesystem::exists(journal)) << "the kill left no hot journal";
  ASSERT_NE(detail::identifyStoreFile(platform.storeFile()).verdict, detail::StoreFileIdentity::Verdict::Empty)
      << "the file has pages that the rollback takes back";

  // The replaced file system was registered in the child alone, so this open uses the normal one.
  // SQLite rolls the hot journal back when it first reads the file, and the store is then created
  // from what remains.
  PersistentStoreCoordinator coordinator(ManagedObjectModel::shared());
  ASSERT_TRUE(coordinator.addSqliteStore(platform.storeFile())) << coordinator.refusal();
  EXPECT_EQ(pragma(coordinator, "application_id"), ManagedObjectModel::kApplicationId);
  EXPECT_EQ(coordinator.connection()->queryInt("SELECT count(*) FROM SensorLog"), 0);
  EXPECT_FALSE(std::filesystem::exists(journal));
  EXPECT_TRUE(platform.log->lines().empty());
}

TEST(PersistentStoreCoordinator, FilesItCannotOwnAreRefusedAndLeftByteForByte) {
  struct Case {
    const char* name;
    std::function<void(const std::filesystem::path&)> make;
    const char* reason;  // part of the log line
  };
  // The truncated header passes the length 16 explicitly so that the zero byte ending SQLite's
  // magic text is kept. With "abc" the file has 19 bytes, far short of the 100-byte database
  // header.
  const std::vector<Case> cases{
      {"garbage", [](auto& f) { writeFile(f, std::string(4096, '\x5a')); }, "damaged or not a SQLite database"},
      {"truncated header", [](auto& f) { writeFile(f, std::string("SQLite format 3\0", 16) + "abc"); },
       "damaged or not a SQLite database"},
      {"another program's database",
       [](auto& f) { writeSqliteFile(f, "CREATE TABLE notes(body TEXT); INSERT INTO notes VALUES('keep me');"); },
       "another object model"},
      {"another program's database in WAL mode",
       [](auto& f) { writeSqliteFile(f, "PRAGMA journal_mode=WAL; CREATE TABLE t(x); PRAGMA wal_checkpoint;"); },
       "another object model"},
      {"a later version of this model",
       [](auto& f) {
         // This case and the next carry the same application_id. Version 2 is refused for its
         // number although SensorLog exists; version 1 gets past that check and is refused for its
         // tables.
         writeSqliteFile(f, "CREATE TABLE SensorLog(x); PRAGMA application_id = 1331057747; PRAGMA user_version = 2;");
       },
       "version 2 of the object model"},
      {"this model's stamp without its tables",
       [](auto& f) { writeSqliteFile(f, "CREATE TABLE x(y); PRAGMA application_id = 1331057747; PRAGMA user_version = 1;"); },
       "tables of the object model are missing"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StorePlatform platform;
    const auto file = platform.storeFile();
    c.make(file);
    const std::string before = fileBytes(file);
    // Counting directory entries reveals a journal, WAL or shared-memory file that merely opening
    // the database could leave beside it.
    const auto filesBefore = std::distance(std::filesystem::directory_iterator(platform.documentsDirectory()), {});

    PersistentStoreCoordinator coordinator(ManagedObjectModel::shared());
    EXPECT_FALSE(coordinator.addSqliteStore(file));
    EXPECT_FALSE(coordinator.hasStore());

    EXPECT_EQ(fileBytes(file), before);
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(platform.documentsDirectory()), {}), filesBefore)
        << "nothing may be created next to the file";
    const auto lines = platform.log->lines();
    // Must stop the test on failure, because the checks below index the first line.
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find(file.string() + " was not opened"), std::string::npos) << lines[0];
    EXPECT_NE(lines[0].find(c.reason), std::string::npos) << lines[0];
  }
}

TEST(PersistentStoreCoordinator, ADirectoryThatCannotBeCreatedIsReported) {
  StorePlatform platform;
  // A regular file in the place of a parent directory makes creation fail whatever the user's
  // permissions are, even for root.
  writeFile(platform.documentsDirectory() / "blocker", "a file where a directory should be");
  PersistentStoreCoordinator coordinator(ManagedObjectModel::shared());
  EXPECT_FALSE(coordinator.addSqliteStore(platform.documentsDirectory() / "blocker" / "ServiceModel.sqlite"));
  ASSERT_EQ(platform.log->lines().size(), 1u);
  EXPECT_NE(platform.log->lines()[0].find("directory cannot be created"), std::string::npos);
}

}  // namespace
}  // namespace ovt
