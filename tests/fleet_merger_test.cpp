// SPDX-License-Identifier: Apache-2.0
// The fleet's reports merged into one radio's: copies dropped, room presence chosen.
#include <gtest/gtest.h>

#include "fleet/fleet_merger.h"

namespace ovt::detail {
namespace {

using Clock = FleetMerger::Clock;

Advertisement advertisement(std::uint8_t reading, const std::string& key = "A000", long rssi = -60) {
  return {.manufacturerData = std::vector<std::uint8_t>{0x4C, 0x00, reading}, .serviceUuids = {key}, .rssi = rssi,
          .address = "AA:BB:CC:DD:EE:FF"};
}

class FleetMergerTest : public ::testing::Test {
 protected:
  // Whether the report is delivered; its delivered RSSI in `rssi`.
  bool offer(const std::string& gateway, double t, Advertisement a, long* rssi = nullptr) {
    const bool fresh = merger_.offer(gateway, t, a, now_);
    if (rssi) *rssi = a.rssi;
    return fresh;
  }
  std::string best(const std::string& key = "A000") {
    auto presence = merger_.presence(key);
    return presence ? presence->gateway : "";
  }

  FleetCentralOptions options_;
  FleetMerger merger_{options_};
  Clock::time_point now_ = Clock::now();
};

TEST_F(FleetMergerTest, CopiesFromOtherGatewaysWithinTheWindowAreOneAdvertisement) {
  struct Report {
    const char* gateway;
    double t;
    std::uint8_t reading;
    bool delivered;
    const char* why;
  };
  const Report reports[] = {
      {"gw1", 10.000, 1, true, "first report"},
      {"gw2", 10.004, 1, false, "copy from another gateway"},
      {"gw3", 9.990, 1, false, "copy, its clock a little behind"},
      {"gw1", 10.020, 1, true, "the same gateway again: the sensor's own repeat"},
      {"gw2", 10.022, 1, false, "the copy of that repeat"},
      {"gw2", 11.000, 1, true, "the same bytes a second later: the next advertisement"},
      {"gw1", 11.001, 2, true, "other bytes"},
      {"gw3", 11.002, 1, false, "a late copy of the advertisement before"},
      {"gw4", 10.080, 1, true, "past the window of either: not a copy"},
  };
  for (const auto& r : reports) EXPECT_EQ(offer(r.gateway, r.t, advertisement(r.reading)), r.delivered) << r.why;
}

TEST_F(FleetMergerTest, ALateCopyIsKnownAfterManyAdvertisementsOfTheSameBytes) {
  for (int n = 0; n < 20; ++n) EXPECT_TRUE(offer("gw1", n, advertisement(1)));
  for (int n = 0; n < 20; ++n) EXPECT_FALSE(offer("gw2", n + 0.001, advertisement(1))) << n;
}

TEST_F(FleetMergerTest, AdvertisementsAreForgottenAfterAWhileByTheMergersOwnClock) {
  EXPECT_TRUE(offer("gw1", 5.0, advertisement(1)));
  now_ += std::chrono::seconds(3);
  EXPECT_TRUE(offer("gw2", 5.0, advertisement(1)));  // so old that it is taken as new
}

TEST_F(FleetMergerTest, TheBestGatewayChangesOnlyPastTheHysteresis) {
  long rssi = 0;
  struct Step {
    const char* gateway;
    double t;
    long rssi;
    const char* best;
    long delivered;  // the best gateway's latest report
  };
  const Step steps[] = {
      {"gw1", 1.0, -60, "gw1", -60},
      {"gw2", 1.01, -62, "gw1", -60},
      {"gw2", 2.0, -58, "gw1", -60},  // 2 dB better: within the hysteresis
      {"gw1", 2.01, -70, "gw1", -70},  // the best's own report: its RSSI, as one radio's
      {"gw2", 3.0, -50, "gw2", -50},  // 10 dB better: a new best
      {"gw1", 3.01, -52, "gw2", -50},
      {"gw1", 7.0, -80, "gw1", -80},  // gw2 unheard for the window: gw1 is all there is
  };
  std::uint8_t reading = 0;
  for (const auto& s : steps) {
    offer(s.gateway, s.t, advertisement(++reading, "A000", s.rssi), &rssi);
    EXPECT_EQ(best(), s.best) << "at " << s.t;
    EXPECT_EQ(rssi, s.delivered) << "at " << s.t;
  }
  const auto changes = merger_.takePresenceChanges();
  ASSERT_EQ(changes.size(), 3u);
  EXPECT_EQ(changes[1].second.gateway, "gw2");
  EXPECT_TRUE(merger_.takePresenceChanges().empty());
}

TEST_F(FleetMergerTest, AnOfflineGatewayStopsCounting) {
  offer("gw1", 1.0, advertisement(1, "A000", -50));
  offer("gw2", 1.0, advertisement(1, "A000", -70));
  offer("gw1", 1.0, advertisement(1, "B000", -50));
  EXPECT_EQ(best(), "gw1");
  merger_.gatewayOffline("gw1");
  EXPECT_EQ(best(), "gw2");  // at once: gw2 still hears it
  EXPECT_EQ(best("B000"), "gw1");  // nobody else hears it: it stays where it was heard last
  long rssi = 0;
  offer("gw1", 1.5, advertisement(2, "A000", -40), &rssi);  // back online, and stronger
  EXPECT_EQ(best(), "gw1");
  EXPECT_EQ(rssi, -40);
}

// Each gateway's own estimate of a sensor's distance comes from these: the latest RSSI
// of every gateway that heard it within the presence window, copies included.
TEST_F(FleetMergerTest, HearersAreEachGatewaysLatestReportWithinTheWindow) {
  const auto hearers = [&] {
    std::vector<std::pair<std::string, long>> out;
    for (const RoomPresence& hearer : merger_.hearers("A000")) out.emplace_back(hearer.gateway, hearer.rssi);
    return out;
  };
  using Heard = std::vector<std::pair<std::string, long>>;
  EXPECT_EQ(hearers(), Heard{});
  offer("gw2", 1.0, advertisement(1, "A000", -70));
  offer("gw1", 1.0, advertisement(1, "A000", -50));  // a copy: it still counts
  offer("gw1", 2.0, advertisement(2, "A000", -55));
  EXPECT_EQ(hearers(), (Heard{{"gw1", -55}, {"gw2", -70}}));  // by name, each its latest
  offer("gw1", 4.5, advertisement(3, "A000", -58));
  EXPECT_EQ(hearers(), (Heard{{"gw1", -58}}));  // gw2's last report is older than the window
  offer("gw3", 4.6, advertisement(3, "A000", -80));
  merger_.gatewayOffline("gw1");
  EXPECT_EQ(hearers(), (Heard{{"gw3", -80}}));
  EXPECT_TRUE(merger_.hearers("B000").empty());
}

TEST_F(FleetMergerTest, AGatewayBringsInAtMostItsBoundOfSensors) {
  FleetCentralOptions options;
  options.maxSensorsPerGateway = 2;
  FleetMerger merger(options);
  auto offerTo = [&](const std::string& gateway, const std::string& key, std::uint8_t reading = 1) {
    Advertisement a = advertisement(reading, key);
    return merger.offer(gateway, 1.0, a, now_);
  };
  EXPECT_TRUE(offerTo("ghost", "A001"));
  EXPECT_TRUE(offerTo("ghost", "A002"));
  EXPECT_FALSE(offerTo("ghost", "A003"));  // one too many
  EXPECT_FALSE(merger.presence("A003").has_value());
  EXPECT_TRUE(offerTo("ghost", "A001", 2));  // one it brought in still counts
  EXPECT_TRUE(offerTo("room", "A003"));      // another gateway's bound is its own
  EXPECT_EQ(merger.refusedReports(), 1u);
  EXPECT_EQ(merger.sensorCount(), 3u);
}

TEST_F(FleetMergerTest, ASensorUnheardForTheTimeChosenIsForgottenAndItsRoomComesBack) {
  FleetCentralOptions options;
  options.forgetSensorsAfter = 60;
  options.maxSensorsPerGateway = 1;
  FleetMerger merger(options);
  Advertisement a = advertisement(1, "A001");
  EXPECT_TRUE(merger.offer("gw", 1.0, a, now_));
  Advertisement b = advertisement(1, "A002");
  EXPECT_FALSE(merger.offer("gw", 2.0, b, now_ + std::chrono::seconds(59)));  // the gateway's bound
  Advertisement c = advertisement(1, "A002");
  // A001 forgotten (at most an eighth of the time later): room for A002.
  EXPECT_TRUE(merger.offer("gw", 70.0, c, now_ + std::chrono::seconds(68)));
  EXPECT_FALSE(merger.presence("A001").has_value());
  EXPECT_EQ(merger.presence("A002")->gateway, "gw");
  EXPECT_EQ(merger.sensorCount(), 1u);
}

}  // namespace
}  // namespace ovt::detail
