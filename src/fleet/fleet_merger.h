// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "orvelant/platform/BleCentral.h"
#include "orvelant/fleet/FleetBluetooth.h"

namespace ovt::detail {

// The fleet's reports merged into what one radio would have heard: copies of one
// advertisement dropped, each sensor's RSSI that of its best gateway. Times `t` are
// the gateways' receive times in seconds; `now` is the merger's own steady clock (in
// virtual time: the latest receive time), used only to forget old advertisements and
// sensors. It holds at most FleetCentralOptions::maxSensorsPerGateway sensors brought in
// by each gateway, and forgets a sensor unheard for forgetSensorsAfter. One thread at a time.
class FleetMerger {
 public:
  using Clock = std::chrono::steady_clock;
  explicit FleetMerger(const FleetCentralOptions& options) : options_(options) {}

  // One report of `advertisement` by `gateway`. True when it is the advertisement's
  // first report: then its rssi has become the latest that the sensor's best gateway
  // heard (the report's own when it is the best's). False for a copy, which still
  // counts for presence. False too for a report refused: of a new sensor of a gateway
  // that has brought in as many as it may (see refusedReports()).
  bool offer(const std::string& gateway, double t, Advertisement& advertisement, Clock::time_point now);
  // The gateway no longer hears anything.
  void gatewayOffline(const std::string& gateway);

  std::optional<RoomPresence> presence(std::string_view key) const;
  // Each gateway hearing the sensor within the presence window, with its latest RSSI, by name.
  std::vector<RoomPresence> hearers(std::string_view key) const;
  // The sensors whose best gateway changed since the last call, with their new best.
  std::vector<std::pair<std::string, RoomPresence>> takePresenceChanges();

  // Reports refused so far for the bound on sensors per gateway.
  std::uint64_t refusedReports() const { return refused_; }
  // The sensors remembered now.
  std::size_t sensorCount() const { return sensors_.size(); }

  // The identity of the advertisement's sensor: its first service UUID, else its address.
  static std::string_view sensorKey(const Advertisement& advertisement);

 private:
  // One advertisement and the gateways that reported it.
  struct Sighting {
    double t = 0;
    std::vector<std::string> gateways;
  };
  struct GatewaySignal {
    std::string gateway;
    std::deque<std::pair<double, long>> reports;  // (t, rssi) within the window
  };
  struct Sensor {
    double latest = 0;
    Clock::time_point lastHeard;  // by the merger's clock
    std::vector<GatewaySignal> signals;
    std::optional<std::size_t> best;  // index into signals
    long lastRssi = 0;                // the RSSI last delivered
  };

  bool isCopy(const std::string& gateway, double t, const Advertisement& advertisement, Clock::time_point now);
  long presenceRssi(const std::string& key, const std::string& gateway, double t, long rssi);
  static std::optional<long> strongest(GatewaySignal& signal, double since);
  void forget(Clock::time_point now);
  bool admits(const std::string& gateway, const std::string& key);
  void forgetSensors(Clock::time_point now);

  FleetCentralOptions options_;
  std::unordered_map<std::string, std::vector<Sighting>> recent_;  // by content
  std::deque<std::pair<Clock::time_point, std::string>> arrivals_;  // of each sighting, to forget in order
  std::unordered_map<std::string, Sensor> sensors_;
  std::unordered_map<std::string, std::size_t> sensorsOf_;  // by gateway: the sensors it has a signal of
  std::unordered_set<std::string> warnedFull_;  // the gateways logged as having brought in too many
  Clock::time_point nextSweep_;
  std::uint64_t refused_ = 0;
  std::vector<std::pair<std::string, RoomPresence>> changes_;
  std::string content_;  // scratch
};

}  // namespace ovt::detail
