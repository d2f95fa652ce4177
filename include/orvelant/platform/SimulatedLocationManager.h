// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "orvelant/export.h"
#include "orvelant/platform/LocationManager.h"

namespace ovt {

class DispatchQueue;

/// One call made to a SimulatedLocationManager: the operation's name
/// ("requestAlwaysAuthorization", "startMonitoringSignificantLocationChanges",
/// "startMonitoringForRegion", "stopMonitoringForRegion", "requestStateForRegion",
/// "startRangingBeaconsInRegion", "stopRangingBeaconsInRegion") and the region it was
/// given (null for the first two).
struct LocationCall {
  std::string name;
  std::shared_ptr<Region> region;
};

/// Scriptable location services, for tests, demos and applications' own tests.
///
/// The service side keeps the LocationManager contract: every report is posted to the
/// service's own queue (a thread of its own) and delivered there, in the order the reports
/// were caused, never inside the call that caused them, and with no lock of the service
/// held, so the delegate may call back into it. The script's side:
/// - Authorization: the status starts as set by the settings. A permission request
///   (requestAlwaysAuthorization, or startMonitoringSignificantLocationChanges) made while
///   the status is NotDetermined is answered with the scripted permission answer, if any:
///   the status becomes it and is reported. setAuthorizationStatus() is the user changing
///   the permission later: the new status is reported.
/// - Monitoring: startMonitoringForRegion() registers the region at once (replacing a
///   monitored region of the same identifier) and reports monitoring started; while a
///   monitoring failure is scripted it registers nothing and reports the failure instead.
///   stopMonitoringForRegion() unregisters the region of that identifier. From then on no
///   report about a region of that identifier is delivered that was caused before the stop
///   (monitoring started or failed, state, entry, exit), as the location service promises.
/// - Region state: requestStateForRegion() is answered with the region's state at the time
///   of the call: for a beacon region Inside when a beacon in range belongs to it, else
///   Outside; for another region the state scripted for its identifier (Unknown when none).
///   When setBeaconsInRange() changes the state of a monitored beacon region, that region
///   gets a state report, then an entry or exit report when its notify flag for it is on.
///   reportState() injects a state report for any region.
/// - Ranging: startRangingBeaconsInRegion() ranges under the region's identifier
///   (replacing a region ranged under it) until stopRangingBeaconsInRegion() with that
///   identifier; a ranging report not yet delivered then is dropped.
///   deliverRangingReports() sends every ranged region one report with the beacons in
///   range that belong to it, possibly none; with a ranging interval set, this
///   also happens on every interval of the platform clock.
/// - Every call that asks for something is recorded, in order (calls()); reads are not.
///
/// Thread-safe. No member function waits for the service's queue except waitUntilIdle().
class OVT_EXPORT SimulatedLocationManager final : public LocationManager {
 public:
  struct Settings {
    bool locationServicesEnabled = true;
    AuthorizationStatus authorizationStatus = AuthorizationStatus::AuthorizedAlways;
    bool offersRequestAlwaysAuthorization = true;
    /// What a permission request answers while the status is NotDetermined; nullopt: the
    /// user never answers.
    std::optional<AuthorizationStatus> permissionAnswer = AuthorizationStatus::AuthorizedAlways;
  };

  /// Reports to `delegate` until detach(). Takes its clock from Platform::current().
  SimulatedLocationManager(LocationManagerDelegate& delegate, Settings settings);
  ~SimulatedLocationManager() override;
  SimulatedLocationManager(const SimulatedLocationManager&) = delete;
  SimulatedLocationManager& operator=(const SimulatedLocationManager&) = delete;

  bool locationServicesEnabled() const override;
  AuthorizationStatus authorizationStatus() const override;
  bool offersRequestAlwaysAuthorization() const override;
  void requestAlwaysAuthorization() override;
  void startMonitoringSignificantLocationChanges() override;
  std::vector<std::shared_ptr<Region>> monitoredRegions() const override;
  void startMonitoringForRegion(std::shared_ptr<Region> region) override;
  void stopMonitoringForRegion(const std::shared_ptr<Region>& region) override;
  void requestStateForRegion(const std::shared_ptr<Region>& region) override;
  void startRangingBeaconsInRegion(std::shared_ptr<BeaconRegion> region) override;
  void stopRangingBeaconsInRegion(const std::shared_ptr<Region>& region) override;

  // The script.
  void setLocationServicesEnabled(bool enabled);
  /// The user changes the permission: the status becomes `status` and is reported.
  void setAuthorizationStatus(AuthorizationStatus status);
  void setPermissionAnswer(std::optional<AuthorizationStatus> answer);
  /// From now on monitoring requests fail with `error`; nullopt: they succeed again.
  void setMonitoringFailure(std::optional<LocationError> error);
  /// The beacons now around the device (see Region state and Ranging above).
  void setBeaconsInRange(std::vector<Beacon> beacons);
  /// The state that requestStateForRegion() gives regions of `identifier` that are not
  /// beacon regions.
  void setRegionState(const std::string& identifier, RegionState state);
  /// Reports `state` for `region`.
  void reportState(std::shared_ptr<Region> region, RegionState state);
  /// Reports a general location failure.
  void reportFailure(LocationError error);
  /// One ranging report for every ranged region.
  void deliverRangingReports();
  /// Ranging reports also every `seconds` of the platform clock; 0 or less: only on
  /// deliverRangingReports().
  void setRangingInterval(double seconds);

  std::vector<LocationCall> calls() const;
  /// The regions now ranged, in the order ranging started.
  std::vector<std::shared_ptr<BeaconRegion>> rangedRegions() const;
  /// Waits until the service's queue has run every report, also reports those reports
  /// caused; false when that did not happen within `timeout`. Not on the service's queue.
  bool waitUntilIdle(std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
  /// The service's own queue, on which every report is delivered.
  const std::shared_ptr<DispatchQueue>& queue() const;
  /// No report reaches the delegate after this returns, except one already running.
  void detach();

 private:
  struct Shared;
  std::shared_ptr<Shared> shared_;
};

/// The simulated location services of a test or demo: its factory() goes into
/// Platform::makeLocationManager, and it keeps every service that factory made. Copies
/// share the same environment; the factory keeps it alive.
class OVT_EXPORT SimulatedLocation {
 public:
  /// Services made from now on start with `settings`.
  explicit SimulatedLocation(SimulatedLocationManager::Settings settings = {});

  /// Makes SimulatedLocationManagers; when the engine drops one, it is detached.
  LocationManagerFactory factory() const;
  void setSettings(SimulatedLocationManager::Settings settings);
  /// Every service made so far, oldest first.
  std::vector<std::shared_ptr<SimulatedLocationManager>> managers() const;
  /// The most recent service; null before the first.
  std::shared_ptr<SimulatedLocationManager> manager() const;

 private:
  struct Shared;
  std::shared_ptr<Shared> shared_;
};

}  // namespace ovt
