#include <gtest/gtest.h>

#include <cmath>

#include "orvelant/formats/Distance.h"
#include "orvelant/platform/Clock.h"

namespace ovt {
namespace {

TEST(Distance, LogDistanceModel) {
  struct Case {
    double rssi;
    int atOneMetre;
    PathLossModel model;
    double metres;
  };
  const Case cases[] = {
      {-59, -59, {2.0, 0}, 1.0},              // at the reference
      {-79, -59, {2.0, 0}, 10.0},             // 20 dB: ten times as far in free space
      {-79, -59, {4.0, 0}, std::sqrt(10.0)},  // half as far where the signal falls off twice as fast
      {-63, -59, {2.0, 4.0}, 1.0},            // a receiver reading 4 dB low, calibrated
      {-53, -59, {2.0, 0}, 0.5011872336},     // stronger than at 1 m: nearer
  };
  for (const Case& c : cases) {
    const auto metres = estimateDistance(c.rssi, c.atOneMetre, c.model);
    ASSERT_TRUE(metres.has_value());
    EXPECT_NEAR(*metres, c.metres, 1e-9) << c.rssi << " " << c.model.exponent;
  }
  EXPECT_FALSE(estimateDistance(0, -59, {}).has_value());  // no RSSI measured
  EXPECT_FALSE(estimateDistance(-70, -59, {0.0, 0}).has_value());
}

TEST(Distance, AgreesWithAltBeaconsCurveFittedModel) {
  // The Android Beacon Library's published curve (altbeacon.github.io/android-beacon-library,
  // "distance-calculations2"): d = A (rssi / txPower)^B + C, with its default coefficients,
  // fitted on a Nexus 4; below the reference it uses ratio^10. On the same inputs the
  // log-distance model with an indoor exponent of 3.4 stays within 15 % of it from
  // 1 m to 12 m.
  constexpr double kA = 0.42093, kB = 6.9476, kC = 0.54992;
  const int reference = -59;
  for (int rssi = -59; rssi >= -95; rssi -= 2) {
    const double ratio = static_cast<double>(rssi) / reference;
    const double curve = ratio < 1.0 ? std::pow(ratio, 10) : kA * std::pow(ratio, kB) + kC;
    const double ours = *estimateDistance(rssi, reference, {3.4, 0});
    EXPECT_NEAR(ours / curve, 1.0, 0.15) << "rssi " << rssi << ": " << ours << " m against " << curve << " m";
  }
}

TEST(Distance, ProximityThresholds) {
  struct Case {
    std::optional<double> metres;
    Proximity proximity;
  };
  const Case cases[] = {
      {0.1, Proximity::kImmediate}, {0.49, Proximity::kImmediate}, {0.5, Proximity::kNear},
      {2.99, Proximity::kNear},     {3.0, Proximity::kFar},        {40.0, Proximity::kFar},
      {std::nullopt, Proximity::kUnknown}, {INFINITY, Proximity::kUnknown},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(proximityName(classifyProximity(c.metres)), proximityName(c.proximity)) << c.metres.value_or(-1);
  }
  EXPECT_EQ(classifyProximity(1.0, {2.0, 5.0}), Proximity::kImmediate);
}

TEST(RssiSmoother, AMedianIgnoresFadesAndForgetsOldReadings) {
  ManualClock clock;
  RssiSmoother smoother(std::chrono::seconds(10));
  EXPECT_FALSE(smoother.median(clock.monotonicNow()).has_value());
  for (const double rssi : {-70.0, -71.0, -90.0, -69.0, 0.0, -70.0}) {  // one deep fade, one reading of none
    smoother.add(rssi, clock.monotonicNow());
    clock.advance(1);
  }
  EXPECT_EQ(smoother.median(clock.monotonicNow()), -70.0);

  // Five more readings push the oldest out of the window.
  for (const double rssi : {-80.0, -81.0, -80.0}) {
    smoother.add(rssi, clock.monotonicNow());
    clock.advance(1);
  }
  EXPECT_EQ(smoother.median(clock.monotonicNow()), -80.0);  // of -69, -70, -80, -81, -80

  // Readings older than the window's age no longer count; an even count averages the middle two.
  clock.advance(7.5);  // the readings were taken 8.5 .. 13.5 s ago: the last two remain
  EXPECT_EQ(smoother.median(clock.monotonicNow()), -80.5);
  clock.advance(10);
  EXPECT_FALSE(smoother.median(clock.monotonicNow()).has_value());
  const DistanceEstimate none = estimateFromSmoothed(smoother, clock.monotonicNow(), -59, {});
  EXPECT_FALSE(none.metres.has_value());
  EXPECT_EQ(none.proximity, Proximity::kUnknown);
}

TEST(RssiSmoother, GivesTheEstimateOfItsMedian) {
  ManualClock clock;
  RssiSmoother smoother;
  for (const double rssi : {-79.0, -60.0, -79.0}) smoother.add(rssi, clock.monotonicNow());
  const DistanceEstimate estimate = estimateFromSmoothed(smoother, clock.monotonicNow(), -59, {2.0, 0});
  ASSERT_TRUE(estimate.metres.has_value());
  EXPECT_NEAR(*estimate.metres, 10.0, 1e-9);
  EXPECT_EQ(estimate.proximity, Proximity::kFar);
}

}  // namespace
}  // namespace ovt
