/*
 * Starts and stops scanning in one of two ways, chosen by beaconType: 2 monitors regions through
 * the location manager, 1 scans through the Bluetooth central from a task on the beacon queue.
 * stop() raises a counter that cancels a scan start still in the queue, and it remembers the
 * regions it stopped so that their late reports are ignored. The callbacks for radio state and
 * authorization pick up a start that could not go ahead earlier. Public entry points nest under
 * the state lock, which must therefore be recursive.
 */
#include "engine/context_manager_state.h"
#include "orvelant/platform/Uuid.h"
#include "platform/log.h"

namespace ovt {

void OVTContextManager::start() {
  std::lock_guard lock(state_->lock);
  // A second start is a restart. stop() clears isStart and cancels a start still queued, so it has
  // to run before the flag is set.
  if (state_->isStart) stop();
  state_->isStart = true;
  if (state_->beaconType == 2) {
    BeaconStart();
  } else if (state_->beaconType == 1) {
    OrvelantStart();
  }
}

void OVTContextManager::stop() {
  std::lock_guard lock(state_->lock);
  State& s = *state_;
  s.isStart = false;
  // A scan start posted earlier carries the old count and gives up in startScanIfCurrent.
  ++s.stops;
  // One list, taken before anything is stopped, serves all three loops, so each region that loses
  // its monitoring is also remembered.
  const auto regions = s.locationManager->monitoredRegions();
  for (const auto& region : regions) s.locationManager->stopRangingBeaconsInRegion(region);
  for (const auto& region : regions) s.locationManager->stopMonitoringForRegion(region);
  for (const auto& region : regions) s.stoppedRegions.insert(region->identifier());
  markPresentRecordsLost(false);
  s.centralManager->stopScan();
}

// True when the region was stopped and is not monitored now. If it is monitored again, its
// identifier is forgotten, so later reports pass at the first lookup. Reads shared state without
// locking: callers hold the lock.
bool OVTContextManager::reportOfStoppedRegion(const Region* region) {
  State& s = *state_;
  if (!region) return false;
  const auto stopped = s.stoppedRegions.find(region->identifier());
  if (stopped == s.stoppedRegions.end()) return false;
  for (const auto& monitored : s.locationManager->monitoredRegions()) {
    if (monitored->identifier() != region->identifier()) continue;
    s.stoppedRegions.erase(stopped);  // monitored again since: its reports count
    return false;
  }
  return true;
}

void OVTContextManager::markPresentRecordsLost(bool logReported) {
  // By position: a callback may not add records, but the list is re-read to stay safe.
  for (std::size_t i = 0; i < state_->rangeBeaconSensors.size(); ++i) {
    // Status 1 is present and 2 is lost; other records are passed over, so a record is reported
    // lost once.
    if (state_->rangeBeaconSensors[i]->status() != 1) continue;
    const BeaconRecord record = state_->rangeBeaconSensors[i];  // held through the callback
    // The status changes and the record leaves the presence order before the callback runs, so the
    // callback sees a lost record and a later sweep does not take it again.
    record->setStatusValue(2);
    state_->present.remove(static_cast<std::uint32_t>(i));
    if (reportForBeacon(record) && logReported) logIfSaving(record);
  }
}

void OVTContextManager::BeaconStart() {
  std::lock_guard lock(state_->lock);
  LocationManager& location = *state_->locationManager;
  if (!location.locationServicesEnabled()) detail::logf("위치서비스가 불가능합니다.");
  detail::logf("로케이션 서비스 허가");
  switch (location.authorizationStatus()) {
    case AuthorizationStatus::AuthorizedAlways:
    case AuthorizationStatus::AuthorizedWhenInUse:
      updateMonitoring();
      detail::logf("되었습니다.");
      detail::logf("모니터링 중인 Region 개수:(%ld)", static_cast<long>(location.monitoredRegions().size()));
      break;
    case AuthorizationStatus::NotDetermined:
      detail::logf("여부를 아직 확인하지 않았습니다.");
      // Nothing is monitored yet on this path. Once the user grants AuthorizedAlways, the
      // authorization callback calls updateMonitoring().
      if (location.offersRequestAlwaysAuthorization()) {
        location.requestAlwaysAuthorization();
      } else {
        location.startMonitoringSignificantLocationChanges();
      }
      break;
    case AuthorizationStatus::Denied:
      detail::logf("가 거부되었습니다.");
      break;
    default:
      detail::logf("예외상황");
      break;
  }
}

void OVTContextManager::OrvelantStart() {
  std::lock_guard lock(state_->lock);
  auto self = std::static_pointer_cast<OVTContextManager>(shared_from_this());
  // The task holds a shared pointer, so the manager outlives it. The stop count is copied now,
  // under the lock: if it is 3 here and a stop makes it 4 before the task runs, the task does
  // nothing.
  state_->beaconOperationsQueue->async(
      [self, stopsWhenPosted = state_->stops] { self->startScanIfCurrent(stopsWhenPosted); });
}

void OVTContextManager::startScanIfCurrent(std::uint64_t stopsWhenPosted) {
  std::lock_guard lock(state_->lock);
  State& s = *state_;
  // A stop since this start was posted cancelled it; without this check the scan would
  // run on after stopLeScan returned.
  if (s.stops != stopsWhenPosted) return;
  const CentralState centralState = s.centralManager->state();
  // With the radio not ready the start is dropped, not queued; centralManagerDidUpdateState starts
  // anew once it is powered on.
  if (centralState != CentralState::PoweredOn) {
    detail::logf("CBCentralManager state is %ld, cannot start or stop scanning", static_cast<long>(centralState));
    return;
  }
  std::optional<std::vector<std::string>> services;
  // Without a configured UUID, `services` stays disengaged and the scan gets no service list. A
  // UUID that cannot be used ends the start instead of widening the scan.
  if (s.beaconUUID && !s.beaconUUID->empty()) {
    auto service = serviceUuidString(*s.beaconUUID);
    if (!service) {
      detail::logf("Cannot start scanning: beaconUUID \"%@\" is not a service UUID (4, 8 or 36 hexadecimal "
                   "digits)",
                   *s.beaconUUID);
      return;
    }
    services.emplace({std::move(*service)});
  }
  detail::logf("Starting to scan for Eddystones");
  s.centralManager->scanForPeripheralsWithServices(std::move(services), true);
}

void OVTContextManager::centralManagerDidUpdateState(BleCentral&) {
  std::lock_guard lock(state_->lock);
  if (state_->centralManager->state() == CentralState::PoweredOn && state_->isStart && state_->beaconType == 1) {
    start();
  }
}

void OVTContextManager::locationManagerDidChangeAuthorizationStatus(LocationManager&, AuthorizationStatus status) {
  std::lock_guard lock(state_->lock);
  detail::logf("위치정보 허가상태가 변경되었습니다.%i", static_cast<int>(status));
  if (status != AuthorizationStatus::AuthorizedAlways) {
    detail::logf("로케이션 서비스가 중지되었습니다. 유저 권한 문제일 가능성이 높습니다");
    return;
  }
  // Covers the regions monitored so far. One that updateMonitoring() adds afterwards has its state
  // requested when its monitoring starts.
  for (const auto& region : state_->locationManager->monitoredRegions()) {
    state_->locationManager->requestStateForRegion(region);
  }
  if (state_->beaconType == 2 && state_->isStart) updateMonitoring();
}

void OVTContextManager::clearRemainingTimers() {
  std::lock_guard lock(state_->lock);
  // Cancels the timers but keeps the slots; a slot without a timer is skipped.
  state_->sensorsByKey.forEachSlot([](SensorSlot& slot) {
    if (slot.onLostTimer) slot.onLostTimer->cancel();
  });
}

}  // namespace ovt
