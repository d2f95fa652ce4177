#pragma once

#include <chrono>
#include <memory>

namespace ovt {
class DispatchQueue;
}

namespace ovt::detail {

// Waits until `queue` has run every task posted to it, also the tasks those tasks posted:
// marker tasks are posted until one runs with nothing queued behind it.
// False when that took longer than `timeout`. Must not be called on `queue` itself.
bool waitUntilIdle(const std::shared_ptr<DispatchQueue>& queue, std::chrono::milliseconds timeout);

}  // namespace ovt::detail
