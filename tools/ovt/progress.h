// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <string>
#include <thread>

namespace ovt::tool {

// A progress line on stderr for work that may take long. It appears only when stderr
// is a terminal and the work has lasted half a second, is redrawn ten times a second
// from a thread of its own, and is cleared when the object goes.
class Progress {
 public:
  explicit Progress(std::string label);
  ~Progress();
  Progress(const Progress&) = delete;
  Progress& operator=(const Progress&) = delete;

  // `done` of `total` bytes (total 0: not known, the line shows `done`); before the
  // first call the line shows elapsed time only.
  void update(std::size_t done, std::size_t total);

 private:
  void draw(bool& shown);

  const std::string label_;
  const std::chrono::steady_clock::time_point started_ = std::chrono::steady_clock::now();
  std::atomic<std::size_t> done_{0};
  std::atomic<std::size_t> total_{0};
  std::mutex mutex_;
  std::condition_variable wake_;
  bool finished_ = false;
  std::thread thread_;
};

}  // namespace ovt::tool
