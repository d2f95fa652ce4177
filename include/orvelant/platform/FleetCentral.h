#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "orvelant/export.h"
#include "orvelant/fleet/Broker.h"
#include "orvelant/platform/BleCentral.h"

namespace ovt {

/// Which gateway of a fleet hears a sensor best, and how well.
struct OVT_EXPORT RoomPresence {
  std::string gateway;
  long rssi = 0;
};

/// How a fleet central merges its gateways' reports.
struct OVT_EXPORT FleetCentralOptions {
  /// The broker and the fleet to subscribe to.
  fleet::BrokerOptions broker;
  /// Reports of the same advertisement (equal manufacturer data, service UUIDs and
  /// address) by different gateways whose receive times lie within this many seconds
  /// are copies of one. One advertising event is on the air for at most 10 ms on its
  /// three channels, and the next comes at least 20 ms later (100 ms for the
  /// non-connectable advertising of battery sensors), so 50 ms takes in every copy
  /// plus the clock skew of NTP-synchronised gateways, and never two advertisements of
  /// a sensor advertising every 100 ms or slower. A gateway's own repeats are never copies.
  double duplicateWindow = 0.05;
  /// Seconds of reports over which each gateway's signal of a sensor is its strongest.
  double presenceWindow = 3.0;
  /// Decibels by which another gateway must hear a sensor better to become its best.
  double hysteresis = 4.0;
};

/// A Bluetooth LE central over the radios of many gateways: it subscribes to every
/// gateway's raw advertisements in a fleet (see fleet::FleetTopics) and delivers each
/// advertisement once, however many gateways heard it, with the RSSI of the gateway
/// that hears the sensor best (room presence). A sensor is identified by its first
/// service UUID (else its address), as the engine identifies it.
///
/// Power state: PoweredOn while subscribed to the broker, PoweredOff while it cannot be
/// reached (the central reconnects every second), Unknown before the first attempt.
/// A gateway whose status turns "offline" stops counting for presence at once. Scans
/// filter by service UUID as other centrals do.
///
/// Put factory() into Platform::makeCentral, as with SimulatedBluetooth. Thread-safe;
/// must outlive the centrals it made. It connects when it makes its first central, so
/// that it can be made before the platform holding its factory is installed: its log
/// lines go to that platform's sink.
class OVT_EXPORT FleetBluetooth {
 public:
  explicit FleetBluetooth(FleetCentralOptions options);
  ~FleetBluetooth();
  FleetBluetooth(const FleetBluetooth&) = delete;
  FleetBluetooth& operator=(const FleetBluetooth&) = delete;

  /// Makes centrals. They share one subscription, which starts with the first of them
  /// and lasts as long as the FleetBluetooth.
  CentralFactory factory();
  /// The best gateway of the sensor with this key (the record's uuid) now; nullopt
  /// when no gateway has heard it.
  std::optional<RoomPresence> presence(std::string_view sensorKey) const;
  /// Called with the sensor key each time a sensor's best gateway changes (its first
  /// included), on the connection's thread, before the advertisement that brought the
  /// change is delivered.
  void setPresenceHandler(std::function<void(const std::string& sensorKey, const RoomPresence&)> handler);

  class Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace ovt
