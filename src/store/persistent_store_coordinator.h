#pragma once

#include <filesystem>
#include <memory>

#include "store/managed_object_model.h"
#include "store/sqlite.h"

namespace ovt {

// Binds the object model to its store file: one SQLite connection, opened by
// addSqliteStore. Not thread-safe: its owner serialises the calls.
class PersistentStoreCoordinator {
 public:
  explicit PersistentStoreCoordinator(const ManagedObjectModel& model) : model_(model) {}

  // Opens the store kept in `file`, creating the file (and its directory) when it does
  // not exist. A file of another model or version, a damaged file or one that is not a
  // SQLite database at all is refused, never modified or deleted: false and a log line.
  // The journal is WAL; synchronous FULL or NORMAL as the platform's storeDurability says.
  bool addSqliteStore(const std::filesystem::path& file);

  bool hasStore() const { return connection_ != nullptr; }
  // The store's connection; null before a successful addSqliteStore.
  detail::SqliteConnection* connection() const { return connection_.get(); }
  const ManagedObjectModel& model() const { return model_; }
  const std::filesystem::path& storeFile() const { return file_; }

 private:
  bool refuse(const std::string& why) const;
  bool createSchema(detail::SqliteConnection& db) const;
  bool checkSchema(detail::SqliteConnection& db, std::string& why) const;

  const ManagedObjectModel& model_;
  std::filesystem::path file_;
  std::unique_ptr<detail::SqliteConnection> connection_;
};

}  // namespace ovt
