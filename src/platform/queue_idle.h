#pragma once

#include <chrono>

namespace ovt {
class DispatchQueue;
}

namespace ovt::detail {

// Waits until `queue` has run every task posted to it, also the tasks those tasks posted:
// a marker task is posted and awaited until one runs with nothing queued behind it.
// False when that took longer than `timeout`. Must not be called on `queue` itself.
bool waitUntilIdle(DispatchQueue& queue, std::chrono::milliseconds timeout);

}  // namespace ovt::detail
