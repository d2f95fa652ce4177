// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <vector>

#include "orvelant/platform/BleCentral.h"
#include "orvelant/platform/Clock.h"
#include "orvelant/platform/DispatchQueue.h"
#include "orvelant/platform/LocationManager.h"

namespace ovt::detail {

struct BeaconLocationSettings {
  // How long a region stays "inside" after its last matching beacon was heard.
  std::chrono::duration<double> regionExitDelay{30.0};
  // Linux has no location permission; this is what the service reports.
  AuthorizationStatus authorization = AuthorizationStatus::AuthorizedAlways;
  // The service's thread; empty: a queue of its own.
  std::shared_ptr<DispatchQueue> queue;
};

// Location services for beacon regions, built on a Bluetooth LE central: iBeacon
// frames are read from the advertisements it delivers (all of them, unfiltered,
// repeats included) while any region is monitored or ranged.
//
// A monitored region's state is unknown until the first decision, inside while a
// matching beacon was heard within the exit delay, outside otherwise; each change is
// reported as a state report, followed by an entry or exit report as the region's
// flags ask (an exit only from inside). Each ranged region gets a report every
// second with the matching beacons heard since the previous one, one per beacon with
// its latest RSSI, in the order first heard. requestAlwaysAuthorization() grants
// always-authorization when the status was not determined. Timers run on the
// platform clock. All reports come on the service's queue.
class BeaconLocationManager final : public LocationManager, private BleCentralDelegate {
 public:
  // Creates the central from `centrals`, reporting on the service's queue.
  BeaconLocationManager(LocationManagerDelegate& delegate, const CentralFactory& centrals,
                        BeaconLocationSettings settings);
  // Must not run on the service's queue; waits for a report under way.
  ~BeaconLocationManager() override;

  bool locationServicesEnabled() const override;
  AuthorizationStatus authorizationStatus() const override;
  bool offersRequestAlwaysAuthorization() const override { return true; }
  void requestAlwaysAuthorization() override;
  void startMonitoringSignificantLocationChanges() override {}
  std::vector<std::shared_ptr<Region>> monitoredRegions() const override;
  void startMonitoringForRegion(std::shared_ptr<Region> region) override;
  void stopMonitoringForRegion(const std::shared_ptr<Region>& region) override;
  void requestStateForRegion(const std::shared_ptr<Region>& region) override;
  void startRangingBeaconsInRegion(std::shared_ptr<BeaconRegion> region) override;
  void stopRangingBeaconsInRegion(const std::shared_ptr<Region>& region) override;

 private:
  struct Monitored;
  using Report = std::function<void(LocationManagerDelegate&, LocationManager&)>;

  void centralManagerDidUpdateState(BleCentral& central) override;
  void centralManagerDidDiscoverPeripheral(BleCentral& central, const Advertisement& advertisement) override;

  void post(Report report);
  void deliver(const std::vector<Report>& reports);
  void updateScan();
  void regionSilent(const std::weak_ptr<Monitored>& entry);
  void rangingTick();
  // The reports of `entry` moving to `state` (none when it is there already).
  static std::vector<Report> transition(Monitored& entry, RegionState state);

  LocationManagerDelegate& delegate_;
  const std::chrono::duration<double> exitDelay_;
  std::shared_ptr<DispatchQueue> queue_;
  std::shared_ptr<Clock> clock_;

  mutable std::mutex mutex_;
  AuthorizationStatus authorization_;
  std::vector<std::shared_ptr<Monitored>> monitored_;  // in registration order
  std::vector<std::shared_ptr<BeaconRegion>> ranged_;
  std::vector<Beacon> heard_;  // since the last ranging report
  std::shared_ptr<TimerSource> rangingTimer_;
  bool closed_ = false;

  bool scanning_ = false;  // the queue's: whether the central was asked to scan
  std::unique_ptr<BleCentral> central_;  // last: it reports into the members above
};

}  // namespace ovt::detail
