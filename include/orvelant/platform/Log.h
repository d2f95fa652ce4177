// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "orvelant/export.h"

namespace ovt {

/// Where the library's text log goes: one call of write() per log line, from any
/// thread. Implementations must be thread-safe.
class OVT_EXPORT LogSink {
 public:
  virtual ~LogSink() = default;
  virtual void write(std::string_view line) = 0;
};

/// The default: one line per call on stderr, prefixed as the phone OS's log does,
/// "2026-12-18 09:33:19.123456+0000 ovt[1234:5678] text".
class OVT_EXPORT StderrLogSink final : public LogSink {
 public:
  void write(std::string_view line) override;
};

/// Keeps every line in memory, for tests.
class OVT_EXPORT CapturingLogSink final : public LogSink {
 public:
  void write(std::string_view line) override;
  std::vector<std::string> lines() const;
  /// How many lines equal `line` exactly.
  std::size_t count(std::string_view line) const;
  bool contains(std::string_view line) const { return count(line) > 0; }
  void clear();

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
};

/// Drops every line.
class OVT_EXPORT NullLogSink final : public LogSink {
 public:
  void write(std::string_view) override {}
};

}  // namespace ovt
