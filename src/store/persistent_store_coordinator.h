// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>

#include "store/managed_object_model.h"
#include "store/sqlite.h"
#include "store/write_turns.h"

namespace ovt {

// Binds the object model to its store file: one SQLite connection, opened by
// addSqliteStore. Not thread-safe: its owner serialises the calls.
class PersistentStoreCoordinator {
 public:
  explicit PersistentStoreCoordinator(const ManagedObjectModel& model) : model_(model) {}

  // Opens the store kept in `file`, creating the file (and its directory) when it does
  // not exist. A file of another model or version, a damaged file or one that is not a
  // SQLite database at all is refused, never modified or deleted: false and a log line.
  // It is judged after SQLite's recovery, so a file that a process killed while creating
  // it leaves stamped beside a hot journal, and that the rollback empties, is a new store.
  // The journal is WAL; synchronous FULL or NORMAL as the platform's storeDurability says.
  // Processes opening one new file at once wait for each other: the schema is written
  // and the journal set up in a write turn, the journal retried while others read.
  bool addSqliteStore(const std::filesystem::path& file);

  // How long a write waits for its turn (and SQLite for a lock) before it fails.
  static constexpr std::chrono::milliseconds kWriteWait{10000};

  bool hasStore() const { return connection_ != nullptr; }
  // The store's connection; null before a successful addSqliteStore.
  detail::SqliteConnection* connection() const { return connection_.get(); }
  const ManagedObjectModel& model() const { return model_; }
  const std::filesystem::path& storeFile() const { return file_; }
  // Why addSqliteStore refused the file; empty when it did not.
  const std::string& refusal() const { return refusal_; }
  // The write turns of the store's processes; a write transaction begins in one.
  detail::WriteTurns& writeTurns() const { return *turns_; }

 private:
  bool refuse(const std::string& why);
  bool createSchema(detail::SqliteConnection& db) const;
  // Writes or checks the schema and sets up the journal, in a write turn: why the file
  // is refused, or empty.
  std::string prepare(detail::SqliteConnection& db, bool isNew) const;
  bool setUpJournal(detail::SqliteConnection& db) const;
  bool checkSchema(detail::SqliteConnection& db, std::string& why) const;

  const ManagedObjectModel& model_;
  std::filesystem::path file_;
  std::string refusal_;
  std::unique_ptr<detail::WriteTurns> turns_;
  std::unique_ptr<detail::SqliteConnection> connection_;
};

}  // namespace ovt
