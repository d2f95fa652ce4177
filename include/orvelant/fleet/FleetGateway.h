// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "orvelant/OVTBeaconDataModel.h"
#include "orvelant/export.h"
#include "orvelant/fleet/Broker.h"
#include "orvelant/formats/BeaconFormats.h"
#include "orvelant/formats/Distance.h"
#include "orvelant/platform/BleCentral.h"
#include "orvelant/platform/Clock.h"

namespace ovt::fleet {

/// How a gateway publishes.
struct OVT_EXPORT GatewayOptions {
  BrokerOptions broker;
  /// The gateway's name in the fleet, unique there (it is also its MQTT client id).
  std::string gatewayId;
  /// Holds the outbox, "FleetOutbox.sqlite".
  std::filesystem::path dataDirectory;
  /// Most QoS 1 messages the outbox keeps; when a new one would pass it, the oldest is
  /// deleted (a gap in the sequence numbers shows a consumer what was lost).
  std::size_t outboxLimit = 100000;
  /// Raw advertisements go out in batches of at most this many, or older than the interval.
  std::size_t batchSize = 500;
  std::chrono::milliseconds batchInterval{20};
  /// When no batch went out for this long, an empty one goes: its "until" tells a fleet
  /// central in virtual time that the gateway heard nothing meanwhile (see FleetTopics).
  std::chrono::milliseconds idleInterval{1000};
  /// A sensor's retained state goes out at most once per interval (by `clock`), and at
  /// once on its first report, lost, found again, an emergency raised or cleared, or a
  /// reading past its deadband: 0.5 °C of temperature, 3 points of humidity, 5 of
  /// battery. Zero: on every report.
  std::chrono::milliseconds stateInterval{30000};
  /// An "update" event on every report. Off by default: each advertisement would be a
  /// QoS 1 message on disk, while the retained state already carries the latest
  /// reading and the raw batches every advertisement.
  bool updateEvents = false;
  /// Home Assistant discovery; empty prefix: none.
  std::string discoveryPrefix = "homeassistant";
  /// The engine's exit time in seconds: Home Assistant shows a sensor's entities
  /// unavailable once no state came for the exit time plus stateInterval (a gateway
  /// that hears the sensor publishes at least once per interval). 0: they never expire.
  /// See also FleetGateway::setExitTime.
  double exitTime = 0;
  /// The support page named in discovery's origin; empty: none.
  std::string supportUrl;
  /// The clock of the batches' "until" and end, and of the advertisements tap() publishes;
  /// null: the platform's.
  std::shared_ptr<Clock> clock;
};

/// What a gateway's connection is doing.
struct OVT_EXPORT GatewayStatus {
  bool connected = false;
  /// Why the latest connection attempt failed or the connection ended; empty after a
  /// successful connection. Never holds credentials.
  std::string lastError;
  /// QoS 1 messages not yet acknowledged by the broker.
  std::size_t outboxSize = 0;
  /// QoS 1 messages lost since the start: deleted at the outbox's bound, or that could
  /// not be stored at all (`unstored` of them). Each left a gap in the sequence numbers.
  std::uint64_t dropped = 0;
  std::uint64_t unstored = 0;
  /// True from when a message was deleted at the bound until the outbox has room again.
  bool outboxFull = false;
  /// Why the latest QoS 1 message could not be stored (a full disk, say); empty while
  /// every message was stored.
  std::string outboxError;
  /// Why the broker refused the gateway in a way no retry mends (its certificate does
  /// not verify, the credentials are refused); empty otherwise. The gateway keeps
  /// trying, but an operator has to mend the configuration.
  std::string refusal;
  /// Raw advertisements published.
  std::uint64_t advertisementsPublished = 0;
};

/// Publishes what one engine hears to an MQTT broker (see FleetTopics for the topics):
/// raw advertisements in QoS 0 batches, each sensor's state retained at QoS 1, events at
/// QoS 1, Home Assistant discovery, and its availability through a last will.
///
/// Every batch carries the MQTT 5 user property "until": the gateway clock's time (as
/// the batches' "t") when the batch was taken, never less than the batch before's. Every
/// advertisement heard before it is in that batch or an earlier one, so that a fleet
/// central in virtual time knows how far this gateway has heard. A batch goes out on
/// each connection and at least every idleInterval, empty when nothing was heard.
///
/// What each kind of message promises:
/// - events (new, lost, found, emergency, ranged, and update when asked for) and
///   discovery: QoS 1, on disk in the outbox when the call that made them returns; they
///   wait there while the broker cannot be reached and go out in order once it can,
///   again from the first unacknowledged one after each reconnection or restart;
/// - a sensor's state: QoS 1 and retained, throttled (see stateInterval), on disk like
///   an event; latest wins: a state still waiting in the outbox is replaced by the same
///   sensor's newer one, so after an outage of any length the backlog holds at most one
///   state per sensor plus the events;
/// - raw advertisement batches: QoS 0 and never stored: radio data may be lost, as on air.
/// Delivery is at least once: every QoS 1 message carries the MQTT 5 user properties
/// "gw" (the gateway id) and "seq" (its sequence number, rising by one per message for
/// the life of the outbox file), and the JSON of states and events carries them as
/// "gateway" and "seq", so a consumer drops a message whose seq it has seen. A gap in
/// the sequence is a message that will not come: a state replaced by a newer one, or a
/// message lost (see GatewayStatus::dropped) at the outbox's bound or to a disk that
/// refused it. One process at a time uses an outbox: a second one is refused at start.
///
/// Home Assistant: each sensor is one device named by its key, routed through the
/// gateway's own device (a connectivity entity on its status). Its entities read the
/// shared state topic, are unavailable while the state says lost, and expire without a
/// state. In a fleet every gateway that hears a sensor publishes the same state topic:
/// the sensor stays available while any of them hears it, and when one reports it lost
/// while another still hears it, the other publishes its state at its next report.
///
/// A background thread runs the connection, reconnecting every second. Thread-safe.
class OVT_EXPORT FleetGateway {
 public:
  /// Opens (or creates) the outbox and starts connecting. Throws std::runtime_error
  /// naming the file when the outbox cannot be opened, or naming the process that holds it.
  explicit FleetGateway(GatewayOptions options);
  /// Publishes "offline" when connected, then disconnects; unsent QoS 1 messages stay
  /// in the outbox for the next start.
  ~FleetGateway();
  FleetGateway(const FleetGateway&) = delete;
  FleetGateway& operator=(const FleetGateway&) = delete;

  /// A central factory that makes `source`'s centrals and publishes every advertisement
  /// they deliver before passing it on, so an engine and its gateway share one radio.
  CentralFactory tap(CentralFactory source);
  /// Publishes one raw advertisement heard at `heard` (for a source of the application's
  /// own), a date of the gateway's clock that is not yet past: one stamped before the
  /// "until" of a batch already sent reaches a fleet central in virtual time late, and
  /// is played at the time the fleet has reached.
  void advertisementHeard(const Advertisement& advertisement, Date heard);
  /// The source ended (a replay played to its end, or the run stops): nothing more will
  /// be heard. The next batch, and every batch after it, ends with the capture line of
  /// an end event at the gateway clock's time now ({"t": T, "type": "end"}), so that a
  /// fleet central in virtual time stops waiting for this gateway.
  void sourceEnded();

  /// The engine reported `record` (contextManagerForBeacon): publishes its state when due,
  /// and an event "new" (its first report here, with its discovery, in one commit),
  /// "lost", "found" (reported again after it was lost) or, when asked for, "update".
  /// With `distance` (the record's smoothed estimate), the state carries "distance"
  /// (metres, null when unknown) and "proximity" beside the record's fields, and the
  /// discovery a distance sensor, disabled by default as RSSI is.
  void recordReported(const OVTBeaconDataModel& record, const std::optional<DistanceEstimate>& distance = std::nullopt);
  /// A frame of an open format from `address` (see BeaconFormats.h): publishes the
  /// device's state under the key "FORMAT-DIGITS" ("ruuvi-CBB8334C884F"), with Home Assistant discovery for the
  /// fields it sends, again when they change (a Ruuvi field that becomes available).
  void readingReported(const std::string& address, long rssi, const FormatReading& reading,
                       const DistanceEstimate& distance);
  /// The engine raised an emergency (emergencyCallbackForBeacon): an event "emergency".
  void emergencyReported(const OVTBeaconDataModel& record);
  /// The engine ranged beacons (contextManagerDidRangeBeaconSensors): an event "ranged".
  void rangedReported(const std::vector<BeaconRecord>& records);

  /// Sets GatewayOptions::exitTime, for the discovery of sensors first reported from now
  /// on: an application whose engine is made after its gateway reads the exit time then.
  void setExitTime(double seconds);

  GatewayStatus status() const;
  /// Waits until connected to the broker; false when `timeout` passed first.
  bool waitUntilConnected(std::chrono::milliseconds timeout);
  /// Waits until the outbox is empty and the last advertisement batch is out; false
  /// when `timeout` passed first.
  bool waitUntilDrained(std::chrono::milliseconds timeout);

  /// The identity of a record in topics and discovery: a sensor's uuid (its first
  /// service UUID), an iBeacon's "UUID:MAJOR:MINOR".
  static std::string sensorKey(const OVTBeaconDataModel& record);

 private:
  class Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace ovt::fleet
