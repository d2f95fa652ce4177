// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <chrono>
#include <filesystem>

namespace ovt::detail {

// Takes turns at writing between the processes that share a store file, so that one
// that writes without pause (a scan logging every reading) cannot starve the others,
// as SQLite's own busy wait can: a writer waits at a turnstile, takes the writer lock
// from there and leaves the turnstile. While one writes, the next waits for the writer
// lock holding the turnstile, so the first, coming back, queues behind it.
//
// The two locks are open-file-description locks on a lock file beside the store (the
// store file itself must not be opened outside SQLite: closing a descriptor of it would
// drop SQLite's own locks); the kernel releases them when a process dies. Without the
// lock file (a read-only directory) turns are not taken and SQLite's busy wait alone
// decides. Not thread-safe: its owner serialises the calls.
class WriteTurns {
 public:
  // `lockFile` is created when missing.
  explicit WriteTurns(const std::filesystem::path& lockFile);
  ~WriteTurns();
  WriteTurns(const WriteTurns&) = delete;
  WriteTurns& operator=(const WriteTurns&) = delete;

  // Waits for this process's turn to write, at most `limit`: false when it did not come.
  bool take(std::chrono::milliseconds limit);
  // Ends the turn taken (no-op without one).
  void release();

 private:
  bool held_ = false;
  int fd_ = -1;
};

// Holds a turn for a scope.
class WriteTurn {
 public:
  WriteTurn(WriteTurns& turns, std::chrono::milliseconds limit) : turns_(turns), taken_(turns.take(limit)) {}
  ~WriteTurn() { turns_.release(); }
  WriteTurn(const WriteTurn&) = delete;
  WriteTurn& operator=(const WriteTurn&) = delete;
  explicit operator bool() const { return taken_; }

 private:
  WriteTurns& turns_;
  bool taken_;
};

}  // namespace ovt::detail
