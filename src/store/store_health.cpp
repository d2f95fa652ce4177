// SPDX-License-Identifier: Apache-2.0
#include "store/store_health.h"

#include <utility>

#include "orvelant/platform/Platform.h"

namespace ovt::detail {

StoreHealthMonitor& StoreHealthMonitor::shared() {
  // Never destroyed: store operations may run on other threads until the process ends.
  static auto* monitor = new StoreHealthMonitor();
  return *monitor;
}

StoreHealth StoreHealthMonitor::snapshot() const {
  std::lock_guard lock(mutex_);
  return health_;
}

void StoreHealthMonitor::opened() {
  std::unique_lock lock(mutex_);
  update(StoreHealth::State::Ready, {}, false, lock);
}

void StoreHealthMonitor::refused(std::string why) {
  std::unique_lock lock(mutex_);
  update(StoreHealth::State::Unavailable, std::move(why), false, lock);
}

void StoreHealthMonitor::logRowsLost(std::uint64_t rows) {
  std::lock_guard lock(mutex_);
  health_.lostLogRows += rows;
}

void StoreHealthMonitor::saveFailed(std::string why, std::size_t unsavedLogRows) {
  std::unique_lock lock(mutex_);
  ++health_.failedSaves;
  health_.unsavedLogRows = unsavedLogRows;
  update(StoreHealth::State::SaveFailing, std::move(why), false, lock);
}

void StoreHealthMonitor::saveSucceeded() {
  std::unique_lock lock(mutex_);
  health_.unsavedLogRows = 0;
  droppedWhileFailing_ = false;
  update(StoreHealth::State::Ready, {}, false, lock);
}

void StoreHealthMonitor::unsavedLogRowsKept(std::size_t rows) {
  std::lock_guard lock(mutex_);
  health_.unsavedLogRows = rows;
}

void StoreHealthMonitor::unsavedLogRowsDropped(std::size_t dropped, std::size_t kept) {
  std::unique_lock lock(mutex_);
  health_.lostLogRows += dropped;
  health_.unsavedLogRows = kept;
  // True for the first drop since the last successful save: the flag stays set until
  // saveSucceeded(), so a long run of drops tells the observer once.
  const bool first = !std::exchange(droppedWhileFailing_, true);
  update(health_.state, health_.error, first, lock);
}

// Must be entered with `lock` held. The observer gets a copy taken under the lock and is called
// after the unlock, so that it can call snapshot() without a deadlock. When there is nothing to
// tell, the lock is left to the caller's scope.
void StoreHealthMonitor::update(StoreHealth::State state, std::string error, bool tell,
                                std::unique_lock<std::mutex>& lock) {
  tell = tell || state != health_.state;
  health_.state = state;
  health_.error = std::move(error);
  if (!tell) return;
  const StoreHealth now = health_;
  lock.unlock();
  if (const auto& observer = Platform::current().storeHealthObserver) observer(now);
}

}  // namespace ovt::detail
