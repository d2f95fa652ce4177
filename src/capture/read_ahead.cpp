// SPDX-License-Identifier: Apache-2.0
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "orvelant/capture/Capture.h"

namespace ovt {
namespace {

// Batches of events pass from the reading thread to next(); spent batches go back, so
// that their storage is reused.
class ReadAhead final : public CaptureSource {
 public:
  // Takes over the source; from here on only the reading thread calls its next().
  explicit ReadAhead(std::unique_ptr<CaptureSource> source) : source_(std::move(source)) {
    thread_ = std::thread([this] { read(); });
  }

  ~ReadAhead() override {
    {
      // Without the mutex, closing_ could change between the reader's test of it and its going to
      // sleep, and the wake-up below would be lost.
      std::lock_guard lock(mutex_);
      closing_ = true;
    }
    changed_.notify_all();
    // closing_ is tested only between batches, so this may wait until the batch being read is full
    // or the source ends.
    thread_.join();
  }

  bool next(CaptureEvent& event) override {
    // The lock is taken only once per batch; the other calls just step through current_.
    if (at_ == current_.size()) {
      std::unique_lock lock(mutex_);
      if (!current_.empty()) spent_.push_back(std::move(current_));
      current_.clear();
      at_ = 0;
      // If a batch is ready, the lock stays held until the pop below, so a reader woken here
      // because four batches were waiting then finds three.
      changed_.notify_all();
      changed_.wait(lock, [this] { return !ready_.empty() || ended_; });
      if (ready_.empty()) return false;
      current_ = std::move(ready_.front());
      ready_.pop_front();
    }
    // Swapping, not moving, leaves the caller's old event in the batch, whose storage goes round
    // again through spent_.
    std::swap(event, current_[at_++]);
    return true;
  }

 private:
  static constexpr std::size_t kBatch = 2048;
  static constexpr std::size_t kBatchesAhead = 4;

  void read() {
    for (;;) {
      std::vector<CaptureEvent> batch;
      {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [this] { return closing_ || ready_.size() < kBatchesAhead; });
        if (closing_) return;
        if (!spent_.empty()) {
          batch = std::move(spent_.back());
          spent_.pop_back();
        }
      }
      batch.resize(kBatch);
      std::size_t n = 0;
      while (n < kBatch && source_->next(batch[n])) ++n;
      batch.resize(n);
      std::lock_guard lock(mutex_);
      // An empty batch must not be queued, as next() would index into it. 4096 events give two
      // full batches, then a round with n = 0 that only sets ended_.
      if (n > 0) ready_.push_back(std::move(batch));
      if (n < kBatch) ended_ = true;
      changed_.notify_all();
      if (ended_) return;
    }
  }

  std::unique_ptr<CaptureSource> source_;
  std::vector<CaptureEvent> current_;  // next()'s batch; only next() touches it
  std::size_t at_ = 0;

  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<std::vector<CaptureEvent>> ready_;
  std::vector<std::vector<CaptureEvent>> spent_;
  bool ended_ = false;
  bool closing_ = false;
  std::thread thread_;  // last: it uses everything above
};

}  // namespace

std::unique_ptr<CaptureSource> readAhead(std::unique_ptr<CaptureSource> source) {
  return std::make_unique<ReadAhead>(std::move(source));
}

}  // namespace ovt
