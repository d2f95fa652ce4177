// SPDX-License-Identifier: Apache-2.0
#include "platform/queue_idle.h"

#include <algorithm>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>

#include "orvelant/platform/DispatchQueue.h"

namespace ovt::detail {

bool waitUntilIdle(const std::shared_ptr<DispatchQueue>& queue, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // The marker looks at the queue from the queue itself: everything posted before it has
    // run, nothing else runs, so what it finds queued is all the work left. Shared with the
    // marker, which may outlive a wait that timed out.
    auto idle = std::make_shared<std::promise<bool>>();
    auto answer = idle->get_future();
    queue->async([idle, weak = std::weak_ptr<DispatchQueue>(queue)] {
      const auto self = weak.lock();
      idle->set_value(self && self->queuedTasks() == 0);
    });
    if (answer.wait_until(deadline) != std::future_status::ready) return false;
    if (answer.get()) return true;
  }
}

bool waitUntilAllIdle(std::vector<std::shared_ptr<DispatchQueue>> queues, std::chrono::milliseconds timeout) {
  std::erase_if(queues, [](const auto& queue) { return !queue || queue->isManual(); });
  std::sort(queues.begin(), queues.end());
  queues.erase(std::unique(queues.begin(), queues.end()), queues.end());  // a marker must not wait for itself
  if (queues.empty()) return true;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  // One round posts a marker to every queue; each marker holds its queue until all of them
  // run. At that moment no queue runs anything else, so nothing can be posted, and what
  // is queued behind the markers is all the work left. Shared with the markers, which may
  // outlive a wait that timed out.
  struct Round {
    std::mutex mutex;
    std::condition_variable everyMarkerRuns;
    std::size_t running = 0;
    bool over = false;
    std::promise<bool> idle;
  };
  std::vector<std::weak_ptr<DispatchQueue>> watched(queues.begin(), queues.end());
  for (;;) {
    auto round = std::make_shared<Round>();
    auto answer = round->idle.get_future();
    for (const auto& queue : queues) {
      queue->async([round, watched, deadline] {
        std::unique_lock lock(round->mutex);
        if (++round->running < watched.size()) {
          round->everyMarkerRuns.wait_until(lock, deadline, [&] { return round->over; });
          return;
        }
        round->over = true;
        round->idle.set_value(std::all_of(watched.begin(), watched.end(), [](const auto& weak) {
          const auto queue = weak.lock();
          return !queue || queue->queuedTasks() == 0;
        }));
        round->everyMarkerRuns.notify_all();
      });
    }
    if (answer.wait_until(deadline) != std::future_status::ready) return false;
    if (answer.get()) return true;
  }
}

}  // namespace ovt::detail
