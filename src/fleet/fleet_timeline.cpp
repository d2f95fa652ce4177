// SPDX-License-Identifier: Apache-2.0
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
}

void FleetTimeline::heard(const std::string& name, double t, Advertisement advertisement) {
  Gateway& g = gateways_[name];
  g.online = true;
  g.latest = std::max(g.latest, t);
  hold(g, {t, std::move(advertisement)});
}

void FleetTimeline::vouch(const std::string& name, double until) {
  Gateway& g = gateways_[name];
  g.online = true;
  g.vouched = std::max(g.vouched, until);
  g.latest = std::max(g.latest, until);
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
    if (g.online && !g.ended) least = std::min(least, g.vouched);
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
  Entry entry{first->held.front().t, *firstName, std::move(first->held.front().advertisement)};
  first->held.pop_front();
  return entry;
}

bool FleetTimeline::finished() const {
  if (gateways_.size() < expected_) return false;
  bool anyEnded = false;
  for (const auto& [name, g] : gateways_) {
    if (!g.held.empty() || (g.online && !g.ended)) return false;
    anyEnded = anyEnded || g.ended;
  }
  return anyEnded;
}

}  // namespace ovt::detail
