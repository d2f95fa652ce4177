// The one platform of this Python process: what configure() installed, where the engine
// finds its source and clock.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "orvelant/capture/ReplayCentral.h"
#include "orvelant/platform/Clock.h"
#include "orvelant/platform/ScaledClock.h"
#include "orvelant/platform/SimulatedCentral.h"

namespace ovt {
class FleetBluetooth;
}

namespace ovt::python {

struct ProcessPlatform {
  std::string source = "bluez";  // as configure() was given it
  bool fast = false;             // virtual time
  std::chrono::system_clock::time_point start;
  std::shared_ptr<ManualClock> manualClock;  // with fast
  std::shared_ptr<ScaledClock> scaledClock;  // a replay in real time
  std::unique_ptr<CaptureReplay> replay;
  std::shared_ptr<SimulatedBluetooth> simulated;
  std::shared_ptr<FleetBluetooth> fleet;

  // The platform configure() installed, or the defaults installed by the first use.
  static ProcessPlatform& current();
};

// Installs the defaults (BlueZ, the system clock, the library's home) when configure()
// was not called, before the engine or the store is first used.
void ensureConfigured();

}  // namespace ovt::python
