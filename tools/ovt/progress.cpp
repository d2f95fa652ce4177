// SPDX-License-Identifier: Apache-2.0
#include "progress.h"

#include <fmt/format.h>
#include <unistd.h>

#include <cstdio>

namespace ovt::tool {

// Runs a thread that redraws the line until the object goes. It waits on wake_ with a 100 ms
// limit: a timeout draws, finished_ ends the loop. update only stores two atomics, so the working
// thread does not wait for the terminal.
Progress::Progress(std::string label) : label_(std::move(label)) {
  if (!isatty(STDERR_FILENO)) return;
  thread_ = std::thread([this] {
    bool shown = false;
    std::unique_lock lock(mutex_);
    while (!wake_.wait_for(lock, std::chrono::milliseconds(100), [this] { return finished_; })) draw(shown);
    // Erases the line only if one was drawn; short work leaves no trace.
    if (shown) std::fputs("\r\x1b[K", stderr);
  });
}

Progress::~Progress() {
  // No thread was started when stderr is not a terminal.
  if (!thread_.joinable()) return;
  {
    std::lock_guard lock(mutex_);
    // Set under the mutex, so the change cannot fall between the thread's check and its wait.
    finished_ = true;
  }
  wake_.notify_one();
  thread_.join();
}

void Progress::update(std::size_t done, std::size_t total) {
  total_ = total;
  done_ = done;
}

void Progress::draw(bool& shown) {
  const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - started_).count();
  if (elapsed < 0.5) return;
  shown = true;
  const std::size_t total = total_.load();
  if (total == 0) {
    const double megabytes = static_cast<double>(done_.load()) / 1e6;
    std::fprintf(stderr, "\r%s %.0f MB %.1f s\x1b[K", label_.c_str(), megabytes, elapsed);
  } else {
    constexpr int kWidth = 30;
    const double part = static_cast<double>(done_.load()) / static_cast<double>(total);
    // Rounded down: 50 of 200 gives 7.5, so 7 '#' and 23 dots.
    const int filled = static_cast<int>(part * kWidth);
    std::fprintf(stderr, "\r%s [%s%s] %3.0f%%\x1b[K", label_.c_str(), std::string(filled, '#').c_str(),
                 std::string(kWidth - filled, '.').c_str(), part * 100);
  }
  std::fflush(stderr);
}

}  // namespace ovt::tool
