#include "platform/queue_idle.h"

#include <future>
#include <memory>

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

}  // namespace ovt::detail
