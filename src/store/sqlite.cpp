// SPDX-License-Identifier: Apache-2.0
#include "store/sqlite.h"

namespace ovt::detail {

SqliteStatement::SqliteStatement(sqlite3* db, std::string_view sql) {
  if (sqlite3_prepare_v3(db, sql.data(), static_cast<int>(sql.size()), SQLITE_PREPARE_PERSISTENT, &stmt_,
                         nullptr) != SQLITE_OK) {
    sqlite3_finalize(stmt_);
    stmt_ = nullptr;
  }
}

SqliteStatement::~SqliteStatement() { sqlite3_finalize(stmt_); }

SqliteStatement& SqliteStatement::operator=(SqliteStatement&& other) noexcept {
  if (this != &other) {
    sqlite3_finalize(stmt_);
    stmt_ = std::exchange(other.stmt_, nullptr);
  }
  return *this;
}

SqliteConnection::SqliteConnection(const std::filesystem::path& file, int flags) {
  if (sqlite3_open_v2(file.c_str(), &db_, flags, nullptr) != SQLITE_OK) {
    // SQLite can hand out a handle even when opening fails. The message belongs to that handle, so
    // it is copied before the close.
    openError_ = db_ ? sqlite3_errmsg(db_) : "out of memory";
    sqlite3_close(db_);
    db_ = nullptr;
    return;
  }
  sqlite3_extended_result_codes(db_, 1);
}

// The v2 close waits for statements not yet finalized, so a statement may outlive its connection
// object.
SqliteConnection::~SqliteConnection() { sqlite3_close_v2(db_); }

bool SqliteConnection::exec(const char* sql) { return sqlite3_exec(db_, sql, nullptr, nullptr, nullptr) == SQLITE_OK; }

std::optional<std::int64_t> SqliteConnection::queryInt(std::string_view sql) {
  SqliteStatement statement(db_, sql);
  if (!statement || statement.step() != SQLITE_ROW) return std::nullopt;
  return statement.columnInt(0);
}

std::string SqliteConnection::error() const { return db_ ? sqlite3_errmsg(db_) : openError_; }

}  // namespace ovt::detail
