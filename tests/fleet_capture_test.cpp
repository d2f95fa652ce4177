// SPDX-License-Identifier: Apache-2.0
// A fleet in virtual time played to the engine on the manual clock: however the
// gateways' batches come in, the engine hears one radio, and exit times are exact.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <cmath>
#include <mutex>
#include <thread>

#include "orvelant/OVTContextManager.h"
#include "orvelant/fleet/Topics.h"
#include "orvelant/capture/ReplayCentral.h"
#include "orvelant/platform/SimulatedLocationManager.h"
#include "fleet/fleet_capture.h"
#include "fleet/fleet_merger.h"
#include "orvelant/capture/CaptureLines.h"
#include "support/engine_fixture.h"
#include "support/test_platform.h"

namespace ovt::testing {
namespace {

const auto kStart = ManualClock::defaultStart();
// The gateways' time of the capture's time 0.
const double kOffset =
    std::chrono::duration<double>(kStart.time_since_epoch()).count() - static_cast<double>(fleet::kBatchEpoch);

// The capture line of sensor `key` heard at capture time `t`, as a gateway publishes it.
std::string heard(double t, const std::string& key, std::uint8_t emergency, long rssi) {
  CaptureEvent event;
  event.t = kOffset + t;
  event.advertisement = sensorAdvertisement(key, Reading{.emergency = emergency}, rssi);
  return formatCaptureLine(event) + "\n";
}

std::string ended(double t) {
  CaptureEvent event;
  event.kind = CaptureEvent::Kind::End;
  event.t = kOffset + t;
  return formatCaptureLine(event) + "\n";
}

class FleetCaptureTest : public ::testing::Test {
 protected:
  void SetUp() override {
    FleetCentralOptions options;
    options.expectedGateways = 2;
    capture_ = std::make_shared<detail::FleetCapture>(options, merge());
    replay_ = std::make_unique<CaptureReplay>(detail::FleetCapture::source(capture_, kStart));
    test_.platform.makeCentral = replay_->centralFactory(ScanResponses::AsHeard);
    test_.platform.makeLocationManager = location_.factory();
    test_.install();
    delegate_.contextManagerForBeacon = [this](OVTContextManager&, const BeaconRecord& r) {
      std::lock_guard lock(mutex_);
      const double t = std::chrono::duration<double>(test_.clock->now() - kStart).count();
      reports_.push_back(fmt::format("{} {} status {} rssi {} emergency {}", t, *r->uuid(), r->status(), r->rssi(),
                                     r->emergency()));
    };
    OVTContextManager::setDelegate(&delegate_);
    OVTContextManager::setBeaconType(1);
    OVTContextManager::setBeaconExitTime(5);
    OVTContextManager::startLeScan();
  }
  void TearDown() override { OVTContextManager::setDelegate(nullptr); }

  detail::FleetCapture::Merge merge() {
    detail::FleetCapture::Merge m;
    m.report = [this](const std::string& gateway, double t, Advertisement& advertisement) {
      return merger_.offer(gateway, t, advertisement, detail::FleetMerger::Clock::time_point());
    };
    m.gatewayLeft = [this](const std::string& gateway) { merger_.gatewayOffline(gateway); };
    return m;
  }

  std::vector<std::string> reports() {
    std::lock_guard lock(mutex_);
    return reports_;
  }

  TestPlatform test_;
  FleetCentralOptions options_;
  detail::FleetMerger merger_{options_};  // the reading thread only
  std::shared_ptr<detail::FleetCapture> capture_;
  std::unique_ptr<CaptureReplay> replay_;
  SimulatedLocation location_;
  OVTContextManagerDelegate delegate_;
  std::mutex mutex_;
  std::vector<std::string> reports_;
};

// Two rooms hear sensor A (the kitchen loud, the hall faint), the hall alone hears B. The
// hall's batches come first, those of the kitchen after, one of them out of order: the
// engine hears each advertisement once, in order, with the kitchen's RSSI for A (its
// best, which heard it louder at the same time) and the hall's for B, as one radio in
// the kitchen and one in the hall would have, and each sensor is lost exactly 5 s after
// its last advertisement.
TEST_F(FleetCaptureTest, BatchesInAnyOrderPlayAsOneRadioWithExactExitTimes) {
  capture_->gatewayOnline("kitchen");
  capture_->gatewayOnline("hall");
  EXPECT_FALSE(capture_->batch("hall", heard(0, "A000", 0, -80) + heard(0.5, "B000", 0, -61) + heard(1, "A000", 0, -81),
                               kOffset + 1.5));
  EXPECT_FALSE(capture_->batch("hall", heard(2, "A000", 1, -82) + heard(3, "B000", 0, -63) + ended(20), kOffset + 3.0));
  EXPECT_FALSE(capture_->batch("kitchen", heard(1, "A000", 0, -51) + heard(0, "A000", 0, -50), kOffset + 1.2));
  EXPECT_FALSE(capture_->batch("kitchen", heard(2, "A000", 1, -52), std::nullopt));  // an older gateway: no "until"
  EXPECT_FALSE(capture_->batch("kitchen", ended(20), kOffset + 20));

  replay_->playVirtual(*test_.clock, kStart);
  EXPECT_EQ(reports(), (std::vector<std::string>{
                           "0 A000 status 1 rssi -50 emergency 0",
                           "0.5 B000 status 1 rssi -61 emergency 0",
                           "1 A000 status 1 rssi -51 emergency 0",
                           "2 A000 status 1 rssi -52 emergency 1",
                           "3 B000 status 1 rssi -63 emergency 0",
                           "7 A000 status 2 rssi -52 emergency 1",
                           "8 B000 status 2 rssi -63 emergency 0",
                       }));
  EXPECT_EQ(test_.clock->now(), kStart + std::chrono::seconds(20));  // the gateways' end
}

// A sensor's bursts of identical advertisements 1 ms apart, heard by two rooms, the hall's
// clock half a millisecond behind the kitchen's: each of the kitchen's reports is matched
// with the hall's of the same advertising event, never with the kitchen's next repeat, and
// the stronger room's RSSI wins every time, the first included.
TEST_F(FleetCaptureTest, BurstsHeardByTwoRoomsCarryTheStrongerRoomsRssi) {
  capture_->gatewayOnline("kitchen");
  capture_->gatewayOnline("hall");
  std::string kitchen;
  std::string hall;
  std::vector<std::string> expected;
  for (const double burst : {1.0, 2.0}) {
    for (int repeat = 0; repeat < 3; ++repeat) {
      const double t = burst + 0.001 * repeat;
      kitchen += heard(t, "A000", 0, -50 - repeat);
      hall += heard(t - 0.0005, "A000", 0, -66 - repeat);
      expected.push_back(fmt::format("{} A000 status 1 rssi {} emergency 0", std::round((t - 0.0005) * 1e6) / 1e6, -50 - repeat));
    }
  }
  expected.push_back("7.0015 A000 status 2 rssi -52 emergency 0");  // 5 s after the last
  capture_->batch("hall", hall + ended(10), kOffset + 10);
  capture_->batch("kitchen", kitchen + ended(10), kOffset + 10);
  replay_->playVirtual(*test_.clock, kStart);
  EXPECT_EQ(reports(), expected);
}

// While a gateway that counts has not heard past a time, nothing after it plays: the
// kitchen is idle, and its empty batch lets the time pass, firing the exit timers on
// the way; its going offline lets the rest play.
TEST_F(FleetCaptureTest, AnIdleGatewayHoldsTheTimeUntilItsEmptyBatchOrItsGoingOffline) {
  std::thread play([this] { replay_->playVirtual(*test_.clock, kStart); });
  capture_->gatewayOnline("kitchen");
  capture_->batch("hall", heard(1, "B000", 0, -61) + heard(9, "B000", 0, -62) + ended(12), kOffset + 9.5);
  capture_->batch("kitchen", "", kOffset + 8.0);
  // The clock reaches the kitchen's 8 s, not the hall's 9 s.
  for (int i = 0; i < 10000 && test_.clock->now() < kStart + std::chrono::seconds(8); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_EQ(test_.clock->now(), kStart + std::chrono::seconds(8));
  capture_->gatewayOffline("kitchen");
  play.join();  // the hall ended, the kitchen is gone: the play ends
  EXPECT_EQ(reports(), (std::vector<std::string>{"1 B000 status 1 rssi -61 emergency 0", "6 B000 status 2 rssi -61 emergency 0",
                                                 "9 B000 status 1 rssi -62 emergency 0"}));
  EXPECT_EQ(test_.clock->now(), kStart + std::chrono::seconds(12));
}

TEST_F(FleetCaptureTest, StopEndsAPlayThatWaitsForTheGateways) {
  std::thread play([this] { replay_->playVirtual(*test_.clock, kStart); });
  capture_->gatewayOnline("kitchen");  // one of two: the time does not start
  capture_->stop();
  play.join();
  EXPECT_TRUE(reports().empty());
}

TEST_F(FleetCaptureTest, AnUnreadableLineIsReportedAndTheRestOfTheBatchRead) {
  capture_->gatewayOnline("kitchen");
  const auto problem = capture_->batch("hall", "{\"t\": \"soon\"}\n" + heard(1, "B000", 0, -61) + ended(2), kOffset + 2);
  ASSERT_TRUE(problem);
  EXPECT_NE(problem->find("\"t\""), std::string::npos) << *problem;
  capture_->batch("kitchen", ended(2), kOffset + 2);
  replay_->playVirtual(*test_.clock, kStart);
  EXPECT_EQ(reports(), std::vector<std::string>{"1 B000 status 1 rssi -61 emergency 0"});
}

}  // namespace
}  // namespace ovt::testing
