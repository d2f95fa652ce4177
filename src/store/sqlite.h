// SPDX-License-Identifier: Apache-2.0
#pragma once

#include "orvelant/export.h"

#include <sqlite3.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

namespace ovt::detail {

// One prepared statement. Values are bound by position (1-based) and never pasted
// into SQL text. After step() gives a row, the column views stay valid until the next
// step() or reset().
class OVT_EXPORT SqliteStatement {
 public:
  SqliteStatement() = default;
  SqliteStatement(sqlite3* db, std::string_view sql);
  ~SqliteStatement();
  SqliteStatement(SqliteStatement&& other) noexcept : stmt_(std::exchange(other.stmt_, nullptr)) {}
  SqliteStatement& operator=(SqliteStatement&& other) noexcept;
  SqliteStatement(const SqliteStatement&) = delete;
  SqliteStatement& operator=(const SqliteStatement&) = delete;

  explicit operator bool() const { return stmt_ != nullptr; }

  void bindNull(int index) { sqlite3_bind_null(stmt_, index); }
  void bindInt(int index, std::int64_t value) { sqlite3_bind_int64(stmt_, index, value); }
  void bindDouble(int index, double value) { sqlite3_bind_double(stmt_, index, value); }
  // The text must stay alive until the statement is reset.
  void bindText(int index, std::string_view text) {
    sqlite3_bind_text64(stmt_, index, text.data(), text.size(), SQLITE_STATIC, SQLITE_UTF8);
  }
  // A zero-length blob stays a blob (not NULL). The bytes must outlive the reset.
  void bindBlob(int index, std::span<const std::uint8_t> bytes) {
    if (bytes.empty()) {
      sqlite3_bind_zeroblob(stmt_, index, 0);
    } else {
      sqlite3_bind_blob64(stmt_, index, bytes.data(), bytes.size(), SQLITE_STATIC);
    }
  }

  // SQLITE_ROW, SQLITE_DONE or an error code.
  int step() { return sqlite3_step(stmt_); }
  // Ready to run again; clears the bindings too.
  void reset() {
    sqlite3_reset(stmt_);
    sqlite3_clear_bindings(stmt_);
  }

  // The column's value, to read with the sqlite3_value functions (fewer checks per read).
  sqlite3_value* columnValue(int column) const { return sqlite3_column_value(stmt_, column); }
  bool isNull(int column) const { return sqlite3_column_type(stmt_, column) == SQLITE_NULL; }
  std::int64_t columnInt(int column) const { return sqlite3_column_int64(stmt_, column); }
  double columnDouble(int column) const { return sqlite3_column_double(stmt_, column); }
  std::string_view columnText(int column) const {
    const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, column));
    return {text ? text : "", static_cast<std::size_t>(sqlite3_column_bytes(stmt_, column))};
  }
  std::span<const std::uint8_t> columnBlob(int column) const {
    const auto* bytes = static_cast<const std::uint8_t*>(sqlite3_column_blob(stmt_, column));
    return {bytes, bytes ? static_cast<std::size_t>(sqlite3_column_bytes(stmt_, column)) : 0};
  }

 private:
  sqlite3_stmt* stmt_ = nullptr;
};

// Resets a statement when the scope ends, so that it never holds a read transaction
// open or keeps bound views past their lifetime.
class OVT_EXPORT StatementReset {
 public:
  explicit StatementReset(SqliteStatement& statement) : statement_(statement) {}
  ~StatementReset() { statement_.reset(); }
  StatementReset(const StatementReset&) = delete;
  StatementReset& operator=(const StatementReset&) = delete;

 private:
  SqliteStatement& statement_;
};

// One connection to a database file.
class OVT_EXPORT SqliteConnection {
 public:
  // Opens `file` with the sqlite3_open_v2 `flags`; check isOpen() and error().
  SqliteConnection(const std::filesystem::path& file, int flags);
  ~SqliteConnection();
  SqliteConnection(const SqliteConnection&) = delete;
  SqliteConnection& operator=(const SqliteConnection&) = delete;

  bool isOpen() const { return db_ != nullptr; }
  sqlite3* handle() const { return db_; }
  // Runs statements without results; false on the first failure (see error()).
  bool exec(const char* sql);
  // The first column of the first row of `sql`, or none on failure or no row.
  std::optional<std::int64_t> queryInt(std::string_view sql);
  // The connection's latest error message.
  std::string error() const;
  std::int64_t lastInsertRowid() const { return sqlite3_last_insert_rowid(db_); }

 private:
  sqlite3* db_ = nullptr;
  std::string openError_;
};

}  // namespace ovt::detail
