// SPDX-License-Identifier: Apache-2.0
#include "background_writer.h"

namespace ovt::tool {

// Moves text to the file through swapped buffers, so the caller can fill one piece while the
// thread writes another. write() gathers text in filling_, which the thread never touches;
// handOver() swaps it into handed_ under mutex_, and the thread swaps that into a string of its
// own and writes it unlocked. finish() hands over the rest and waits for the thread to go idle,
// which the destructor also does before it sets closing_.
BackgroundWriter::BackgroundWriter(std::FILE* out) : out_(out) {
  filling_.reserve(kPiece);
  thread_ = std::thread([this] {
    std::string writing;
    std::unique_lock lock(mutex_);
    for (;;) {
      changed_.wait(lock, [this] { return closing_ || !handed_.empty(); });
      // The wait ends with handed_ empty only when closing_ is set, so a piece handed over before
      // closing is still written.
      if (handed_.empty()) return;
      writing.swap(handed_);
      // Set before the unlock: handed_ is already empty here, and finish() would otherwise take
      // the piece for written.
      busy_ = true;
      lock.unlock();
      const bool written = std::fwrite(writing.data(), 1, writing.size(), out_) == writing.size();
      writing.clear();
      lock.lock();
      busy_ = false;
      failed_ = failed_ || !written;
      changed_.notify_all();
    }
  });
}

BackgroundWriter::~BackgroundWriter() {
  finish();
  {
    std::lock_guard lock(mutex_);
    closing_ = true;
  }
  changed_.notify_all();
  thread_.join();
}

void BackgroundWriter::write(std::string_view text) {
  filling_.append(text);
  if (filling_.size() >= kPiece) handOver();
}

void BackgroundWriter::handOver() {
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [this] { return handed_.empty(); });
  // handed_ is empty at this point, so the swap also leaves filling_ empty for the next piece.
  handed_.swap(filling_);
  changed_.notify_all();
}

bool BackgroundWriter::finish() {
  if (!filling_.empty()) handOver();
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [this] { return handed_.empty() && !busy_; });
  failed_ = failed_ || std::fflush(out_) != 0 || std::ferror(out_);
  return !failed_;
}

}  // namespace ovt::tool
