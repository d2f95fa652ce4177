// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <filesystem>
#include <memory>

#include "orvelant/StoreHealth.h"
#include "orvelant/export.h"
#include "orvelant/platform/BleCentral.h"
#include "orvelant/platform/Clock.h"
#include "orvelant/platform/DispatchQueue.h"
#include "orvelant/platform/LocationManager.h"
#include "orvelant/platform/Log.h"
#include "orvelant/platform/UserDefaults.h"

namespace ovt {

/// How the store writes to disk. Full: a committed row survives a power cut.
/// Normal: faster; a power cut may lose the last commits, never corrupt the file.
enum class StoreDurability { Full, Normal };

/// The services the library takes from its host: the process-wide registry from
/// which the engine and the store take their components when they are constructed.
///
/// Install one before the first use of the library (Platform::install); fields left
/// empty get the defaults listed below. Once the library has taken its components (the
/// engine or the store stack was made), installing another platform is refused with the
/// log line "Platform::install ignored: the library has taken its components already;
/// install before its first use", and the platform in use stays.
struct OVT_EXPORT Platform {
  /// Default: SystemClock.
  std::shared_ptr<Clock> clock;
  /// The main queue: lost timers and empty-read callbacks run here.
  /// Default: a library-owned threaded queue labelled "main".
  std::shared_ptr<DispatchQueue> mainQueue;
  /// Default: StderrLogSink.
  std::shared_ptr<LogSink> log;
  /// Holds ServiceModel.sqlite and the user defaults. Default: $OVT_HOME, else
  /// $XDG_DATA_HOME/orvelant, else ~/.local/share/orvelant.
  std::filesystem::path documentsDirectory;
  /// Default: UserDefaults::open(documentsDirectory / "UserDefaults.json").
  std::shared_ptr<UserDefaults> userDefaults;
  /// Default: the BlueZ central where a system bus with org.bluez is there, otherwise
  /// a central that reports Unsupported.
  CentralFactory makeCentral;
  /// Default: iBeacon monitoring and ranging over a central of makeCentral.
  LocationManagerFactory makeLocationManager;
  StoreDurability storeDurability = StoreDurability::Full;
  /// Told when the store's health changes (see StoreHealthObserver). Default: none.
  StoreHealthObserver storeHealthObserver;

  /// The process-wide platform; made with the defaults on first use.
  static Platform& current();
  /// Makes `platform` (defaults filled in) the process-wide one, unless the library has
  /// taken its components already (see above).
  static void install(Platform platform);
  /// `platform` with every empty field set to its default.
  static Platform withDefaults(Platform platform);
};

}  // namespace ovt
