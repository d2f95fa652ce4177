// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "orvelant/export.h"
#include "orvelant/platform/Uuid.h"

namespace ovt {

/// Location authorization, with the phone OS's codes.
enum class AuthorizationStatus : std::int32_t {
  NotDetermined = 0,
  Restricted = 1,
  Denied = 2,
  AuthorizedAlways = 3,
  AuthorizedWhenInUse = 4,
};

/// Region state, with the phone OS's codes.
enum class RegionState : long { Unknown = 0, Inside = 1, Outside = 2 };

/// A monitored region. Regions are shared; the location service hands back the
/// objects it was given.
class OVT_EXPORT Region {
 public:
  explicit Region(std::string identifier) : identifier_(std::move(identifier)) {}
  virtual ~Region() = default;
  const std::string& identifier() const { return identifier_; }
  /// A text for log lines.
  virtual std::string description() const;

  bool notifyOnEntry() const { return notifyOnEntry_; }
  bool notifyOnExit() const { return notifyOnExit_; }
  bool notifyEntryStateOnDisplay() const { return notifyEntryStateOnDisplay_; }
  void setNotifyOnEntry(bool v) { notifyOnEntry_ = v; }
  void setNotifyOnExit(bool v) { notifyOnExit_ = v; }
  void setNotifyEntryStateOnDisplay(bool v) { notifyEntryStateOnDisplay_ = v; }

 private:
  std::string identifier_;
  bool notifyOnEntry_ = true;
  bool notifyOnExit_ = true;
  bool notifyEntryStateOnDisplay_ = false;
};

/// A beacon region: a proximity UUID, optionally a major, optionally also a minor.
class OVT_EXPORT BeaconRegion final : public Region {
 public:
  BeaconRegion(Uuid proximityUUID, std::string identifier);
  BeaconRegion(Uuid proximityUUID, std::uint16_t major, std::string identifier);
  BeaconRegion(Uuid proximityUUID, std::uint16_t major, std::uint16_t minor, std::string identifier);

  const Uuid& proximityUUID() const { return uuid_; }
  std::optional<std::uint16_t> major() const { return major_; }
  std::optional<std::uint16_t> minor() const { return minor_; }
  /// Whether a beacon with these values belongs to the region.
  bool matches(const Uuid& uuid, std::uint16_t major, std::uint16_t minor) const;
  std::string description() const override;

 private:
  Uuid uuid_;
  std::optional<std::uint16_t> major_;
  std::optional<std::uint16_t> minor_;
};

/// A ranged beacon.
struct Beacon {
  Uuid proximityUUID;
  std::uint16_t major = 0;
  std::uint16_t minor = 0;
  long rssi = 0;
};

struct LocationError {
  int code = 0;
  std::string description;
};

class LocationManager;

/// Receives every report of the location service, on the service's own thread.
/// Every callback has an empty default.
class OVT_EXPORT LocationManagerDelegate {
 public:
  virtual ~LocationManagerDelegate() = default;
  virtual void locationManagerDidChangeAuthorizationStatus(LocationManager&, AuthorizationStatus) {}
  virtual void locationManagerDidDetermineStateForRegion(LocationManager&, RegionState,
                                                         const std::shared_ptr<Region>&) {}
  virtual void locationManagerDidStartMonitoringForRegion(LocationManager&,
                                                          const std::shared_ptr<Region>&) {}
  virtual void locationManagerMonitoringDidFailForRegion(LocationManager&,
                                                         const std::shared_ptr<Region>&,
                                                         const LocationError&) {}
  virtual void locationManagerDidFailWithError(LocationManager&, const LocationError&) {}
  virtual void locationManagerDidEnterRegion(LocationManager&, const std::shared_ptr<Region>&) {}
  virtual void locationManagerDidExitRegion(LocationManager&, const std::shared_ptr<Region>&) {}
  virtual void locationManagerDidRangeBeaconsInRegion(LocationManager&, const std::vector<Beacon>&,
                                                      const std::shared_ptr<BeaconRegion>&) {}
};

/// Location services for beacon regions. Member functions may be called from any
/// thread, including from inside a delegate callback, and never wait for the service's
/// thread (the engine calls them with its lock held, while a report may be waiting for
/// that lock); reports arrive later on the service's own thread, never inside the call
/// that caused them. The delegate must outlive the service.
class OVT_EXPORT LocationManager {
 public:
  virtual ~LocationManager() = default;
  virtual bool locationServicesEnabled() const = 0;
  virtual AuthorizationStatus authorizationStatus() const = 0;
  /// Whether requestAlwaysAuthorization() is offered.
  virtual bool offersRequestAlwaysAuthorization() const = 0;
  /// Asks for always-authorization; the answer comes as an authorization report.
  virtual void requestAlwaysAuthorization() = 0;
  virtual void startMonitoringSignificantLocationChanges() = 0;
  /// The regions now monitored, of every kind, in registration order.
  virtual std::vector<std::shared_ptr<Region>> monitoredRegions() const = 0;
  /// Answered by a monitoring-started or monitoring-failed report. A region with the
  /// identifier of one already monitored replaces it.
  virtual void startMonitoringForRegion(std::shared_ptr<Region> region) = 0;
  virtual void stopMonitoringForRegion(const std::shared_ptr<Region>& region) = 0;
  /// Answered by a state report.
  virtual void requestStateForRegion(const std::shared_ptr<Region>& region) = 0;
  /// Ranging reports follow, about once a second, until stopped. Ranging is keyed by
  /// the region's identifier: a new region under a ranged identifier replaces it.
  virtual void startRangingBeaconsInRegion(std::shared_ptr<BeaconRegion> region) = 0;
  /// Stops ranging under the region's identifier.
  virtual void stopRangingBeaconsInRegion(const std::shared_ptr<Region>& region) = 0;
};

/// Makes a location service that reports to `delegate`.
using LocationManagerFactory =
    std::function<std::unique_ptr<LocationManager>(LocationManagerDelegate& delegate)>;

}  // namespace ovt
