// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>

#include "orvelant/export.h"

namespace ovt {

/// A serial dispatch queue: tasks run one at a time, in the order they were posted.
///
/// A threaded queue (create) runs its tasks on a thread of its own. A manual queue
/// (createManual) runs them only when its owner calls drain(), on the owner's thread:
/// an application that drives its own main loop, or a test that picks the moment.
/// All member functions are thread-safe.
class OVT_EXPORT DispatchQueue {
 public:
  using Task = std::function<void()>;

  /// A queue with its own thread. The thread ends when the last reference goes;
  /// tasks already posted still run first.
  static std::shared_ptr<DispatchQueue> create(std::string label);
  /// A queue whose tasks run only inside drain().
  static std::shared_ptr<DispatchQueue> createManual(std::string label);

  virtual ~DispatchQueue();
  DispatchQueue(const DispatchQueue&) = delete;
  DispatchQueue& operator=(const DispatchQueue&) = delete;

  const std::string& label() const { return label_; }
  bool isManual() const { return manual_; }

  /// Posts `task` and returns at once; it runs after every task posted before it.
  void async(Task task);
  /// Runs `task` on the queue and waits for it to finish. Called from a task of this
  /// queue (or on a manual queue, from any thread) it runs `task` inline.
  void sync(const Task& task);
  /// True while the calling thread is running a task of this queue.
  bool isCurrent() const;
  /// How many posted tasks have not started yet (a snapshot: other threads may post
  /// meanwhile). Lets a test wait until a queue has nothing left to do.
  std::size_t queuedTasks() const;
  /// Runs the tasks posted so far, and those they post, on the calling thread, until
  /// the queue is empty; returns how many ran. On a threaded queue it waits until every
  /// task posted before the call has run and returns 0.
  std::size_t drain();

 protected:
  DispatchQueue(std::string label, bool manual);

 private:
  struct State;
  std::string label_;
  bool manual_;
  std::shared_ptr<State> state_;
};

}  // namespace ovt
