// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>

#include "orvelant/StoreHealth.h"

namespace ovt::detail {

// The store's health as the store stack records it: one per process, as the store
// stack is. Any thread may read it; the platform's observer hears of each change of
// state and of the first rows dropped while saves fail, outside the monitor's lock.
class StoreHealthMonitor {
 public:
  static StoreHealthMonitor& shared();

  StoreHealth snapshot() const;

  void opened();
  void refused(std::string why);
  // Log rows that were given to a store that is unavailable.
  void logRowsLost(std::uint64_t rows);
  void saveFailed(std::string why, std::size_t unsavedLogRows);
  void saveSucceeded();
  // Rows kept unsaved while a retry waits for its time.
  void unsavedLogRowsKept(std::size_t rows);
  // `dropped` of the oldest unsaved log rows gave way to newer ones; `kept` remain.
  void unsavedLogRowsDropped(std::size_t dropped, std::size_t kept);

 private:
  // Sets the state; tells the observer when `tell` or the state changed.
  void update(StoreHealth::State state, std::string error, bool tell, std::unique_lock<std::mutex>& lock);

  mutable std::mutex mutex_;
  StoreHealth health_;
  bool droppedWhileFailing_ = false;
};

}  // namespace ovt::detail
