// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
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
  /// Home Assistant discovery; empty prefix: none.
  std::string discoveryPrefix = "homeassistant";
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
  /// QoS 1 messages deleted at the outbox's bound since the start, or that could not be
  /// stored at all.
  std::uint64_t dropped = 0;
  /// Why the latest QoS 1 message could not be stored (a full disk, say); empty while
  /// every message was stored.
  std::string outboxError;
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
/// QoS 1 messages go through a durable outbox (an SQLite file): a message is on disk
/// when the call that made it returns, waits there while the broker cannot be reached,
/// and is published in order once it can, again from the first unacknowledged one after
/// each reconnection or restart of the process. Delivery is at least once: every QoS 1
/// message carries the MQTT 5 user properties "gw" (the gateway id) and "seq" (its
/// sequence number, rising by one per message for the life of the outbox file), and the
/// JSON of states and events carries them as "gateway" and "seq", so a consumer drops a
/// message whose seq it has seen. Raw advertisements are never stored: radio data may be
/// lost, as on air.
///
/// A background thread runs the connection, reconnecting every second. Thread-safe.
class OVT_EXPORT FleetGateway {
 public:
  /// Opens (or creates) the outbox and starts connecting. Throws std::runtime_error
  /// naming the file when the outbox cannot be opened.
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

  /// The engine reported `record` (contextManagerForBeacon): publishes its state, an
  /// event "new" (its first report here, with its discovery), "update" or "lost".
  void recordReported(const OVTBeaconDataModel& record);
  /// A frame of an open format from `address` (see BeaconFormats.h): publishes the
  /// device's state under the key "FORMAT-DIGITS" ("ruuvi-CBB8334C884F"), with Home Assistant discovery for the
  /// fields it sends, again when they change (a Ruuvi field that becomes available).
  void readingReported(const std::string& address, long rssi, const FormatReading& reading,
                       const DistanceEstimate& distance);
  /// The engine raised an emergency (emergencyCallbackForBeacon): an event "emergency".
  void emergencyReported(const OVTBeaconDataModel& record);
  /// The engine ranged beacons (contextManagerDidRangeBeaconSensors): an event "ranged".
  void rangedReported(const std::vector<BeaconRecord>& records);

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
