// SPDX-License-Identifier: Apache-2.0
#include "fleet/fleet_merger.h"

#include <algorithm>
#include <cmath>

#include "platform/log.h"

namespace ovt::detail {
namespace {

// How long, by the merger's own clock, an advertisement is remembered for its copies:
// far longer than gateways' batches lag one another, short enough to bound memory.
constexpr auto kRemembered = std::chrono::seconds(2);

}  // namespace

// The view points into the advertisement, so a caller that changes or keeps it needs a copy first,
// as offer() makes. It is empty when there is neither a service UUID nor an address.
std::string_view FleetMerger::sensorKey(const Advertisement& advertisement) {
  if (!advertisement.serviceUuids.empty()) return advertisement.serviceUuids.front();
  return advertisement.address;
}

// Sensors are forgotten first, so that places they free count for this very report. A refused
// report returns before isCopy() and leaves no sighting: the same advertisement from another
// gateway is then still a first report.
bool FleetMerger::offer(const std::string& gateway, double t, Advertisement& advertisement, Clock::time_point now) {
  forgetSensors(now);
  const std::string key(sensorKey(advertisement));
  // An advertisement without a key skips the bound and presence; it is only checked for copies and
  // keeps its own RSSI.
  if (!key.empty() && !admits(gateway, key)) {
    ++refused_;
    return false;
  }
  const bool copy = isCopy(gateway, t, advertisement, now);
  if (!key.empty()) {
    // Done for copies as well: the weaker or later report still feeds the choice of the best
    // gateway.
    advertisement.rssi = presenceRssi(key, gateway, t, advertisement.rssi);
    sensors_[key].lastHeard = now;
  }
  return !copy;
}

// Whether the gateway may report this sensor: one it has a signal of, or a new one within its bound.
bool FleetMerger::admits(const std::string& gateway, const std::string& key) {
  const auto sensor = sensors_.find(key);
  // A gateway at its bound may go on reporting the sensors it already has a signal of; only a
  // further one is refused.
  if (sensor != sensors_.end() && std::any_of(sensor->second.signals.begin(), sensor->second.signals.end(),
                                              [&](const GatewaySignal& s) { return s.gateway == gateway; })) {
    return true;
  }
  const auto count = sensorsOf_.find(gateway);
  // With a bound of 3, a gateway with 2 signals may add a third; at 3 it is refused. A sensor that
  // other gateways already hear counts too.
  if (count == sensorsOf_.end() || count->second < options_.maxSensorsPerGateway) return true;
  if (warnedFull_.insert(gateway).second) {
    logf("Fleet central: gateway %s reports more than %zu sensors; its reports of others are ignored", gateway,
         options_.maxSensorsPerGateway);
  }
  return false;
}

// Sweeps, a few times per forgetSensorsAfter, the sensors unheard for that long.
void FleetMerger::forgetSensors(Clock::time_point now) {
  // Sweeps run only when a report is offered. With forgetSensorsAfter at 80 s they are 10 s apart,
  // so under steady traffic a sensor goes some 80 to 90 s after it was last heard.
  if (now < nextSweep_) return;
  const auto after = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(options_.forgetSensorsAfter));
  nextSweep_ = now + after / 8;
  std::erase_if(sensors_, [&](const auto& entry) {
    const Sensor& sensor = entry.second;
    if (now - sensor.lastHeard <= after) return false;
    // Undoes the count that presenceRssi() added for each signal. A gateway left with none loses
    // its entry and its warning mark, so it can be logged again.
    for (const auto& signal : sensor.signals) {
      const auto count = sensorsOf_.find(signal.gateway);
      if (count != sensorsOf_.end() && --count->second == 0) {
        sensorsOf_.erase(count);
        warnedFull_.erase(signal.gateway);
      }
    }
    return true;
  });
}

// Two reports are copies when their content is equal, their times are within duplicateWindow, and
// the gateway has not yet reported that sighting. RSSI stays out of the content because it differs
// from gateway to gateway.
bool FleetMerger::isCopy(const std::string& gateway, double t, const Advertisement& advertisement,
                         Clock::time_point now) {
  forget(now);
  content_.clear();
  if (advertisement.manufacturerData) {
    content_.append(reinterpret_cast<const char*>(advertisement.manufacturerData->data()),
                    advertisement.manufacturerData->size());
  }
  content_ += '\0';
  for (const auto& uuid : advertisement.serviceUuids) {
    content_ += uuid;
    // The comma keeps UUIDs "a" and "b" apart from a single "ab".
    content_ += ',';
  }
  content_ += '\0';
  content_ += advertisement.address;

  // Every sighting of this content still remembered is looked at: a copy may come after
  // the sensor's next advertisement with the same bytes.
  auto& sightings = recent_[content_];
  for (auto& sighting : sightings) {
    if (std::abs(sighting.t - t) > options_.duplicateWindow) continue;
    // A gateway's repeat is a new advertisement. If A reports twice within the window there are
    // two sightings; B's first report joins the first and B's second, finding B already there,
    // joins the other.
    if (std::find(sighting.gateways.begin(), sighting.gateways.end(), gateway) != sighting.gateways.end()) continue;
    sighting.gateways.push_back(gateway);
    return true;
  }
  // Each sighting gets exactly one arrival, since forget() removes one sighting per arrival.
  sightings.push_back({t, {gateway}});
  arrivals_.emplace_back(now, content_);
  return false;
}

void FleetMerger::forget(Clock::time_point now) {
  // Stopping at the first recent arrival is enough because they are queued in the order of `now`,
  // which must not run backwards.
  while (!arrivals_.empty() && now - arrivals_.front().first > kRemembered) {
    const auto at = recent_.find(arrivals_.front().second);
    if (at != recent_.end()) {
      auto& sightings = at->second;  // in arrival order: the oldest first
      if (!sightings.empty()) sightings.erase(sightings.begin());
      if (sightings.empty()) recent_.erase(at);
    }
    arrivals_.pop_front();
  }
}

// Drops reports older than `since` for good, then gives the maximum of the rest, or nullopt when
// none remain. Trimming from the front relies on the reports being sorted by time.
std::optional<long> FleetMerger::strongest(GatewaySignal& signal, double since) {
  while (!signal.reports.empty() && signal.reports.front().first < since) signal.reports.pop_front();
  if (signal.reports.empty()) return std::nullopt;
  long best = signal.reports.front().second;
  for (const auto& [t, rssi] : signal.reports) best = std::max(best, rssi);
  return best;
}

long FleetMerger::presenceRssi(const std::string& key, const std::string& gateway, double t, long rssi) {
  Sensor& sensor = sensors_[key];
  sensor.latest = std::max(sensor.latest, t);
  auto signal = std::find_if(sensor.signals.begin(), sensor.signals.end(),
                             [&](const GatewaySignal& s) { return s.gateway == gateway; });
  if (signal == sensor.signals.end()) {
    ++sensorsOf_[gateway];
    sensor.signals.push_back({gateway, {}});
    // push_back may move the vector's elements, so the iterator is taken anew. Signals are only
    // appended, never removed singly, which keeps the index in `best` valid.
    signal = sensor.signals.end() - 1;
  }
  // Reports come in each gateway's order; keep them sorted should one come late.
  auto& reports = signal->reports;
  // Among equal times the new report goes last, so back() is the latest one received.
  reports.insert(std::upper_bound(reports.begin(), reports.end(), std::make_pair(t, rssi),
                                  [](const auto& a, const auto& b) { return a.first < b.first; }),
                 {t, rssi});

  // The window ends at the sensor's latest receive time, not at `now`: with latest 100 and a
  // window of 10, reports before 90 are dropped, even one that has just come late.
  const double since = sensor.latest - options_.presenceWindow;
  std::optional<std::size_t> candidate;
  std::optional<long> candidateRssi;
  std::optional<long> currentRssi;
  for (std::size_t i = 0; i < sensor.signals.size(); ++i) {
    const auto strength = strongest(sensor.signals[i], since);
    if (sensor.best == i) currentRssi = strength;
    // On equal strength the gateway that first reported the sensor stays the candidate.
    if (strength && (!candidateRssi || *strength > *candidateRssi)) {
      candidate = i;
      candidateRssi = strength;
    }
  }
  // With the current best at -70 and a hysteresis of 5, a rival at -65 changes nothing and one at
  // -64 takes over. Once the best has no report in the window, the strongest wins without a
  // margin. candidateRssi is set whenever currentRssi is.
  const bool keep = sensor.best && currentRssi && !(*candidateRssi > *currentRssi + options_.hysteresis);
  if (!keep && candidate && sensor.best != candidate) {
    sensor.best = candidate;
    // The change carries the strongest RSSI of the window, while the value returned below is the
    // best gateway's latest.
    changes_.emplace_back(key, RoomPresence{sensor.signals[*candidate].gateway, *candidateRssi});
  }
  // The best gateway's latest report: this one when it is the best's own, so that a
  // sensor heard by one gateway keeps the RSSI of that radio.
  const auto* best = sensor.best ? &sensor.signals[*sensor.best].reports : nullptr;
  sensor.lastRssi = best && !best->empty() ? best->back().second : rssi;
  return sensor.lastRssi;
}

void FleetMerger::gatewayOffline(const std::string& gateway) {
  for (auto& [key, sensor] : sensors_) {
    auto signal = std::find_if(sensor.signals.begin(), sensor.signals.end(),
                               [&](const GatewaySignal& s) { return s.gateway == gateway; });
    if (signal == sensor.signals.end()) continue;
    // Only the reports go. The signal itself stays, so that indexes into `signals` and the count
    // in sensorsOf_ still hold.
    signal->reports.clear();
    const auto index = static_cast<std::size_t>(signal - sensor.signals.begin());
    if (sensor.best != index) continue;
    // The strongest of the gateways still hearing it takes over; with none, the sensor
    // stays where it was heard last until another gateway hears it.
    const double since = sensor.latest - options_.presenceWindow;
    std::optional<std::size_t> candidate;
    std::optional<long> candidateRssi;
    for (std::size_t i = 0; i < sensor.signals.size(); ++i) {
      // The cleared signal yields nullopt and cannot be chosen again. No hysteresis applies, as
      // there is no current strength to defend.
      const auto strength = strongest(sensor.signals[i], since);
      if (strength && (!candidateRssi || *strength > *candidateRssi)) {
        candidate = i;
        candidateRssi = strength;
      }
    }
    if (!candidate) continue;
    sensor.best = candidate;
    changes_.emplace_back(key, RoomPresence{sensor.signals[*candidate].gateway, *candidateRssi});
  }
}

std::optional<RoomPresence> FleetMerger::presence(std::string_view key) const {
  const auto at = sensors_.find(std::string(key));
  if (at == sensors_.end() || !at->second.best) return std::nullopt;
  const auto& signal = at->second.signals[*at->second.best];
  std::optional<long> rssi;
  // Takes the strongest report held, without trimming. After the best gateway went offline with no
  // successor there is none, and the RSSI last delivered stands in.
  for (const auto& [t, value] : signal.reports) rssi = std::max(rssi.value_or(value), value);
  return RoomPresence{signal.gateway, rssi.value_or(at->second.lastRssi)};
}

std::vector<RoomPresence> FleetMerger::hearers(std::string_view key) const {
  std::vector<RoomPresence> out;
  const auto at = sensors_.find(std::string(key));
  if (at == sensors_.end()) return out;
  const double since = at->second.latest - options_.presenceWindow;
  for (const auto& signal : at->second.signals) {
    // The last report is the latest, so it alone tells whether the gateway heard the sensor within
    // the window.
    if (!signal.reports.empty() && signal.reports.back().first >= since) {
      out.push_back({signal.gateway, signal.reports.back().second});
    }
  }
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.gateway < b.gateway; });
  return out;
}

// Leaves the list empty, so each change is handed out once. A sensor that changed twice appears
// twice, in order; the later entry is the current one.
std::vector<std::pair<std::string, RoomPresence>> FleetMerger::takePresenceChanges() { return std::exchange(changes_, {}); }

}  // namespace ovt::detail
