// SPDX-License-Identifier: Apache-2.0
#pragma once

#include "orvelant/platform/LocationManager.h"

namespace ovt::detail {

// Location services for a machine that has none: disabled, restricted, and every
// request goes unanswered.
class UnavailableLocationManager final : public LocationManager {
 public:
  bool locationServicesEnabled() const override { return false; }
  // Restricted tells a caller that looks only at the status, without asking
  // locationServicesEnabled(), that it will get no location.
  AuthorizationStatus authorizationStatus() const override { return AuthorizationStatus::Restricted; }
  bool offersRequestAlwaysAuthorization() const override { return false; }
  void requestAlwaysAuthorization() override {}
  void startMonitoringSignificantLocationChanges() override {}
  // Empty even after startMonitoringForRegion(), which drops the region it is handed: a caller
  // cannot find its own request here.
  std::vector<std::shared_ptr<Region>> monitoredRegions() const override { return {}; }
  void startMonitoringForRegion(std::shared_ptr<Region>) override {}
  void stopMonitoringForRegion(const std::shared_ptr<Region>&) override {}
  // No state is reported later either, so a caller must not hold up its work for the answer.
  void requestStateForRegion(const std::shared_ptr<Region>&) override {}
  void startRangingBeaconsInRegion(std::shared_ptr<BeaconRegion>) override {}
  void stopRangingBeaconsInRegion(const std::shared_ptr<Region>&) override {}
};

}  // namespace ovt::detail
