// SPDX-License-Identifier: Apache-2.0
#include "log_retention.h"

#include <fmt/format.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>

#include "command.h"
#include "orvelant/OVTDataManager.h"
#include "orvelant/platform/Platform.h"

namespace ovt::tool {
namespace {

// Deletes log rows older than the kept span, once at setup and then from the delegate's beacon
// callback. There is no timer: a beacon that arrives at or after nextAt triggers the next round,
// so none happens while no beacons come. The callback shares one Retention with its copies.
constexpr auto kPruneEvery = std::chrono::hours(1);

struct Retention {
  std::chrono::system_clock::duration kept;
  std::atomic<std::int64_t> nextAt{0};  // ns since the epoch on the platform clock
  std::atomic<bool> warned{false};

  std::optional<std::uint64_t> prune() {
    const Date now = Platform::current().clock->now();
    // Set before deleting, so that a failed round also waits an hour and is not repeated at the
    // next beacon.
    nextAt = (now + kPruneEvery).time_since_epoch().count();
    return OVTDataManager::deleteBeaconLogBefore(now - kept);
  }
};

}  // namespace

void keepLogRetention(OVTContextManagerDelegate& delegate, double days) {
  auto retention = std::make_shared<Retention>();
  // Fractions count: 0.5 days is 43200 seconds.
  retention->kept = std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::duration<double>(days * 86400));
  if (!retention->prune()) throw Failure("cannot keep the sensor log's retention: deleting its old rows failed");
  // The old callback is moved into the new one before the assignment replaces it. Retention is
  // held by pointer because its atomics cannot be copied, which std::function needs.
  delegate.contextManagerForBeacon = [before = std::move(delegate.contextManagerForBeacon), retention](
                                         OVTContextManager& manager, const BeaconRecord& record) {
    if (before) before(manager, record);
    if (Platform::current().clock->now().time_since_epoch().count() < retention->nextAt) return;
    // exchange returns the old value, so only the first failure prints the warning.
    if (!retention->prune() && !retention->warned.exchange(true)) {
      std::fprintf(stderr, "warning: the sensor log's old rows could not be deleted; trying again in an hour\n");
    }
  };
}

}  // namespace ovt::tool
