// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <chrono>
#include <memory>
#include <vector>

namespace ovt {
class DispatchQueue;
}

namespace ovt::detail {

// Waits until `queue` has run every task posted to it, also the tasks those tasks posted:
// marker tasks are posted until one runs with nothing queued behind it.
// False when that took longer than `timeout`. Must not be called on `queue` itself.
bool waitUntilIdle(const std::shared_ptr<DispatchQueue>& queue, std::chrono::milliseconds timeout);

// Waits until the threaded queues among `queues` are idle all at once: none runs a task and
// none has one queued, so none can post work to another (manual queues run only when their
// owner drains them and are left out). False when that took longer than `timeout`. Must not
// be called on any of the queues.
bool waitUntilAllIdle(std::vector<std::shared_ptr<DispatchQueue>> queues, std::chrono::milliseconds timeout);

}  // namespace ovt::detail
