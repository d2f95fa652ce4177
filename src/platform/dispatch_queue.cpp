// SPDX-License-Identifier: Apache-2.0
#include "orvelant/platform/DispatchQueue.h"

#include <condition_variable>
#include <deque>
#include <future>
#include <mutex>
#include <thread>

namespace ovt {
namespace {
thread_local const DispatchQueue* tCurrentQueue = nullptr;

// Marks the calling thread as running `queue` for the lifetime of the scope.
class CurrentQueueScope {
 public:
  // Remembers the queue marked before, as scopes nest: a task of one queue may sync() onto a
  // manual one, and isCurrent() must be right again afterwards.
  explicit CurrentQueueScope(const DispatchQueue* queue) : saved_(tCurrentQueue) { tCurrentQueue = queue; }
  ~CurrentQueueScope() { tCurrentQueue = saved_; }
  CurrentQueueScope(const CurrentQueueScope&) = delete;
  CurrentQueueScope& operator=(const CurrentQueueScope&) = delete;

 private:
  const DispatchQueue* saved_;
};
}  // namespace

struct DispatchQueue::State {
  std::mutex mutex;
  std::condition_variable wake;
  std::deque<Task> tasks;
  bool stopping = false;
  std::thread thread;
};

DispatchQueue::DispatchQueue(std::string label, bool manual)
    : label_(std::move(label)), manual_(manual), state_(std::make_shared<State>()) {}

std::shared_ptr<DispatchQueue> DispatchQueue::create(std::string label) {
  struct Threaded : DispatchQueue {
    explicit Threaded(std::string l) : DispatchQueue(std::move(l), false) {}
  };
  auto queue = std::make_shared<Threaded>(std::move(label));
  // The thread holds the state, not the queue, so dropping the queue ends it.
  auto state = queue->state_;
  const DispatchQueue* self = queue.get();
  // `self` serves isCurrent() as an address to compare and is not dereferenced, since the queue
  // may be destroyed while its last tasks still run.
  state->thread = std::thread([state, self] {
    CurrentQueueScope scope(self);
    std::unique_lock lock(state->mutex);
    for (;;) {
      state->wake.wait(lock, [&] { return state->stopping || !state->tasks.empty(); });
      if (state->tasks.empty()) return;  // stopping and drained
      Task task = std::move(state->tasks.front());
      state->tasks.pop_front();
      lock.unlock();
      task();
      task = nullptr;  // release captures outside the lock, on this thread
      lock.lock();
    }
  });
  return queue;
}

std::shared_ptr<DispatchQueue> DispatchQueue::createManual(std::string label) {
  struct Manual : DispatchQueue {
    explicit Manual(std::string l) : DispatchQueue(std::move(l), true) {}
  };
  return std::make_shared<Manual>(std::move(label));
}

DispatchQueue::~DispatchQueue() {
  // Without a thread to finish them, the tasks left on a manual queue are dropped unrun; a
  // threaded queue runs its remaining ones first.
  if (manual_) return;
  {
    std::lock_guard lock(state_->mutex);
    state_->stopping = true;
  }
  state_->wake.notify_all();
  // A thread cannot join itself. Detached, it goes on through its own reference to the state, runs
  // what is left and ends.
  if (state_->thread.get_id() == std::this_thread::get_id()) {
    state_->thread.detach();  // the last reference went inside one of our own tasks
  } else if (state_->thread.joinable()) {
    state_->thread.join();
  }
}

void DispatchQueue::async(Task task) {
  {
    std::lock_guard lock(state_->mutex);
    state_->tasks.push_back(std::move(task));
  }
  state_->wake.notify_one();
}

void DispatchQueue::sync(const Task& task) {
  // Waiting for the queue from one of its own tasks would never end, so the task runs in place; on
  // a manual queue it thereby overtakes the tasks already queued.
  if (manual_ || isCurrent()) {
    CurrentQueueScope scope(this);
    task();
    return;
  }
  std::promise<void> done;
  auto finished = done.get_future();
  // Joins the back of the queue, so the tasks queued before it have run when sync() returns; an
  // empty task thus serves as a barrier. Capturing by reference works because this call waits.
  async([&] {
    task();
    done.set_value();
  });
  finished.wait();
}

bool DispatchQueue::isCurrent() const { return tCurrentQueue == this; }

std::size_t DispatchQueue::queuedTasks() const {
  std::lock_guard lock(state_->mutex);
  return state_->tasks.size();
}

std::size_t DispatchQueue::drain() {
  // A threaded queue's own thread does the work, so nothing is counted and 0 is returned whatever
  // ran.
  if (!manual_) {
    if (!isCurrent()) sync([] {});
    return 0;
  }
  CurrentQueueScope scope(this);
  std::size_t ran = 0;
  for (;;) {
    Task task;
    {
      std::lock_guard lock(state_->mutex);
      // Tasks added by running tasks are run and counted too, so one that keeps requeuing itself
      // keeps drain() from returning.
      if (state_->tasks.empty()) return ran;
      task = std::move(state_->tasks.front());
      state_->tasks.pop_front();
    }
    task();
    ++ran;
  }
}

}  // namespace ovt
