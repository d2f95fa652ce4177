// SPDX-License-Identifier: Apache-2.0
#include <algorithm>
#include <functional>
#include <map>
#include <mutex>
#include <utility>

#include "orvelant/platform/Clock.h"
#include "orvelant/platform/DispatchQueue.h"
#include "orvelant/platform/Platform.h"
#include "orvelant/platform/SimulatedLocationManager.h"
#include "platform/queue_idle.h"

namespace ovt {

// What the queued reports need: they may run after the service object has gone.
struct SimulatedLocationManager::Shared : std::enable_shared_from_this<Shared> {
  using Report = std::function<void(LocationManagerDelegate&, LocationManager&)>;

  // lastState is the state last noted for the region; setBeaconsInRange() compares against it so
  // that only changes are reported.
  struct Monitored {
    std::shared_ptr<Region> region;
    RegionState lastState = RegionState::Unknown;
  };

  std::shared_ptr<DispatchQueue> queue;
  // Used only together with a non-null delegate, which the service's destructor clears.
  LocationManager* manager = nullptr;
  std::shared_ptr<Clock> clock;

  // Guards the members below. The helpers expect the caller to hold it, except
  // requestPermission(), which locks for itself.
  mutable std::mutex mutex;
  LocationManagerDelegate* delegate = nullptr;  // null once detached
  Settings settings;
  std::vector<Monitored> monitored;
  std::vector<std::shared_ptr<BeaconRegion>> ranged;
  // The beacons now in range; both the ranging reports and the state of beacon regions are
  // computed from this list.
  std::vector<Beacon> beacons;
  // Scripted states by identifier, consulted only for regions that are not beacon regions.
  std::map<std::string, RegionState, std::less<>> regionStates;
  std::optional<LocationError> monitoringFailure;
  std::vector<LocationCall> calls;
  std::shared_ptr<TimerSource> rangingTimer;
  // How many times monitoring, and ranging, of each region identifier was stopped.
  std::map<std::string, std::uint64_t, std::less<>> monitoringStops;
  std::map<std::string, std::uint64_t, std::less<>> rangingStops;

  // An identifier that was never stopped counts as 0, so the maps need no entry before the first
  // stop.
  static std::uint64_t countOf(const std::map<std::string, std::uint64_t, std::less<>>& stops,
                               const std::string& identifier) {
    const auto found = stops.find(identifier);
    return found == stops.end() ? 0 : found->second;
  }

  // Posts `report`; it reaches the delegate unless the service was detached meanwhile.
  // A report about a region is dropped as well when the region's monitoring (for a ranging
  // report: its ranging) stops before it is delivered: no report of a stopped region.
  void post(Report report, const Region* about = nullptr, bool ranging = false) {
    // The identifier and count are copied because `about` is only used during this call. If the
    // count is 2 when posted and a stop makes it 3, the report is dropped, even if the region was
    // started again in between.
    std::optional<std::pair<std::string, std::uint64_t>> stopsWhenPosted;
    if (about) {
      const auto& stops = ranging ? rangingStops : monitoringStops;
      stopsWhenPosted.emplace(about->identifier(), countOf(stops, about->identifier()));
    }
    // Callers hold the mutex here and the block locks it again, so the block has to run later from
    // the queue, not inside this call. It owns Shared, which therefore lives until the report has
    // run.
    queue->async([self = shared_from_this(), report = std::move(report), stopsWhenPosted, ranging] {
      LocationManagerDelegate* target;
      {
        std::lock_guard lock(self->mutex);
        target = self->delegate;
        if (stopsWhenPosted &&
            countOf(ranging ? self->rangingStops : self->monitoringStops, stopsWhenPosted->first) !=
                stopsWhenPosted->second) {
          return;
        }
      }
      // Called with the mutex released, so the delegate can call back into the service, whose
      // methods take the same non-recursive lock.
      if (target) report(*target, *self->manager);
    });
  }

  std::vector<Beacon> beaconsIn(const BeaconRegion& region) const {
    std::vector<Beacon> in;
    for (const auto& beacon : beacons) {
      if (region.matches(beacon.proximityUUID, beacon.major, beacon.minor)) in.push_back(beacon);
    }
    return in;
  }

  // A beacon region is never Unknown: with no matching beacon it is Outside. Other regions are
  // Unknown until setRegionState() names them.
  RegionState stateOf(const Region& region) const {
    if (const auto* beaconRegion = dynamic_cast<const BeaconRegion*>(&region)) {
      return beaconsIn(*beaconRegion).empty() ? RegionState::Outside : RegionState::Inside;
    }
    const auto found = regionStates.find(region.identifier());
    return found == regionStates.end() ? RegionState::Unknown : found->second;
  }

  void postState(std::shared_ptr<Region> region, RegionState state) {
    // Taken before the call because the lambda moves `region` away, and the order in which
    // arguments are evaluated is not fixed.
    const Region* about = region.get();
    post(
        [region = std::move(region), state](LocationManagerDelegate& d, LocationManager& m) {
          d.locationManagerDidDetermineStateForRegion(m, state, region);
        },
        about);
  }

  // Tied to no region, so only detaching can drop it.
  void postAuthorization(AuthorizationStatus status) {
    post([status](LocationManagerDelegate& d, LocationManager& m) {
      d.locationManagerDidChangeAuthorizationStatus(m, status);
    });
  }

  // A permission request: answered while nothing has been decided yet.
  void requestPermission(const char* call) {
    std::lock_guard lock(mutex);
    calls.push_back(LocationCall{call, nullptr});
    // With NotDetermined and an answer of AuthorizedAlways, the first request stores and reports
    // AuthorizedAlways; a second one is only recorded. Without an answer the status stays
    // undetermined.
    if (settings.authorizationStatus != AuthorizationStatus::NotDetermined || !settings.permissionAnswer) return;
    settings.authorizationStatus = *settings.permissionAnswer;
    postAuthorization(settings.authorizationStatus);
  }

  // The matching beacons are captured when the report is posted, so a later setBeaconsInRange()
  // does not alter it. A region with no match gets an empty list.
  void postRangingReports() {
    for (const auto& region : ranged) {
      post(
          [region, found = beaconsIn(*region)](LocationManagerDelegate& d, LocationManager& m) {
            d.locationManagerDidRangeBeaconsInRegion(m, found, region);
          },
          region.get(), true);
    }
  }
};

// No ranging timer runs at first; ranging reports need setRangingInterval() or
// deliverRangingReports(). The clock is read once here, so a later change of the current platform
// has no effect on this service.
SimulatedLocationManager::SimulatedLocationManager(LocationManagerDelegate& delegate, Settings settings)
    : shared_(std::make_shared<Shared>()) {
  shared_->queue = DispatchQueue::create("location");
  shared_->manager = this;
  shared_->clock = Platform::current().clock;
  shared_->delegate = &delegate;
  shared_->settings = settings;
}

// Queued reports may keep Shared alive beyond this point, so the delegate is cleared and the timer
// cancelled explicitly.
SimulatedLocationManager::~SimulatedLocationManager() {
  detach();
  setRangingInterval(0);
}

bool SimulatedLocationManager::locationServicesEnabled() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->settings.locationServicesEnabled;
}

AuthorizationStatus SimulatedLocationManager::authorizationStatus() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->settings.authorizationStatus;
}

bool SimulatedLocationManager::offersRequestAlwaysAuthorization() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->settings.offersRequestAlwaysAuthorization;
}

void SimulatedLocationManager::requestAlwaysAuthorization() { shared_->requestPermission("requestAlwaysAuthorization"); }

// Treated as a permission request as well, so it can settle an undetermined status just like
// requestAlwaysAuthorization().
void SimulatedLocationManager::startMonitoringSignificantLocationChanges() {
  shared_->requestPermission("startMonitoringSignificantLocationChanges");
}

std::vector<std::shared_ptr<Region>> SimulatedLocationManager::monitoredRegions() const {
  std::lock_guard lock(shared_->mutex);
  std::vector<std::shared_ptr<Region>> regions;
  regions.reserve(shared_->monitored.size());
  for (const auto& entry : shared_->monitored) regions.push_back(entry.region);
  return regions;
}

void SimulatedLocationManager::startMonitoringForRegion(std::shared_ptr<Region> region) {
  std::lock_guard lock(shared_->mutex);
  shared_->calls.push_back(LocationCall{"startMonitoringForRegion", region});
  // A failing start leaves the list untouched: the region is not added, and an earlier one with
  // the same identifier stays monitored.
  if (shared_->monitoringFailure) {
    shared_->post(
        [region, error = *shared_->monitoringFailure](LocationManagerDelegate& d, LocationManager& m) {
          d.locationManagerMonitoringDidFailForRegion(m, region, error);
        },
        region.get());
    return;
  }
  // The identifier is what makes a region the same. Starting it again replaces the old entry and
  // resets lastState to Unknown, so the next setBeaconsInRange() reports a beacon region's state
  // afresh. The stop count does not change, so reports already queued still arrive.
  std::erase_if(shared_->monitored,
                [&](const Shared::Monitored& entry) { return entry.region->identifier() == region->identifier(); });
  shared_->monitored.push_back(Shared::Monitored{region});
  shared_->post(
      [region](LocationManagerDelegate& d, LocationManager& m) {
        d.locationManagerDidStartMonitoringForRegion(m, region);
      },
      region.get());
}

void SimulatedLocationManager::stopMonitoringForRegion(const std::shared_ptr<Region>& region) {
  std::lock_guard lock(shared_->mutex);
  shared_->calls.push_back(LocationCall{"stopMonitoringForRegion", region});
  // Outdates the monitoring reports already queued for this identifier. It counts even when the
  // region was not monitored, so a pending answer to requestStateForRegion() is dropped too.
  ++shared_->monitoringStops[region->identifier()];
  std::erase_if(shared_->monitored,
                [&](const Shared::Monitored& entry) { return entry.region->identifier() == region->identifier(); });
}

void SimulatedLocationManager::requestStateForRegion(const std::shared_ptr<Region>& region) {
  std::lock_guard lock(shared_->mutex);
  shared_->calls.push_back(LocationCall{"requestStateForRegion", region});
  const RegionState state = shared_->stateOf(*region);
  // Noting the state here keeps the next setBeaconsInRange() from reporting it again if nothing
  // has changed. A region that is not monitored still gets its answer.
  for (auto& entry : shared_->monitored) {
    if (entry.region == region) entry.lastState = state;
  }
  shared_->postState(region, state);
}

void SimulatedLocationManager::startRangingBeaconsInRegion(std::shared_ptr<BeaconRegion> region) {
  std::lock_guard lock(shared_->mutex);
  shared_->calls.push_back(LocationCall{"startRangingBeaconsInRegion", region});
  // Replaces a region with the same identifier, so each identifier gets one report per round.
  std::erase_if(shared_->ranged, [&](const auto& ranged) { return ranged->identifier() == region->identifier(); });
  shared_->ranged.push_back(std::move(region));
}

void SimulatedLocationManager::stopRangingBeaconsInRegion(const std::shared_ptr<Region>& region) {
  std::lock_guard lock(shared_->mutex);
  shared_->calls.push_back(LocationCall{"stopRangingBeaconsInRegion", region});
  // Counted apart from monitoring, so stopping ranging drops queued ranging reports but leaves the
  // region's state, entry and exit reports alone.
  ++shared_->rangingStops[region->identifier()];
  std::erase_if(shared_->ranged, [&](const auto& ranged) { return ranged->identifier() == region->identifier(); });
}

void SimulatedLocationManager::setLocationServicesEnabled(bool enabled) {
  std::lock_guard lock(shared_->mutex);
  shared_->settings.locationServicesEnabled = enabled;
}

// Reports the status even if it equals the current one.
void SimulatedLocationManager::setAuthorizationStatus(AuthorizationStatus status) {
  std::lock_guard lock(shared_->mutex);
  shared_->settings.authorizationStatus = status;
  shared_->postAuthorization(status);
}

// Used by later requests only; one made while there was no answer is not answered afterwards.
void SimulatedLocationManager::setPermissionAnswer(std::optional<AuthorizationStatus> answer) {
  std::lock_guard lock(shared_->mutex);
  shared_->settings.permissionAnswer = answer;
}

// While an error is set, each start of monitoring fails with it; an empty value lets starts
// succeed again.
void SimulatedLocationManager::setMonitoringFailure(std::optional<LocationError> error) {
  std::lock_guard lock(shared_->mutex);
  shared_->monitoringFailure = std::move(error);
}

// Replaces the whole list and reports the resulting changes. For a new region, a first matching
// beacon moves Unknown to Inside and is reported; passing the same list again reports nothing.
void SimulatedLocationManager::setBeaconsInRange(std::vector<Beacon> beacons) {
  std::lock_guard lock(shared_->mutex);
  shared_->beacons = std::move(beacons);
  for (auto& entry : shared_->monitored) {
    // Other regions do not depend on beacons; their state comes from setRegionState().
    if (!dynamic_cast<const BeaconRegion*>(entry.region.get())) continue;
    const RegionState state = shared_->stateOf(*entry.region);
    if (state == entry.lastState) continue;
    entry.lastState = state;
    shared_->postState(entry.region, state);
    const bool inside = state == RegionState::Inside;
    // The flags govern only the entry and exit reports; the state report above is posted
    // regardless, and before them.
    if (inside ? entry.region->notifyOnEntry() : entry.region->notifyOnExit()) {
      shared_->post(
          [region = entry.region, inside](LocationManagerDelegate& d, LocationManager& m) {
            if (inside) {
              d.locationManagerDidEnterRegion(m, region);
            } else {
              d.locationManagerDidExitRegion(m, region);
            }
          },
          entry.region.get());
    }
  }
}

// Only stores the state, without a report; requestStateForRegion() picks it up. For a beacon
// region it has no effect, since stateOf() looks at the beacons instead.
void SimulatedLocationManager::setRegionState(const std::string& identifier, RegionState state) {
  std::lock_guard lock(shared_->mutex);
  shared_->regionStates[identifier] = state;
}

// Sends the given state as it is, leaving lastState and the scripted states unchanged.
void SimulatedLocationManager::reportState(std::shared_ptr<Region> region, RegionState state) {
  std::lock_guard lock(shared_->mutex);
  shared_->postState(std::move(region), state);
}

void SimulatedLocationManager::reportFailure(LocationError error) {
  std::lock_guard lock(shared_->mutex);
  shared_->post([error = std::move(error)](LocationManagerDelegate& d, LocationManager& m) {
    d.locationManagerDidFailWithError(m, error);
  });
}

// Posts one round of ranging reports at once, independent of the timer.
void SimulatedLocationManager::deliverRangingReports() {
  std::lock_guard lock(shared_->mutex);
  shared_->postRangingReports();
}

// A positive interval replaces the running timer; zero or less only stops it.
void SimulatedLocationManager::setRangingInterval(double seconds) {
  std::shared_ptr<TimerSource> old;
  {
    std::lock_guard lock(shared_->mutex);
    old = std::exchange(shared_->rangingTimer, nullptr);
    if (seconds > 0) {
      const auto interval = std::chrono::duration_cast<TimerSource::Duration>(std::chrono::duration<double>(seconds));
      auto timer = shared_->clock->makeTimerSource(shared_->queue);
      timer->setTimer(interval, interval, TimerSource::Duration(0));
      // Shared owns the timer, so a strong reference in its handler would form a cycle that keeps
      // both alive.
      timer->setEventHandler([weak = std::weak_ptr<Shared>(shared_)] {
        if (auto shared = weak.lock()) {
          std::lock_guard lock(shared->mutex);
          shared->postRangingReports();
        }
      });
      timer->resume();
      shared_->rangingTimer = std::move(timer);
    }
  }
  // Cancelled outside the lock: a firing under way takes the lock itself.
  if (old) old->cancel();
}

std::vector<LocationCall> SimulatedLocationManager::calls() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->calls;
}

std::vector<std::shared_ptr<BeaconRegion>> SimulatedLocationManager::rangedRegions() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->ranged;
}

// Takes no lock itself: queued reports need the mutex to run, so holding it would keep the queue
// from draining.
bool SimulatedLocationManager::waitUntilIdle(std::chrono::milliseconds timeout) const {
  return detail::waitUntilIdle(shared_->queue, timeout);
}

// Needs no lock because the queue is set in the constructor and not replaced afterwards.
const std::shared_ptr<DispatchQueue>& SimulatedLocationManager::queue() const { return shared_->queue; }

// Can be called repeatedly, as both the engine's handle and the destructor do. Calls are still
// recorded and state still kept afterwards; only delivery ends.
void SimulatedLocationManager::detach() {
  std::lock_guard lock(shared_->mutex);
  shared_->delegate = nullptr;
}

}  // namespace ovt
