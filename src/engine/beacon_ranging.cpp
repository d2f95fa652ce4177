// SPDX-License-Identifier: Apache-2.0
#include "engine/context_manager_state.h"

namespace ovt {
namespace {

// A record's identity against a ranged beacon, by group type; the uuid matched already.
bool sameIdentity(const OVTBeaconDataModel& record, const Beacon& beacon, std::int64_t groupType) {
  if (groupType >= 1 && record.major() != beacon.major) return false;
  if (groupType >= 2 && record.minor() != beacon.minor) return false;
  return true;
}

}  // namespace

void OVTContextManager::locationManagerDidRangeBeaconsInRegion(LocationManager&, const std::vector<Beacon>& beacons,
                                                               const std::shared_ptr<BeaconRegion>& region) {
  if (beacons.empty()) return;
  std::lock_guard lock(state_->lock);
  State& s = *state_;
  if (reportOfStoppedRegion(region.get())) return;
  // Another group type gives records no identity: each report would add every beacon
  // again without end, so ranged beacons then make no records at all.
  const std::int64_t groupType = s.beaconGroupType;
  if (groupType >= 0 && groupType <= 2) {
    for (const auto& beacon : beacons) rangedBeacon(beacon, groupType);
  }
  OVTContextManagerDelegate* delegate = s.delegate;
  if (delegate && delegate->contextManagerDidRangeBeaconSensors) {
    delegate->contextManagerDidRangeBeaconSensors(*this, s.rangeBeaconSensors);
  }
}

void OVTContextManager::rangedBeacon(const Beacon& beacon, std::int64_t groupType) {
  State& s = *state_;
  const std::string key = beacon.proximityUUID.string();
  bool matched = false;
  if (SensorSlot* slot = s.slotFor(key)) {
    for (std::size_t i = 0; i < slot->size(); ++i) {
      const BeaconRecord record = s.record(*slot, i);
      if (!sameIdentity(*record, beacon, groupType)) continue;
      matched = true;
      const Date now = s.clock->now();
      record->setStatusUpdatedDate(now);
      s.present.heard(slot->index(i), now);
      record->setRssiValue(beacon.rssi);
      if (record->status() == 1) continue;
      record->setStatusValue(1);
      reportForBeacon(record);
      logIfSaving(record);
    }
  }
  if (matched) return;
  BeaconRecord record = OVTBeaconDataModel::initWithDictionary(SensorDictionary{
      {"beaconType", std::uint64_t{2}},
      {"beaconId", std::string("iBeacon")},
      {"uuid", key},
      {"major", std::int64_t{beacon.major}},
      {"minor", std::int64_t{beacon.minor}},
      {"rssi", static_cast<std::int64_t>(beacon.rssi)},
      {"status", std::int64_t{1}},
      {"statusUpdatedDate", s.clock->now()},
  });
  reportForBeacon(record);  // before the record joins the list
  s.append(record);
  logIfSaving(record);
}

}  // namespace ovt
