// SPDX-License-Identifier: Apache-2.0
#include "store/persistent_store_coordinator.h"

#include <fmt/format.h>

#include <thread>

#include "orvelant/platform/Platform.h"
#include "platform/log.h"

namespace ovt {
namespace {

using detail::SqliteConnection;
using detail::SqliteStatement;
using Verdict = detail::StoreFileIdentity::Verdict;

// Beside the store: the lock file of the processes' write turns.
constexpr char kWriteTurnsSuffix[] = "-writers";

std::string describe(const detail::StoreFileIdentity& identity) {
  switch (identity.verdict) {
    case Verdict::NotSqlite:
      return "it is damaged or not a SQLite database";
    case Verdict::OtherModel:
      return fmt::format("it was written under another object model (application id {:#x}, expected {:#x})",
                         static_cast<std::uint32_t>(identity.applicationId),
                         static_cast<std::uint32_t>(ManagedObjectModel::kApplicationId));
    case Verdict::OtherVersion:
      return fmt::format("it was written under version {} of the object model, this library reads version {}",
                         identity.version, ManagedObjectModel::kVersion);
    case Verdict::Unreadable:
      return "it cannot be read: " + identity.detail;
    default:
      return {};
  }
}

}  // namespace

bool PersistentStoreCoordinator::refuse(const std::string& why) {
  refusal_ = why;
  detail::logf("%s was not opened: %s; the sensor log and the beacon tags are unavailable in this process",
               file_.string(), why);
  return false;
}

bool PersistentStoreCoordinator::addSqliteStore(const std::filesystem::path& file) {
  if (connection_) return true;
  file_ = file;
  auto identity = detail::identifyStoreFile(file_);
  // A process killed in a commit leaves a hot journal: the header may show a page that
  // the rollback takes back. The file is judged as SQLite's recovery leaves it.
  auto journal = file_;
  journal += "-journal";
  std::error_code journalError;
  if (identity.verdict != Verdict::Missing && std::filesystem::file_size(journal, journalError) > 0 && !journalError) {
    SqliteConnection(file_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX).queryInt("PRAGMA page_count");
    identity = detail::identifyStoreFile(file_);
  }
  const bool isNew = identity.verdict == Verdict::Missing || identity.verdict == Verdict::Empty ||
                     identity.verdict == Verdict::Blank;
  if (!isNew && identity.verdict != Verdict::ThisModel) return refuse(describe(identity) + " (no migration)");

  if (isNew) {
    std::error_code ec;
    std::filesystem::create_directories(file_.parent_path(), ec);
    if (ec) return refuse("its directory cannot be created: " + ec.message());
  }
  auto lockFile = file_;
  lockFile += kWriteTurnsSuffix;
  std::error_code ec;
  const bool hadLockFile = std::filesystem::exists(lockFile, ec);
  turns_ = std::make_unique<detail::WriteTurns>(lockFile);
  auto refuseAndTidy = [&](const std::string& why) {
    turns_.reset();
    if (!hadLockFile) std::filesystem::remove(lockFile, ec);
    return refuse(why);
  };

  const int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX | (isNew ? SQLITE_OPEN_CREATE : 0);
  auto db = std::make_unique<SqliteConnection>(file_, flags);
  if (!db->isOpen()) return refuseAndTidy("SQLite cannot open it: " + db->error());
  sqlite3_busy_timeout(db->handle(), static_cast<int>(kWriteWait.count()));

  const std::string why = prepare(*db, isNew);
  if (!why.empty()) return refuseAndTidy(why);
  connection_ = std::move(db);
  return true;
}

std::string PersistentStoreCoordinator::prepare(SqliteConnection& db, bool isNew) const {
  // In a turn: processes opening a new file at once write its schema one after the other.
  detail::WriteTurn turn(*turns_, kWriteWait);
  if (!turn) return "another process kept it busy for too long";
  // A journal may also come between the look at the header and here: a file empty after
  // recovery is a new store.
  const bool empty = isNew || db.queryInt("PRAGMA page_count") == 0;
  std::string why;
  if (empty && !createSchema(db)) {
    // Someone else may have written the file meanwhile: judge what is there now.
    db.exec("ROLLBACK");
    why = "its schema cannot be written: " + db.error();
    if (!checkSchema(db, why)) return why;
  } else if (!empty && !checkSchema(db, why)) {
    return why;
  }
  if (!setUpJournal(db)) return "its journal cannot be set up: " + db.error();
  return {};
}

bool PersistentStoreCoordinator::setUpJournal(SqliteConnection& db) const {
  // The schema is stamped before the journal mode changes, so a file is ours from its
  // first commit on. Full: a commit survives a power cut; Normal: a power cut may lose
  // the last commits but never damages the file.
  const bool full = Platform::current().storeDurability == StoreDurability::Full;
  if (!db.exec(full ? "PRAGMA synchronous=FULL" : "PRAGMA synchronous=NORMAL")) return false;
  // Changing a new file to WAL needs it to itself: another process that has just opened
  // it may be reading its header. SQLite answers busy at once then, without waiting.
  const auto deadline = std::chrono::steady_clock::now() + kWriteWait;
  auto pause = std::chrono::milliseconds(1);
  for (;;) {
    SqliteStatement mode(db.handle(), "PRAGMA journal_mode=WAL");
    if (mode && mode.step() == SQLITE_ROW && mode.columnText(0) == "wal") return true;
    const int code = sqlite3_extended_errcode(db.handle()) & 0xff;
    if ((code != SQLITE_BUSY && code != SQLITE_LOCKED) || std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(pause);
    pause = std::min(pause * 2, std::chrono::milliseconds(50));
  }
}

bool PersistentStoreCoordinator::createSchema(SqliteConnection& db) const {
  // Before the first table: a retention's deletes can give the space back. It is a
  // commit of its own, of the first page only (a blank file, see identifyStoreHeader).
  if (!db.exec("PRAGMA auto_vacuum = INCREMENTAL") || !db.exec("BEGIN IMMEDIATE")) return false;
  // Still empty: nobody else created it between the look at its header and now.
  if (db.queryInt("SELECT count(*) FROM sqlite_schema") != 0 || db.queryInt("PRAGMA application_id") != 0) {
    return false;
  }
  return db.exec(model_.schemaSql().c_str()) && db.exec("COMMIT");
}

bool PersistentStoreCoordinator::checkSchema(SqliteConnection& db, std::string& why) const {
  const auto applicationId = db.queryInt("PRAGMA application_id");
  const auto version = db.queryInt("PRAGMA user_version");
  if (!applicationId || !version) {
    why = "it is damaged or not a SQLite database: " + db.error();
    return false;
  }
  if (*applicationId != ManagedObjectModel::kApplicationId || *version != ManagedObjectModel::kVersion) {
    why = describe(detail::StoreFileIdentity{*applicationId != ManagedObjectModel::kApplicationId ? Verdict::OtherModel : Verdict::OtherVersion,
                    static_cast<std::int32_t>(*applicationId), static_cast<std::int32_t>(*version)}) +
          " (no migration)";
    return false;
  }
  std::string sql = "SELECT count(*) FROM sqlite_schema WHERE type = 'table' AND name IN ('entityRowCounts'";
  for (const auto& entity : model_.entities()) sql += ", '" + std::string(entity.name) + "'";
  sql += ")";
  const auto tables = db.queryInt(sql);
  if (tables != static_cast<std::int64_t>(model_.entities().size() + 1)) {
    why = tables ? "it is damaged: tables of the object model are missing"
                 : "it is damaged or not a SQLite database: " + db.error();
    return false;
  }
  return true;
}

}  // namespace ovt
