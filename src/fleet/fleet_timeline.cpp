#include "fleet/fleet_timeline.h"

#include <algorithm>
#include <climits>

namespace ovt::detail {

void FleetTimeline::hold(Gateway& gateway, Held held) {
  auto& queue = gateway.held;
  // A gateway's reports come in its own order; one that comes late is put in its place.
  auto at = queue.end();
  while (at != queue.begin() && std::prev(at)->t > held.t) --at;
  queue.insert(at, std::move(held));
}

void FleetTimeline::online(const std::string& name) {
  Gateway& g = gateways_[name];
  g.online = true;
  g.setAside = false;
}

bool FleetTimeline::heard(const std::string& name, double t, Advertisement advertisement) {
  Gateway& g = gateways_[name];
  g.online = true;
  g.setAside = false;
  if (held_ >= maxHeld_) return false;
  g.latest = std::max(g.latest, t);
  latestReport_ = std::max(latestReport_, t);
  hold(g, {t, std::move(advertisement)});
  ++held_;
  return true;
}

void FleetTimeline::vouch(const std::string& name, double until) {
  double reference = latestReport_;
  for (const auto& [other, g] : gateways_) {
    if (other != name && g.counts()) reference = std::max(reference, g.vouched);
  }
  if (reference != kNever) until = std::min(until, reference + maxLead_);
  Gateway& g = gateways_[name];
  g.online = true;
  g.setAside = false;
  g.vouched = std::max(g.vouched, until);
  g.latest = std::max(g.latest, until);
}

std::vector<std::string> FleetTimeline::holdingBack() const {
  std::vector<std::string> names;
  const double least = watermark();
  if (gateways_.size() < expected_ || least == kForever) return names;
  for (const auto& [name, g] : gateways_) {
    if (g.counts() && g.vouched == least) names.push_back(name);
  }
  return names;
}

void FleetTimeline::setAside(const std::string& name) {
  const auto at = gateways_.find(name);
  if (at != gateways_.end()) at->second.setAside = true;
}

void FleetTimeline::ended(const std::string& name, double t) {
  Gateway& g = gateways_[name];
  g.ended = true;
  endTime_ = std::max(endTime_, t);
}

void FleetTimeline::offline(const std::string& name) {
  const auto at = gateways_.find(name);
  if (at == gateways_.end()) return;  // the retained status of a gateway long gone: it was never there
  Gateway& g = at->second;
  if (!g.online || g.ended) return;
  g.online = false;
  if (g.latest != kNever) hold(g, {g.latest, std::nullopt});
}

double FleetTimeline::watermark() const {
  if (gateways_.size() < expected_) return kNever;
  double least = kForever;
  for (const auto& [name, g] : gateways_) {
    if (g.counts()) least = std::min(least, g.vouched);
  }
  return least;
}

// Whether `a` is released before `b` of another gateway whose name comes later: the
// earlier first; of one time the stronger report, a gateway's going offline last.
bool FleetTimeline::precedes(const Held& a, const Held& b) {
  if (a.t != b.t) return a.t < b.t;
  const auto strength = [](const Held& h) { return h.advertisement ? h.advertisement->rssi : LONG_MIN; };
  return strength(a) > strength(b);
}

namespace {

bool sameAdvertisement(const Advertisement& a, const Advertisement& b) {
  return a.manufacturerData == b.manufacturerData && a.serviceUuids == b.serviceUuids && a.address == b.address;
}

}  // namespace

std::optional<FleetTimeline::Entry> FleetTimeline::next() {
  const double before = watermark();
  Gateway* first = nullptr;
  const std::string* firstName = nullptr;
  for (auto& [name, g] : gateways_) {
    if (g.held.empty() || !(g.held.front().t < before)) continue;
    if (!first || precedes(g.held.front(), first->held.front())) {
      first = &g;
      firstName = &name;
    }
  }
  if (!first) return std::nullopt;
  Held& earliest = first->held.front();
  if (!earliest.advertisement || earliest.matched) {
    Entry entry{earliest.t, *firstName, std::move(earliest.advertisement)};
    first->held.pop_front();
    if (entry.advertisement) --held_;
    return entry;
  }
  if (!(earliest.t + kAdvertisingEvent < before)) return std::nullopt;  // copies of its event may yet come

  // Of the advertising event, the strongest copy is released now, the others in their
  // turn as copies: of each other gateway its first copy within the event.
  Gateway* source = first;
  const std::string* sourceName = firstName;
  auto chosen = first->held.begin();
  for (auto& [name, g] : gateways_) {
    if (&g == first) continue;
    for (auto at = g.held.begin(); at != g.held.end() && at->t <= earliest.t + kAdvertisingEvent; ++at) {
      if (!at->advertisement || at->matched || !sameAdvertisement(*at->advertisement, *earliest.advertisement)) continue;
      at->matched = true;
      if (at->advertisement->rssi > chosen->advertisement->rssi) {
        source = &g;
        sourceName = &name;
        chosen = at;
      }
      break;
    }
  }
  earliest.matched = true;
  Entry entry{earliest.t, *sourceName, std::move(chosen->advertisement)};
  source->held.erase(chosen);
  --held_;
  return entry;
}

bool FleetTimeline::finished() const {
  if (gateways_.size() < expected_) return false;
  bool anyEnded = false;
  for (const auto& [name, g] : gateways_) {
    if (!g.held.empty() || g.counts()) return false;
    anyEnded = anyEnded || g.ended;
  }
  return anyEnded;
}

}  // namespace ovt::detail
