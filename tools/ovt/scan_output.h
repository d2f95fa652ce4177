// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <cstdio>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "orvelant/OVTBeaconDataModel.h"
#include "orvelant/formats/BeaconFormats.h"
#include "orvelant/formats/Distance.h"

namespace ovt::tool {

// The gateway that hears a record's sensor best, for a scan of a fleet; empty otherwise.
using GatewayLookup = std::function<std::optional<std::string>(const OVTBeaconDataModel& record)>;

// A record's smoothed distance (ovt scan --distance); none without the option.
using DistanceLookup = std::function<DistanceEstimate(const OVTBeaconDataModel& record)>;

// In a fleet, each gateway's smoothed estimate of a record's sensor (by gateway name),
// and its best gateway's (unknown while none hears it) as the record's.
struct FleetDistances {
  DistanceEstimate best;
  std::vector<std::pair<std::string, DistanceEstimate>> byGateway;
};
using FleetDistanceLookup = std::function<FleetDistances(const OVTBeaconDataModel& record)>;

// What a scan is asked for of records' distances: none, one radio's, or a fleet's
// (then `record` is its best gateway's, from `fleet`).
struct RecordDistances {
  DistanceLookup record;
  FleetDistanceLookup fleet;
};

// One frame of an open format (ovt scan --formats): its sender, the frame's status (kOk,
// or a failure such as kReplayed with the reading empty or in part), and the sender's
// smoothed distance when the format gives its power at 1 m.
struct FormatSighting {
  const std::string& address;
  long rssi;
  DecodeStatus status;
  const FormatReading& reading;
  DistanceEstimate distance;
};

// What the delegate hears during a scan, shown to the user. `t` is seconds since the
// start. Called from the engine's threads, one call at a time; stopping() just before
// the scan is stopped, finish() after.
class ScanOutput {
 public:
  virtual ~ScanOutput() = default;
  virtual void beacon(double t, const OVTBeaconDataModel& record) = 0;
  virtual void emergency(double t, const OVTBeaconDataModel& record) = 0;
  virtual void bytes(double t, const std::vector<std::string>& bytes) = 0;
  virtual void ranged(double t, const std::vector<BeaconRecord>& records) = 0;
  virtual void formatReading(double, const FormatSighting&) {}
  virtual void stopping() {}
  virtual void finish() = 0;
};

// One JSON object per callback: {"t": ..., "event": "beacon" | "emergency" | "bytes" |
// "ranged", "record" | "bytes" | "records": ...}, and with `gateway` set the record's
// "gateway" (its best, or null) beside "record", with `distances` set its "distance"
// ({"metres": ..., "proximity": ...}, metres null when unknown), and a ranged line its
// "distances", one per record; in a fleet (`distances.fleet`) the record's line also has
// "gateway_distances": {GATEWAY: {"metres", "proximity"}, ...}. A format reading is
// {"t", "event": "reading", "address", "rssi", "format", "status", "fields": [{"name",
// "value", "unit"}], "distance"}. `flushEachLine` for a reader that follows the scan as
// it happens.
std::unique_ptr<ScanOutput> makeJsonLinesOutput(std::FILE* out, bool flushEachLine, GatewayLookup gateway = {},
                                                RecordDistances distances = {});

// A table of the known devices as they were when the scan was stopped, with a GATEWAY
// column when `gateway` is set, a DISTANCE column when `distance` is, and below it one
// line per sender of an open format with its last reading. `live`: redrawn
// in place on a terminal while the scan runs; otherwise printed once by finish(). `now` reads the scan's clock, which read
// `start` when the scan began.
std::unique_ptr<ScanOutput> makeTableOutput(std::FILE* out, bool live, std::string title, std::function<Date()> now,
                                            Date start, GatewayLookup gateway = {}, DistanceLookup distance = {});

}  // namespace ovt::tool
