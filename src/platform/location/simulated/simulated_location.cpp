// SPDX-License-Identifier: Apache-2.0
#include <mutex>

#include "orvelant/platform/SimulatedLocationManager.h"

namespace ovt {
namespace {

// What the engine owns: its service goes quiet when the engine lets go of it, while the
// script may still hold the service itself.
class LocationManagerHandle final : public LocationManager {
 public:
  explicit LocationManagerHandle(std::shared_ptr<SimulatedLocationManager> manager) : manager_(std::move(manager)) {}
  // Detaching clears the delegate, so a queued report that starts later finds none and is dropped.
  // The manager itself lives on in the list kept by SimulatedLocation.
  ~LocationManagerHandle() override { manager_->detach(); }
  LocationManagerHandle(const LocationManagerHandle&) = delete;
  LocationManagerHandle& operator=(const LocationManagerHandle&) = delete;

  bool locationServicesEnabled() const override { return manager_->locationServicesEnabled(); }
  AuthorizationStatus authorizationStatus() const override { return manager_->authorizationStatus(); }
  bool offersRequestAlwaysAuthorization() const override { return manager_->offersRequestAlwaysAuthorization(); }
  void requestAlwaysAuthorization() override { manager_->requestAlwaysAuthorization(); }
  void startMonitoringSignificantLocationChanges() override { manager_->startMonitoringSignificantLocationChanges(); }
  std::vector<std::shared_ptr<Region>> monitoredRegions() const override { return manager_->monitoredRegions(); }
  void startMonitoringForRegion(std::shared_ptr<Region> region) override {
    manager_->startMonitoringForRegion(std::move(region));
  }
  void stopMonitoringForRegion(const std::shared_ptr<Region>& region) override {
    manager_->stopMonitoringForRegion(region);
  }
  void requestStateForRegion(const std::shared_ptr<Region>& region) override { manager_->requestStateForRegion(region); }
  void startRangingBeaconsInRegion(std::shared_ptr<BeaconRegion> region) override {
    manager_->startRangingBeaconsInRegion(std::move(region));
  }
  void stopRangingBeaconsInRegion(const std::shared_ptr<Region>& region) override {
    manager_->stopRangingBeaconsInRegion(region);
  }

 private:
  std::shared_ptr<SimulatedLocationManager> manager_;
};

}  // namespace

// Owned jointly by SimulatedLocation and the factories it hands out, so a factory still works
// after the SimulatedLocation that made it is gone.
struct SimulatedLocation::Shared {
  mutable std::mutex mutex;
  SimulatedLocationManager::Settings settings;
  // Kept in creation order. Nothing here removes an entry, so a manager outlives its handle and
  // its recorded calls can still be read.
  std::vector<std::shared_ptr<SimulatedLocationManager>> managers;
};

SimulatedLocation::SimulatedLocation(SimulatedLocationManager::Settings settings)
    : shared_(std::make_shared<Shared>()) {
  shared_->settings = settings;
}

// Each call of the returned factory builds a manager from the settings of that moment, records it,
// and returns a handle sharing its ownership.
LocationManagerFactory SimulatedLocation::factory() const {
  return [shared = shared_](LocationManagerDelegate& delegate) -> std::unique_ptr<LocationManager> {
    // Held over both creation and recording, so the settings cannot change halfway and the list
    // order is the creation order.
    std::lock_guard lock(shared->mutex);
    auto manager = std::make_shared<SimulatedLocationManager>(delegate, shared->settings);
    shared->managers.push_back(manager);
    return std::make_unique<LocationManagerHandle>(std::move(manager));
  };
}

// Reaches only managers created from now on; existing ones hold their own copy of the settings.
void SimulatedLocation::setSettings(SimulatedLocationManager::Settings settings) {
  std::lock_guard lock(shared_->mutex);
  shared_->settings = settings;
}

// Returns a copy, so a caller can walk it while the factory adds further managers.
std::vector<std::shared_ptr<SimulatedLocationManager>> SimulatedLocation::managers() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->managers;
}

// The most recently created manager, or null while the factory has not been called.
std::shared_ptr<SimulatedLocationManager> SimulatedLocation::manager() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->managers.empty() ? nullptr : shared_->managers.back();
}

}  // namespace ovt
