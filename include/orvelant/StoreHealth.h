// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

namespace ovt {

/// What an application can learn about the store (ServiceModel.sqlite) of this process:
/// whether it is open, whether its saves succeed, and what was not stored. The log and
/// tag operations report no errors themselves; a failure of theirs shows here, through
/// OVTCoreDataManager::health() and Platform::storeHealthObserver.
struct StoreHealth {
  enum class State {
    /// No operation has used the store yet in this process.
    NotOpened,
    /// Open, and the latest save succeeded (or there was none yet).
    Ready,
    /// Open, but the latest save failed (`error` says why): its work is kept in memory,
    /// seen by reads, and saved by a later save that succeeds.
    SaveFailing,
    /// The file was refused or could not be opened (`error` says why): the log and the
    /// tags are unavailable for the rest of the process.
    Unavailable,
  };

  /// At most this many log rows wait in memory while saves fail; past it the oldest
  /// are dropped (and counted in lostLogRows).
  static constexpr std::size_t kMaxUnsavedLogRows = 10000;

  State state = State::NotOpened;
  /// Unavailable: why the store was not opened. SaveFailing: the cause of the latest
  /// failed save. Otherwise empty.
  std::string error;
  /// Log rows kept in memory waiting for a save that succeeds.
  std::size_t unsavedLogRows = 0;
  /// Log rows that will never be stored: logged while the store was unavailable, or
  /// dropped (oldest first) because more than kMaxUnsavedLogRows were waiting.
  std::uint64_t lostLogRows = 0;
  /// Saves that failed in this process.
  std::uint64_t failedSaves = 0;
};

/// Told of each change of the store's state (refused, a save failed, saves succeed
/// again) and of the first rows dropped while saves fail. Called on the thread of the
/// operation that changed it, while that operation holds the store (and, for a reading
/// logged by the engine, the engine's lock): it must return quickly and must not call
/// the log or tag operations; it may call OVTCoreDataManager::health().
using StoreHealthObserver = std::function<void(const StoreHealth&)>;

}  // namespace ovt
