// SPDX-License-Identifier: Apache-2.0
#include "orvelant/platform/Simulation.h"

#include <memory>
#include <vector>

#include "orvelant/platform/Platform.h"
#include "platform/queue_idle.h"

namespace ovt {

// Must not run on any of the queues it collects, the main queue included, since it blocks until
// they are idle. Components may share a queue: waitUntilAllIdle() drops duplicates, and leaves out
// null and manual queues.
bool waitUntilQuiet(const SimulatedBluetooth& bluetooth, const SimulatedLocation& location,
                    std::chrono::milliseconds timeout) {
  std::vector<std::shared_ptr<DispatchQueue>> queues;
  for (const auto& central : bluetooth.centrals()) queues.push_back(central->queue());
  for (const auto& manager : location.managers()) queues.push_back(manager->queue());
  queues.push_back(Platform::current().mainQueue);
  return detail::waitUntilAllIdle(std::move(queues), timeout);
}

}  // namespace ovt
