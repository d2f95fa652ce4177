// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <vector>

#include "orvelant/platform/BleCentral.h"

namespace ovt::testing {

// A central delegate that keeps every report and lets a test wait for one.
class CentralRecorder final : public BleCentralDelegate {
 public:
  void centralManagerDidUpdateState(BleCentral& central) override {
    std::lock_guard lock(mutex_);
    states_.push_back(central.state());
    // Pushed in the same critical section as the state, so entry i here belongs to `states_[i]`: a
    // state reported after two advertisements records 2.
    advertisementsBeforeState_.push_back(advertisements_.size());
    changed_.notify_all();
  }
  void centralManagerDidDiscoverPeripheral(BleCentral&, const Advertisement& advertisement) override {
    std::lock_guard lock(mutex_);
    advertisements_.push_back(advertisement);
    changed_.notify_all();
  }

  // Waits until `done(states, advertisements)` holds; false after `timeout`.
  bool waitUntil(const std::function<bool(const std::vector<CentralState>&, const std::vector<Advertisement>&)>& done,
                 std::chrono::seconds timeout = std::chrono::seconds(10)) {
    std::unique_lock lock(mutex_);
    // The predicate is checked before the first sleep, so a report that came before the call
    // counts too. `done` runs with the mutex held and must not call this recorder's own accessors,
    // which would lock it again.
    return changed_.wait_for(lock, timeout, [&] { return done(states_, advertisements_); });
  }
  bool waitForState(CentralState state) {
    // Only the latest state counts: one that was reported and then replaced before the wait does
    // not satisfy it.
    return waitUntil([&](const auto& states, const auto&) { return !states.empty() && states.back() == state; });
  }
  bool waitForAdvertisements(std::size_t count, std::chrono::seconds timeout = std::chrono::seconds(10)) {
    // `count` is the total since the recorder was made, not the number still to come.
    return waitUntil([&](const auto&, const auto& ads) { return ads.size() >= count; }, timeout);
  }
  std::vector<CentralState> states() const {
    std::lock_guard lock(mutex_);
    return states_;
  }
  // For each state report, how many advertisements were reported before it.
  std::vector<std::size_t> advertisementsBeforeStates() const {
    std::lock_guard lock(mutex_);
    return advertisementsBeforeState_;
  }
  std::vector<Advertisement> advertisements() const {
    std::lock_guard lock(mutex_);
    return advertisements_;
  }

 private:
  // Mutable so that the const accessors can lock it while they copy.
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<CentralState> states_;
  std::vector<Advertisement> advertisements_;
  std::vector<std::size_t> advertisementsBeforeState_;
};

}  // namespace ovt::testing
