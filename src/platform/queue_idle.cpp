#include "platform/queue_idle.h"

#include <future>
#include <memory>

#include "orvelant/platform/DispatchQueue.h"

namespace ovt::detail {

bool waitUntilIdle(DispatchQueue& queue, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // Shared with the marker, which may outlive a wait that timed out.
    auto reached = std::make_shared<std::promise<void>>();
    auto future = reached->get_future();
    queue.async([reached] { reached->set_value(); });
    if (future.wait_until(deadline) != std::future_status::ready) return false;
    if (queue.queuedTasks() == 0) return true;
  }
}

}  // namespace ovt::detail
