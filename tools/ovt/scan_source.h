// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "broker_tls.h"
#include "orvelant/SensorDictionary.h"
#include "orvelant/fleet/FleetBluetooth.h"
#include "orvelant/platform/Platform.h"
#include "orvelant/capture/ReplayCentral.h"
#include "simulated_fleet.h"

namespace CLI {
class App;
}

namespace ovt::tool {

// Where advertisements come from, and how time runs, for scan and record:
// --source bluez | simulate[:N] | replay:FILE | mqtt://HOST[:PORT][/FLEET] (or mqtts://),
// --speed, --fast, --seed, --duration, --start-time, --gateways, --gateway, --gateway-timeout,
// and the TLS files of an mqtts:// source.
struct SourceOptions {
  std::string source;  // empty: bluez
  double speed = 1;
  bool fast = false;
  std::optional<std::uint64_t> seed;
  double interval = 1;  // simulate: seconds between a device's advertisements
  std::optional<double> duration;
  std::optional<double> startTime;  // seconds since 1970
  std::optional<std::size_t> gateways;  // a fleet in virtual time: how many to wait for
  std::vector<std::string> allowedGateways;  // a fleet: the only gateways listened to (empty: any)
  std::optional<double> gatewayTimeout;      // a fleet in virtual time: seconds before a silent gateway is set aside
  BrokerTlsOptions tls;

  // Adds the options to `command`; the TLS files only `withTls` (a gateway has them for
  // the broker it publishes to).
  void addTo(CLI::App& command, bool withTls = true);
};

// A source set up from its options: its clock and centrals go into the platform, and
// run() plays it.
class ScanSource {
 public:
  // Checks the options (UsageError) and opens a capture (Failure). `fleet`: what a
  // simulated source simulates.
  ScanSource(const SourceOptions& options, SimulatedFleet::Kind fleet);

  // The clock and the central factory of the source (nothing for bluez: the platform's
  // own), whose centrals give a replay's scan responses as `scanResponses` says.
  void configure(Platform& platform, ScanResponses scanResponses = ScanResponses::Merged) const;
  // After the platform is installed: fails with a line suggesting a simulated source
  // when the machine's Bluetooth is not there. Nothing for other sources.
  void checkAdapter() const;
  // Seconds since the start on the source's clock.
  double elapsed() const;
  // The source's clock, and what it read at the start.
  Date now() const { return clock_->now(); }
  Date start() const { return start_; }
  // Plays the source until its end, the duration or stop(), blocking the caller.
  void run();
  // After run() played a replay to its end (not stopped, no duration): plays on for
  // `seconds` on the source's clock, so that the timers due meanwhile fire. Nothing
  // otherwise.
  void runOn(double seconds);
  // Makes run() and runOn() return soon; any thread.
  void stop();
  // Blocks until stop() was called.
  void waitUntilStopped();
  bool virtualTime() const { return manualClock_ != nullptr; }
  const std::string& name() const { return name_; }
  // A fleet source's view of where each sensor is heard best; nullptr for other sources.
  const FleetBluetooth* fleet() const { return fleet_.get(); }

 private:
  std::string name_;
  std::optional<double> duration_;
  std::shared_ptr<Clock> clock_;
  std::shared_ptr<ManualClock> manualClock_;
  std::shared_ptr<ScaledClock> scaledClock_;
  std::chrono::system_clock::time_point start_;
  std::unique_ptr<FleetBluetooth> fleet_;   // an mqtt:// source only
  std::unique_ptr<CaptureReplay> replay_;  // none for bluez and real-time fleets; a virtual-time fleet's capture

  std::mutex mutex_;
  std::condition_variable wake_;
  bool stopping_ = false;
};

}  // namespace ovt::tool
