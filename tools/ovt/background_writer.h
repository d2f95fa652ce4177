// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

namespace ovt::tool {

// Writes to a file on a thread of its own, in pieces of a megabyte, so that the thread
// that makes the output does not wait for the disk. write() and finish() from one
// thread at a time.
class BackgroundWriter {
 public:
  explicit BackgroundWriter(std::FILE* out);
  // Writes what is left; errors are then lost: call finish() to see them.
  ~BackgroundWriter();
  BackgroundWriter(const BackgroundWriter&) = delete;
  BackgroundWriter& operator=(const BackgroundWriter&) = delete;

  void write(std::string_view text);
  // Waits until everything written has reached the file; false when any write failed.
  bool finish();

 private:
  static constexpr std::size_t kPiece = 1 << 20;

  // Hands the filled piece to the thread, after the piece before it is written.
  void handOver();

  std::FILE* out_;
  std::string filling_;

  std::mutex mutex_;
  std::condition_variable changed_;
  std::string handed_;  // waiting for the thread; empty when it has taken it
  bool busy_ = false;   // the thread is writing
  bool failed_ = false;
  bool closing_ = false;
  std::thread thread_;
};

}  // namespace ovt::tool
