/*
 * Turns iBeacon frames heard by a BLE central into region and ranging reports for a location
 * delegate. Calls change the lists of monitored and ranged regions under `mutex_`, then queue a
 * task that starts or stops one shared scan. A frame feeds the ranging list and restarts the exit
 * timers of matching regions; an exit timer that fires takes its region outside. Reports run on
 * the queue with the lock released, so that the delegate can call back in. Destruction marks the
 * object closed first, then drops the central on the queue.
 */
#include "platform/location/beacon/beacon_location_manager.h"

#include <algorithm>

#include "orvelant/platform/Platform.h"
#include "orvelant/IBeaconFrame.h"

namespace ovt::detail {
namespace {

constexpr auto kRangingInterval = std::chrono::seconds(1);
// Region monitoring answers this for regions of other kinds.
constexpr int kRegionMonitoringFailure = 5;

bool sameIdentity(const Beacon& a, const Beacon& b) {
  return a.proximityUUID == b.proximityUUID && a.major == b.major && a.minor == b.minor;
}

template <typename Entries, typename Identifier>
auto findByIdentifier(Entries& entries, const Identifier& identifierOf, const std::string& identifier) {
  return std::ranges::find_if(entries, [&](const auto& e) { return identifierOf(e) == identifier; });
}

}  // namespace

// Held by shared_ptr, so that queued tasks and the timer's handler can tell this very entry from a
// later one with the same identifier.
struct BeaconLocationManager::Monitored {
  std::shared_ptr<BeaconRegion> region;
  RegionState state = RegionState::Unknown;
  std::shared_ptr<TimerSource> exitTimer;  // fires when the region has been silent for the exit delay
};

namespace {
const auto monitoredIdentifier = [](const auto& entry) -> const std::string& { return entry->region->identifier(); };
const auto rangedIdentifier = [](const auto& region) -> const std::string& { return region->identifier(); };
}  // namespace

BeaconLocationManager::BeaconLocationManager(LocationManagerDelegate& delegate, const CentralFactory& centrals,
                                             BeaconLocationSettings settings)
    : delegate_(delegate),
      exitDelay_(settings.regionExitDelay),
      queue_(settings.queue ? std::move(settings.queue) : DispatchQueue::create("location")),
      clock_(Platform::current().clock),
      authorization_(settings.authorization) {
  // Made on the queue, so that its first reports run after it is in place.
  queue_->sync([&] { central_ = centrals(*this, queue_); });
  // As on a phone, the status is reported once the service exists.
  post([status = settings.authorization](LocationManagerDelegate& d, LocationManager& m) {
    d.locationManagerDidChangeAuthorizationStatus(m, status);
  });
}

BeaconLocationManager::~BeaconLocationManager() {
  {
    // Closed under the lock: a task that takes the lock later sees it and returns without
    // reporting.
    std::lock_guard lock(mutex_);
    closed_ = true;
    for (const auto& entry : monitored_) entry->exitTimer->cancel();
    if (rangingTimer_) rangingTimer_->cancel();
  }
  // On the queue: after every task that may still use it.
  queue_->sync([this] { central_.reset(); });
}

bool BeaconLocationManager::locationServicesEnabled() const {
  return central_->state() == CentralState::PoweredOn;
}

AuthorizationStatus BeaconLocationManager::authorizationStatus() const {
  std::lock_guard lock(mutex_);
  return authorization_;
}

void BeaconLocationManager::requestAlwaysAuthorization() {
  std::lock_guard lock(mutex_);
  // Only an undecided status changes, and it is granted at once with nobody asked; a denied one
  // stays and gets no report.
  if (authorization_ != AuthorizationStatus::NotDetermined) return;
  authorization_ = AuthorizationStatus::AuthorizedAlways;
  post([](LocationManagerDelegate& d, LocationManager& m) {
    d.locationManagerDidChangeAuthorizationStatus(m, AuthorizationStatus::AuthorizedAlways);
  });
}

std::vector<std::shared_ptr<Region>> BeaconLocationManager::monitoredRegions() const {
  std::lock_guard lock(mutex_);
  std::vector<std::shared_ptr<Region>> regions;
  for (const auto& entry : monitored_) regions.push_back(entry->region);
  return regions;
}

void BeaconLocationManager::startMonitoringForRegion(std::shared_ptr<Region> region) {
  auto beaconRegion = std::dynamic_pointer_cast<BeaconRegion>(region);
  if (!beaconRegion) {
    post([region](LocationManagerDelegate& d, LocationManager& m) {
      d.locationManagerMonitoringDidFailForRegion(
          m, region, {kRegionMonitoringFailure, "only beacon regions can be monitored here"});
    });
    return;
  }
  // A fresh entry even for a known identifier: its state starts as Unknown, so the region is
  // decided and reported anew.
  auto entry = std::make_shared<Monitored>();
  entry->region = beaconRegion;
  entry->exitTimer = clock_->makeTimerSource(queue_);
  // A weak reference, because the entry owns the timer and the timer its handler; a strong one
  // would keep them alive in a circle.
  entry->exitTimer->setEventHandler([this, weak = std::weak_ptr<Monitored>(entry)] { regionSilent(weak); });
  {
    std::lock_guard lock(mutex_);
    auto old = findByIdentifier(monitored_, monitoredIdentifier, region->identifier());
    if (old != monitored_.end()) {
      (*old)->exitTimer->cancel();
      *old = entry;
    } else {
      monitored_.push_back(entry);
    }
    // The first decision: outside, unless a beacon is heard before the delay is over.
    entry->exitTimer->setTimer(std::chrono::duration_cast<TimerSource::Duration>(exitDelay_), TimerSource::kNever,
                               TimerSource::Duration::zero());
    entry->exitTimer->resume();
  }
  post([this, entry](LocationManagerDelegate& d, LocationManager& m) {
    {
      std::lock_guard lock(mutex_);
      // Looks for the entry itself, not its identifier, so a region stopped or replaced before
      // this ran is not reported as started.
      if (std::ranges::find(monitored_, entry) == monitored_.end()) return;
    }
    d.locationManagerDidStartMonitoringForRegion(m, entry->region);
  });
  updateScan();
}

void BeaconLocationManager::stopMonitoringForRegion(const std::shared_ptr<Region>& region) {
  {
    std::lock_guard lock(mutex_);
    auto entry = findByIdentifier(monitored_, monitoredIdentifier, region->identifier());
    if (entry == monitored_.end()) return;
    (*entry)->exitTimer->cancel();
    monitored_.erase(entry);
  }
  updateScan();
}

void BeaconLocationManager::requestStateForRegion(const std::shared_ptr<Region>& region) {
  // Noted at the call and compared with the list when the report runs. Still monitored: its state
  // is reported. Monitored at neither time: Unknown, with the region given. Monitored then but not
  // now: nothing.
  bool wasMonitored = false;
  {
    std::lock_guard lock(mutex_);
    wasMonitored = findByIdentifier(monitored_, monitoredIdentifier, region->identifier()) != monitored_.end();
  }
  post([this, region, wasMonitored](LocationManagerDelegate& d, LocationManager& m) {
    RegionState state = RegionState::Unknown;
    std::shared_ptr<Region> known = region;
    {
      std::lock_guard lock(mutex_);
      auto entry = findByIdentifier(monitored_, monitoredIdentifier, region->identifier());
      if (entry != monitored_.end()) {
        state = (*entry)->state;
        known = (*entry)->region;
      } else if (wasMonitored) {
        return;  // monitoring stopped meanwhile: it reports nothing more
      }
    }
    d.locationManagerDidDetermineStateForRegion(m, state, known);
  });
}

void BeaconLocationManager::startRangingBeaconsInRegion(std::shared_ptr<BeaconRegion> region) {
  {
    std::lock_guard lock(mutex_);
    auto old = findByIdentifier(ranged_, rangedIdentifier, region->identifier());
    if (old != ranged_.end()) {
      *old = std::move(region);
    } else {
      ranged_.push_back(std::move(region));
    }
    // One timer serves all ranged regions. A region added while it runs joins the current
    // interval, so its first report may come in less than a second.
    if (!rangingTimer_) {
      // Beacons left from an earlier ranging would otherwise appear in the first report.
      heard_.clear();
      rangingTimer_ = clock_->makeTimerSource(queue_);
      rangingTimer_->setEventHandler([this] { rangingTick(); });
      rangingTimer_->setTimer(kRangingInterval, kRangingInterval, TimerSource::Duration::zero());
      rangingTimer_->resume();
    }
  }
  updateScan();
}

void BeaconLocationManager::stopRangingBeaconsInRegion(const std::shared_ptr<Region>& region) {
  {
    std::lock_guard lock(mutex_);
    auto entry = findByIdentifier(ranged_, rangedIdentifier, region->identifier());
    if (entry == ranged_.end()) return;
    ranged_.erase(entry);
    if (ranged_.empty()) {
      // `rangingTimer_` also tells whether anything is ranged: once it is null, heard beacons are
      // no longer collected.
      rangingTimer_->cancel();
      rangingTimer_.reset();
    }
  }
  updateScan();
}

void BeaconLocationManager::post(Report report) {
  queue_->async([this, report = std::move(report)] {
    {
      std::lock_guard lock(mutex_);
      if (closed_) return;
    }
    report(delegate_, *this);
  });
}

void BeaconLocationManager::deliver(const std::vector<Report>& reports) {
  for (const Report& report : reports) report(delegate_, *this);
}

// Scans while any region is monitored or ranged and the central is powered on. Runs
// on the queue, so that the last change always wins.
void BeaconLocationManager::updateScan() {
  queue_->async([this] {
    bool wanted = false;
    {
      std::lock_guard lock(mutex_);
      if (closed_) return;
      // Reads the lists when the task runs, not when it was queued: after a start and a stop in
      // quick succession both tasks may find nothing wanted, and no scan begins.
      wanted = !monitored_.empty() || !ranged_.empty();
    }
    if (!wanted && scanning_) {
      central_->stopScan();
      scanning_ = false;
    } else if (wanted && !scanning_ && central_->state() == CentralState::PoweredOn) {
      // No service filter, since a beacon is recognised by its manufacturer data. Duplicates are
      // needed because repeated frames restart the exit timers and refresh the signal strength.
      central_->scanForPeripheralsWithServices(std::nullopt, true);
      scanning_ = true;
    }
  });
}

void BeaconLocationManager::centralManagerDidUpdateState(BleCentral& central) {
  // A central that leaves the powered-on state has stopped scanning.
  if (central.state() != CentralState::PoweredOn) scanning_ = false;
  // On power-on this starts the scan that updateScan() had to leave out while the central was off.
  updateScan();
}

void BeaconLocationManager::centralManagerDidDiscoverPeripheral(BleCentral&, const Advertisement& advertisement) {
  if (!advertisement.manufacturerData) return;
  auto frame = parseIBeaconFrame(*advertisement.manufacturerData);
  if (!frame) return;
  const Beacon beacon{frame->proximityUUID, frame->major, frame->minor, advertisement.rssi};
  std::vector<Report> reports;
  {
    std::lock_guard lock(mutex_);
    if (closed_) return;
    // Without ranging no tick empties `heard_`, so nothing is added to it.
    if (rangingTimer_) {
      auto known = std::ranges::find_if(heard_, [&](const Beacon& b) { return sameIdentity(b, beacon); });
      if (known != heard_.end()) {
        // One entry per beacon, with the last strength heard: frames at -60 and then -72 within
        // one interval are reported as one beacon at -72.
        known->rssi = beacon.rssi;
      } else {
        heard_.push_back(beacon);
      }
    }
    for (const auto& entry : monitored_) {
      if (!entry->region->matches(beacon.proximityUUID, beacon.major, beacon.minor)) continue;
      // A matching frame starts the countdown again. With a delay of 30 s and frames at 0 s and 20
      // s, the region goes outside at 50 s.
      entry->exitTimer->setTimer(std::chrono::duration_cast<TimerSource::Duration>(exitDelay_), TimerSource::kNever,
                                 TimerSource::Duration::zero());
      auto changed = transition(*entry, RegionState::Inside);
      reports.insert(reports.end(), changed.begin(), changed.end());
    }
  }
  deliver(reports);
}

void BeaconLocationManager::regionSilent(const std::weak_ptr<Monitored>& weak) {
  std::vector<Report> reports;
  {
    std::lock_guard lock(mutex_);
    auto entry = weak.lock();
    // The timer may have fired just before its region was stopped or replaced, so the entry must
    // still be in the list.
    if (closed_ || !entry || std::ranges::find(monitored_, entry) == monitored_.end()) return;
    reports = transition(*entry, RegionState::Outside);
  }
  deliver(reports);
}

void BeaconLocationManager::rangingTick() {
  std::vector<Report> reports;
  {
    std::lock_guard lock(mutex_);
    if (closed_) return;
    for (const auto& region : ranged_) {
      std::vector<Beacon> beacons;
      for (const Beacon& b : heard_) {
        if (region->matches(b.proximityUUID, b.major, b.minor)) beacons.push_back(b);
      }
      // Sent for regions with no beacon heard as well, with an empty list. A beacon that matches
      // two regions is in both reports.
      reports.push_back([region, beacons](LocationManagerDelegate& d, LocationManager& m) {
        d.locationManagerDidRangeBeaconsInRegion(m, beacons, region);
      });
    }
    // A report thus covers one interval; a beacon gone silent is missing from the next.
    heard_.clear();
  }
  deliver(reports);
}

// Called with the lock held, so it returns the reports instead of running them. Unknown to Outside
// gives the state only; Inside to Outside adds the exit; Unknown or Outside to Inside adds the
// entry. No change gives no report. notifyOnEntry() and notifyOnExit() can hold back the entry and
// the exit, but not the state.
std::vector<BeaconLocationManager::Report> BeaconLocationManager::transition(Monitored& entry, RegionState state) {
  if (entry.state == state) return {};
  const bool wasInside = entry.state == RegionState::Inside;
  entry.state = state;
  std::vector<Report> reports;
  std::shared_ptr<Region> region = entry.region;
  reports.push_back([region, state](LocationManagerDelegate& d, LocationManager& m) {
    d.locationManagerDidDetermineStateForRegion(m, state, region);
  });
  if (state == RegionState::Inside && region->notifyOnEntry()) {
    reports.push_back([region](LocationManagerDelegate& d, LocationManager& m) { d.locationManagerDidEnterRegion(m, region); });
  }
  if (state == RegionState::Outside && wasInside && region->notifyOnExit()) {
    reports.push_back([region](LocationManagerDelegate& d, LocationManager& m) { d.locationManagerDidExitRegion(m, region); });
  }
  return reports;
}

}  // namespace ovt::detail
