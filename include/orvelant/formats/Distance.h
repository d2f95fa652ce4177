#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "orvelant/export.h"

namespace ovt {

/// The log-distance path-loss model: RSSI(d) = RSSI(1 m) - 10 n log10(d), for one receiver.
struct PathLossModel {
  /// n: 2 in free space; 2.5 to 4 indoors, through people and furniture.
  double exponent = 2.0;
  /// Added to every RSSI this receiver reports, so that receivers which read low or high
  /// agree (a receiver reading 4 dB low has +4).
  double calibrationOffsetDb = 0.0;
};

/// Metres from one RSSI and the sender's RSSI at 1 m: iBeacon's measured power,
/// Eddystone's 0 m power less 41 dB, AltBeacon's reference RSSI, or the sensors'
/// txPower as a signed byte. nullopt for an RSSI of 0 (none measured) or an exponent
/// that is not positive.
OVT_EXPORT std::optional<double> estimateDistance(double rssi, int rssiAtOneMetre, const PathLossModel& model);

/// Proximity classes, as phones give them for ranged beacons.
enum class Proximity : std::uint8_t { kUnknown, kImmediate, kNear, kFar };

/// Where the classes part, in metres: immediate below 0.5 m (the beacon is held to the
/// receiver), near below 3 m (the same room, within reach of a few steps), far beyond;
/// unknown without an estimate.
struct ProximityThresholds {
  double immediateBelow = 0.5;
  double nearBelow = 3.0;
};

OVT_EXPORT Proximity classifyProximity(std::optional<double> metres, const ProximityThresholds& thresholds = {});
/// "unknown", "immediate", "near", "far".
OVT_EXPORT std::string_view proximityName(Proximity proximity);

/// Smooths one sender's RSSI with a running median of its last readings (at most
/// kWindow, none older than the window's age). A median, because RSSI noise is not
/// Gaussian: a body or a fade takes 10 to 20 dB off single readings, which a median of
/// five ignores entirely while a mean or a Kalman filter would follow them; it needs no
/// tuning beyond its size and lags by only two readings. Fixed capacity, no allocation.
class OVT_EXPORT RssiSmoother {
 public:
  static constexpr std::size_t kWindow = 5;
  using TimePoint = std::chrono::steady_clock::time_point;

  explicit RssiSmoother(std::chrono::milliseconds maxAge = std::chrono::seconds(10)) : maxAge_(maxAge) {}

  /// Adds a reading taken at `at` (readings come in time order); an RSSI of 0 is none.
  void add(double rssi, TimePoint at);
  /// The median of the readings no older than the window's age at `now`; nullopt when none are.
  std::optional<double> median(TimePoint now) const;

 private:
  struct Sample {
    double rssi = 0;
    TimePoint at{};
  };
  std::array<Sample, kWindow> samples_{};
  std::size_t count_ = 0;
  std::size_t next_ = 0;
  std::chrono::milliseconds maxAge_;
};

/// One sender's smoothed distance and proximity, for a record or a ranged beacon.
struct DistanceEstimate {
  std::optional<double> metres;
  Proximity proximity = Proximity::kUnknown;
};

/// The estimate from a smoother's median at `now`.
OVT_EXPORT DistanceEstimate estimateFromSmoothed(const RssiSmoother& smoother, RssiSmoother::TimePoint now,
                                                 int rssiAtOneMetre, const PathLossModel& model,
                                                 const ProximityThresholds& thresholds = {});

}  // namespace ovt
