// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "orvelant/export.h"
#include "orvelant/fleet/Broker.h"
#include "orvelant/platform/BleCentral.h"
#include "orvelant/capture/Capture.h"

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
  /// Virtual (event) time, for a fleet of replays and for runs that must not depend on
  /// the network's timing: reports are held and read back through capture() in order
  /// of their receive times, for a CaptureReplay to play on a ManualClock (see
  /// FleetBluetooth::capture); the factory's centrals then hear nothing. false: each
  /// report is delivered as it comes, on the platform's clock.
  bool virtualTime = false;
  /// Virtual time: the gateways that must have shown themselves before time starts
  /// (their status "online" or a batch), for a fleet whose gateways start one by one.
  std::size_t expectedGateways = 1;

  // A broker that anyone on the network can publish to can send forged gateways, sensors
  // and times. The broker's access control is what keeps them out (see
  // examples/mosquitto/); these bounds keep a central that is sent them working.

  /// The gateway ids listened to; empty: every gateway of the fleet. The messages of any
  /// other are ignored (the first is logged).
  std::vector<std::string> allowedGateways;
  /// The most gateways listened to: those of later ids are ignored (the first is logged).
  std::size_t maxGateways = 64;
  /// The most sensors that one gateway brings in: its reports of further sensors are
  /// ignored (logged once per gateway) until sensors are forgotten.
  std::size_t maxSensorsPerGateway = 10'000;
  /// Seconds after which a sensor no gateway has heard is forgotten (within an eighth
  /// more), its presence with it: by the central's clock (in virtual time, the fleet's).
  /// Longer than the engine's exit time, so that presence outlives the record.
  double forgetSensorsAfter = 600;
  /// Virtual time: the most reports held back for the order of receive times. Further
  /// reports are dropped (counted) until the watermark releases some.
  std::size_t maxHeldReports = 1'000'000;
  /// Virtual time: seconds by which a gateway may vouch for time beyond the latest report
  /// of the fleet and the other gateways' vouches, so that one "until" far ahead cannot
  /// make the fleet's time jump.
  double maxLead = 60;
  /// Virtual time: wall-clock time after which a gateway that counts but has not moved
  /// its "until" on is set aside (logged): time goes on without it until it vouches again.
  std::chrono::milliseconds gatewayTimeout = std::chrono::seconds(10);
};

/// What a fleet central has refused or missed, since it started.
struct OVT_EXPORT FleetCentralStatus {
  /// Raw batches that never arrived: gaps in their gateways' sequence numbers (the
  /// broker drops messages for a reader that falls behind).
  std::uint64_t missedBatches = 0;
  /// Messages of gateways not allowed, or beyond maxGateways.
  std::uint64_t ignoredMessages = 0;
  /// Reports refused: of sensors beyond maxSensorsPerGateway, or beyond maxHeldReports.
  std::uint64_t droppedReports = 0;
  /// Virtual time: gateways set aside after gatewayTimeout without a vouch.
  std::uint64_t gatewaysSetAside = 0;
  /// Virtual time: reports of gateway times long before the capture's time 0, played at
  /// 0 (the fleet's time 0 is not where its gateways' times are).
  std::uint64_t reportsBeforeStart = 0;
};

/// A Bluetooth LE central over the radios of many gateways: it subscribes to every
/// gateway's raw advertisements in a fleet (see fleet::FleetTopics) and delivers each
/// advertisement once, however many gateways heard it, with the RSSI of the gateway
/// that hears the sensor best (room presence). A sensor is identified by its first
/// service UUID (else its address), as the engine identifies it.
///
/// Power state: PoweredOn while subscribed to the broker, PoweredOff while it cannot be
/// reached (the central reconnects every second), Unknown before the first attempt.
/// A gateway whose status turns "offline" stops counting for presence at once (in
/// virtual time, in its turn). Scans filter by service UUID as other centrals do.
///
/// Put factory() into Platform::makeCentral, as with SimulatedBluetooth. Thread-safe;
/// must outlive the centrals it made. It connects when it makes its first central (in
/// virtual time, or its capture), so that it can be made before the platform holding its
/// factory is installed: its log lines go to that platform's sink.
///
/// In virtual time (FleetCentralOptions::virtualTime) nothing depends on when reports
/// arrive: a report is released once every gateway that counts has vouched for having
/// sent all it heard before the report's time (the "until" of its batches, see
/// FleetGateway), in order of receive time (of one time: the strongest first, then by
/// gateway name, so that an advertisement is delivered as its best hearer heard it). A
/// gateway counts from its status "online" or first batch until its status turns "offline";
/// one whose source ended (its end line) holds nothing back. Copies and presence are
/// judged as reports are released, the gateway's going offline in its turn after what
/// it sent. So ten gateways replaying the parts of one capture give the events of one
/// radio that heard it all. A gateway that shows itself and then sends nothing holds
/// the fleet's time where it is. A report that comes after time has passed it is
/// played at once, at the time reached. The engine's centrals are then the replay's:
/// while the broker cannot be reached, reports are lost (as on air) and time waits.
///
///     FleetCentralOptions options;  // broker, fleet
///     options.virtualTime = true;
///     FleetBluetooth fleet(options);
///     CaptureReplay replay(fleet.capture(start));
///     platform.clock = manualClock;  // a ManualClock at start
///     platform.makeCentral = replay.centralFactory(ScanResponses::AsHeard);
///     ...
///     replay.playVirtual(*manualClock, start);  // returns when every gateway has ended
class OVT_EXPORT FleetBluetooth {
 public:
  explicit FleetBluetooth(FleetCentralOptions options);
  ~FleetBluetooth();
  FleetBluetooth(const FleetBluetooth&) = delete;
  FleetBluetooth& operator=(const FleetBluetooth&) = delete;

  /// Makes centrals. They share one subscription, which starts with the first of them
  /// and lasts as long as the FleetBluetooth.
  CentralFactory factory();
  /// Virtual time: the fleet as one capture, its times counted from `start` (a report
  /// before it is at 0): each report the merger lets through (not a copy), with its
  /// best gateway's RSSI, and an end event each time the watermark moves on (time
  /// passes to there, so that a play fires the timers due), the last one, at the latest
  /// end of a gateway's source, once every gateway that counts has ended and
  /// expectedGateways have shown themselves; then the capture ends. Its next() waits
  /// for what it gives. One reader at a time. The subscription starts with it (or with
  /// a first central). Throws std::logic_error without FleetCentralOptions::virtualTime.
  std::unique_ptr<CaptureSource> capture(std::chrono::system_clock::time_point start);
  /// Ends the capture: its next() returns false from now on, also one that waits. Any thread.
  void stopCapture();
  /// The best gateway of the sensor with this key (the record's uuid) now; nullopt
  /// when no gateway has heard it.
  std::optional<RoomPresence> presence(std::string_view sensorKey) const;
  /// Every gateway that heard the sensor within the presence window, with the RSSI of
  /// its latest report, by gateway name; empty when none has.
  std::vector<RoomPresence> hearers(std::string_view sensorKey) const;
  /// Called with the sensor key each time a sensor's best gateway changes (its first
  /// included), on the connection's thread (in virtual time: the capture reader's),
  /// before the advertisement that brought the change is delivered.
  void setPresenceHandler(std::function<void(const std::string& sensorKey, const RoomPresence&)> handler);
  /// Why the latest connection attempt failed or the connection ended (a refused
  /// certificate, say); empty after a successful connection. Never holds credentials.
  std::string lastError() const;
  /// What it refused or missed so far. Any thread.
  FleetCentralStatus status() const;

  class Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace ovt
