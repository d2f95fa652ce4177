// SPDX-License-Identifier: Apache-2.0
#include <algorithm>
#include <cctype>
#include <string_view>

#include "engine/context_manager_state.h"
#include "platform/log.h"

namespace ovt {
namespace {

// Whether `text` contains `part`, compared without regard to case.
bool containsIgnoringCase(std::string_view text, std::string_view part) {
  // std::tolower is undefined for negative values other than EOF, which a plain char above 0x7F
  // can be; hence the cast.
  const auto lower = [](char c) { return std::tolower(static_cast<unsigned char>(c)); };
  // An empty `part` is found at the start of any text that is not empty.
  return std::search(text.begin(), text.end(), part.begin(), part.end(),
                     [&](char a, char b) { return lower(a) == lower(b); }) != text.end();
}

// Whether a monitored region covers the configured one: the region's UUID text contains
// the configured text, and by the group type its major (and minor) equal the full
// configured values; a region without a major or minor satisfies no such condition.
bool covers(const BeaconRegion& region, std::int64_t groupType, const std::string& uuid, std::int64_t major,
            std::int64_t minor) {
  if (!containsIgnoringCase(region.proximityUUID().string(), uuid)) return false;
  // The conditions add up: type 0 compares the UUID alone, type 1 also the major, type 2 the major
  // and the minor.
  if (groupType >= 1 && !(region.major() && *region.major() == major)) return false;
  if (groupType >= 2 && !(region.minor() && *region.minor() == minor)) return false;
  return true;
}

}  // namespace

// Starts monitoring a region for the configured beacon unless a monitored one covers it already,
// so repeated calls do not pile up regions. Callers such as BeaconStart hold the state lock when
// they come here and it is taken once more, so the lock has to be recursive.
void OVTContextManager::updateMonitoring() {
  std::lock_guard lock(state_->lock);
  State& s = *state_;
  if (!s.beaconUUID) {
    detail::logf("UUID가 등록되지 않아 센서를 모니터링 할 수 없습니다.");
    return;
  }
  std::vector<std::shared_ptr<BeaconRegion>> monitored;
  for (const auto& region : s.locationManager->monitoredRegions()) {
    // Regions of other kinds have no UUID to compare and are left out.
    if (auto beaconRegion = std::dynamic_pointer_cast<BeaconRegion>(region)) monitored.push_back(beaconRegion);
  }
  // Parsed before the coverage check, so a malformed UUID ends the call whatever is monitored. The
  // comparison below still uses the configured text, the new region the parsed value.
  const auto uuid = Uuid::parse(*s.beaconUUID);
  if (!uuid) {
    detail::logf("데이터 오류 UUID가 올바른지 확인해주십시오\n UUID:%@", *s.beaconUUID);
    return;
  }
  const std::int64_t groupType = s.beaconGroupType;
  // Only 0, 1 and 2 have a region form below; with any other group type nothing is started.
  if (groupType < 0 || groupType > 2) return;
  const bool covered = std::any_of(monitored.begin(), monitored.end(), [&](const auto& region) {
    return covers(*region, groupType, *s.beaconUUID, s.beaconMajor, s.beaconMinor);
  });
  if (covered) return;
  // Regions carry the low 16 bits of major and minor.
  const auto major = static_cast<std::uint16_t>(s.beaconMajor);
  // A configured 65537 becomes 1 here, whereas covers() compares with the full 65537.
  const auto minor = static_cast<std::uint16_t>(s.beaconMinor);
  std::shared_ptr<BeaconRegion> region;
  // All three forms share one identifier. That is also the name under which stop() remembers the
  // region and reportOfStoppedRegion() finds it again.
  if (groupType == 0) {
    region = std::make_shared<BeaconRegion>(*uuid, kOVTBeaconRegionID);
  } else if (groupType == 1) {
    region = std::make_shared<BeaconRegion>(*uuid, major, kOVTBeaconRegionID);
  } else {
    region = std::make_shared<BeaconRegion>(*uuid, major, minor, kOVTBeaconRegionID);
  }
  region->setNotifyEntryStateOnDisplay(false);
  region->setNotifyOnEntry(true);
  region->setNotifyOnExit(true);
  s.locationManager->startMonitoringForRegion(region);
}

void OVTContextManager::locationManagerDidDetermineStateForRegion(LocationManager&, RegionState state,
                                                                  const std::shared_ptr<Region>& region) {
  std::lock_guard lock(state_->lock);
  State& s = *state_;
  // A report can arrive after stop() has ended the region's monitoring; acting on it would start
  // ranging again.
  if (reportOfStoppedRegion(region.get())) return;
  detail::logf("%s:%@:%li", "-[OVTContextManager locationManager:didDetermineState:forRegion:]", region->identifier(),
               static_cast<long>(state));
  // The safety region only drives monitoring: being outside it makes sure the configured region is
  // monitored. Its last state is stored as a number under its own identifier, and the return keeps
  // it away from the ranging below.
  if (region->identifier() == SAFETY_REGION_IDENTIFIER) {
    if (state == RegionState::Outside) updateMonitoring();
    s.userDefaults->setInteger(SAFETY_REGION_IDENTIFIER, static_cast<std::int64_t>(state));
    s.userDefaults->synchronize();
    return;
  }
  const auto beaconRegion = std::dynamic_pointer_cast<BeaconRegion>(region);
  if (!beaconRegion) return;
  // Ranging uses the UUID alone, without major or minor, so it is wider than a region of group
  // type 1 or 2. It is requested for every reported state, Outside included.
  s.locationManager->startRangingBeaconsInRegion(
      std::make_shared<BeaconRegion>(beaconRegion->proximityUUID(), kOVTBeaconRegionID));
  // Leaving the region makes all present records lost at once, without waiting for the lost sweep;
  // `true` lets the reported ones be logged.
  if (state == RegionState::Outside) markPresentRecordsLost(true);
}

void OVTContextManager::locationManagerDidStartMonitoringForRegion(LocationManager& manager,
                                                                   const std::shared_ptr<Region>& region) {
  std::lock_guard lock(state_->lock);
  if (reportOfStoppedRegion(region.get())) return;
  detail::logf("didStartMonitoringForRegion:%d:%@", static_cast<int>(manager.monitoredRegions().size()),
               region->description());
  // Asks for the state straight away, so a device already inside the region gets a report without
  // having to cross its border. The answer comes in through
  // locationManagerDidDetermineStateForRegion.
  state_->locationManager->requestStateForRegion(region);
}

void OVTContextManager::locationManagerMonitoringDidFailForRegion(LocationManager&,
                                                                  const std::shared_ptr<Region>& region,
                                                                  const LocationError& error) {
  std::lock_guard lock(state_->lock);
  detail::logf("monitoringDidFailForRegion:%@:%@", region->description(), error.description);
  // Lists what is still monitored beside the failure; nothing is retried and no state changes.
  for (const auto& monitored : state_->locationManager->monitoredRegions()) {
    detail::logf("monitored Region:%@", monitored->description());
  }
  detail::logf("end.");
}

// Touches no shared state, hence no lock.
void OVTContextManager::locationManagerDidFailWithError(LocationManager&, const LocationError&) {
  detail::logf("%s", "-[OVTContextManager locationManager:didFailWithError:]");
}

// Entries and exits act through the state reports only.
void OVTContextManager::locationManagerDidEnterRegion(LocationManager&, const std::shared_ptr<Region>&) {}
void OVTContextManager::locationManagerDidExitRegion(LocationManager&, const std::shared_ptr<Region>&) {}

}  // namespace ovt
