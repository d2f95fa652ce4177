// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "orvelant/export.h"

namespace ovt {

/// A persistent key-value store: booleans, integers, doubles and texts under text
/// keys, kept as a JSON file. Reads see the latest write at once; synchronize()
/// writes the file atomically (temporary file, fsync, rename). A missing file reads as
/// empty; a damaged one reads as empty, is logged and is renamed aside, never
/// overwritten. Thread-safe.
class OVT_EXPORT UserDefaults {
 public:
  using Value = std::variant<bool, std::int64_t, double, std::string>;

  /// Opens (or starts) the store kept in `file`.
  static std::shared_ptr<UserDefaults> open(std::filesystem::path file);
  virtual ~UserDefaults() = default;

  virtual std::optional<Value> objectForKey(const std::string& key) const = 0;
  virtual void setObject(const std::string& key, Value value) = 0;
  virtual void removeObjectForKey(const std::string& key) = 0;
  /// Writes the store to its file now; false (and a log line) when that failed.
  virtual bool synchronize() = 0;
  virtual const std::filesystem::path& file() const = 0;

  /// Typed reads as the phone OS gives them: absent (or of another kind that cannot
  /// be converted) gives false, 0 or 0.0; numbers convert between each other.
  bool boolForKey(const std::string& key) const;
  std::int64_t integerForKey(const std::string& key) const;
  double doubleForKey(const std::string& key) const;
  std::optional<std::string> stringForKey(const std::string& key) const;
  void setBool(const std::string& key, bool v) { setObject(key, v); }
  void setInteger(const std::string& key, std::int64_t v) { setObject(key, v); }
  void setDouble(const std::string& key, double v) { setObject(key, v); }
  void setString(const std::string& key, std::string v) { setObject(key, std::move(v)); }
};

}  // namespace ovt
