/*
 * Turns signal strength into an approximate distance and a proximity class. RssiSmoother keeps the
 * latest readings in a ring, and estimateFromSmoothed passes their median through the path-loss
 * formula to the classification. A missing value at either step ends as kUnknown.
 */
#include <algorithm>
#include <cmath>

#include "orvelant/formats/Distance.h"

namespace ovt {

std::optional<double> estimateDistance(double rssi, int rssiAtOneMetre, const PathLossModel& model) {
  // An RSSI of 0 counts as no reading, as in RssiSmoother::add. The negated comparison also
  // rejects a NaN exponent.
  if (rssi == 0 || !(model.exponent > 0)) return std::nullopt;
  const double measured = rssi + model.calibrationOffsetDb;
  // With -59 dBm at one metre, -79 measured and exponent 2, this is 10^(20 / 20) = 10 metres.
  return std::pow(10.0, (rssiAtOneMetre - measured) / (10.0 * model.exponent));
}

Proximity classifyProximity(std::optional<double> metres, const ProximityThresholds& thresholds) {
  if (!metres || !std::isfinite(*metres)) return Proximity::kUnknown;
  if (*metres < thresholds.immediateBelow) return Proximity::kImmediate;
  if (*metres < thresholds.nearBelow) return Proximity::kNear;
  return Proximity::kFar;
}

std::string_view proximityName(Proximity proximity) {
  switch (proximity) {
    case Proximity::kImmediate: return "immediate";
    case Proximity::kNear: return "near";
    case Proximity::kFar: return "far";
    case Proximity::kUnknown: break;
  }
  return "unknown";
}

void RssiSmoother::add(double rssi, TimePoint at) {
  if (rssi == 0) return;
  samples_[next_] = {rssi, at};
  next_ = (next_ + 1) % kWindow;
  count_ = std::min(count_ + 1, kWindow);
}

std::optional<double> RssiSmoother::median(TimePoint now) const {
  std::array<double, kWindow> recent{};
  std::size_t size = 0;
  for (std::size_t i = 0; i < count_; ++i) {
    // Old readings stay in the ring and are only skipped here, so the result depends on `now`.
    if (now - samples_[i].at > maxAge_) continue;
    // Insertion keeps the few readings in order as they are collected.
    std::size_t at = size++;
    for (; at > 0 && recent[at - 1] > samples_[i].rssi; --at) recent[at] = recent[at - 1];
    recent[at] = samples_[i].rssi;
  }
  if (size == 0) return std::nullopt;
  // An even count averages the middle two: -70 and -60 give -65.
  return size % 2 == 1 ? recent[size / 2] : (recent[size / 2 - 1] + recent[size / 2]) / 2;
}

DistanceEstimate estimateFromSmoothed(const RssiSmoother& smoother, RssiSmoother::TimePoint now, int rssiAtOneMetre,
                                      const PathLossModel& model, const ProximityThresholds& thresholds) {
  DistanceEstimate estimate;
  if (const auto rssi = smoother.median(now)) estimate.metres = estimateDistance(*rssi, rssiAtOneMetre, model);
  estimate.proximity = classifyProximity(estimate.metres, thresholds);
  return estimate;
}

}  // namespace ovt
