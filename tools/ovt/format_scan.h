// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <array>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "orvelant/OVTBeaconDataModel.h"
#include "orvelant/formats/BTHomeDecryptor.h"
#include "orvelant/formats/BeaconFormats.h"
#include "orvelant/formats/Distance.h"
#include "orvelant/platform/BleCentral.h"
#include "scan_output.h"

namespace CLI {
class App;
}

namespace ovt {
class FleetBluetooth;
}

namespace ovt::tool {

struct FormatSighting;

// How far a sender is: the options of --distance, --path-loss-exponent and --rssi-offset.
struct DistanceOptions {
  bool show = false;  // beside the records too, not only beside format readings
  PathLossModel model;
  void addTo(CLI::App& command);
  // The model's options alone (--path-loss-exponent, --rssi-offset).
  void addModelTo(CLI::App& command);
};

// One sender's smoothed distance, by a key of the caller's choosing (an address, a
// record's key), and the RSSI at 1 m of senders whose records do not carry it (iBeacons).
// Any thread.
class DistanceTracker {
 public:
  explicit DistanceTracker(PathLossModel model) : model_(model) {}
  // Adds `rssi` for `key` at `now` and gives the estimate of the smoothed RSSI.
  DistanceEstimate update(const std::string& key, double rssi, int rssiAtOneMetre, RssiSmoother::TimePoint now);
  void setReference(const std::string& key, int rssiAtOneMetre);
  std::optional<int> reference(const std::string& key);

 private:
  PathLossModel model_;
  std::mutex mutex_;
  std::map<std::string, RssiSmoother> smoothers_;
  std::map<std::string, int> references_;
};

// A record's smoothed distance: a sensor's from its txPower, read as the signed RSSI at
// 1 m (0: none), an iBeacon's from the measured power its frames carried.
std::function<DistanceEstimate(const OVTBeaconDataModel&)> recordDistances(std::shared_ptr<DistanceTracker> distances);
// In a fleet, each gateway's smoothed distance of a record's sensor from the RSSI of its
// latest report (FleetBluetooth::hearers), smoothed per gateway, and the best gateway's.
FleetDistanceLookup fleetDistances(std::shared_ptr<DistanceTracker> distances, const FleetBluetooth& fleet);

// The open formats of ovt scan --formats: the list, and the BTHome keys file.
struct FormatOptions {
  std::string formats;  // "": none; "all", or names joined by ','
  std::string bthomeKeys;
  void addTo(CLI::App& command);
};

// Decodes what every central hears in the formats asked for (none for an empty list),
// drops BTHome repeats, and tells the output with the sender's distance; keeps the
// measured power of every iBeacon in `distances`. Throws UsageError for an unknown
// format name or keys without BTHome, Failure for a keys file that cannot be used.
class FormatScan {
 public:
  FormatScan(const FormatOptions& options, std::shared_ptr<DistanceTracker> distances, std::function<double()> elapsed,
             std::function<RssiSmoother::TimePoint()> now);

  // A factory of centrals that report to their delegate as `inner`'s do, and to this scan too.
  CentralFactory tap(CentralFactory inner);
  // Where readings go from now on (t, the sighting); none before, nor once reset.
  using Sink = std::function<void(double t, const FormatSighting& sighting)>;
  void setSink(Sink sink);
  void heard(const Advertisement& advertisement);

 private:
  void rememberIBeacon();

  std::uint32_t mask_;
  std::optional<BTHomeDecryptor> keys_;
  std::shared_ptr<DistanceTracker> distances_;
  std::function<double()> elapsed_;
  std::function<RssiSmoother::TimePoint()> now_;
  std::mutex mutex_;
  Sink sink_;
  PacketIdFilter repeats_;
  FormatReading reading_;
};

}  // namespace ovt::tool
