// SPDX-License-Identifier: Apache-2.0
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <functional>

#include "orvelant/platform/DispatchQueue.h"
#include "orvelant/platform/Simulation.h"
#include "platform/queue_idle.h"
#include "support/engine_fixture.h"

namespace ovt {
namespace {

using ::testing::ElementsAre;
using testing::EngineTest;
using testing::sensorAdvertisement;

// Checks that waiting for dispatch queues to fall idle also covers work which other work enqueues
// while the wait is on. The first tests drive the whole engine: they put an advertisement or an
// iBeacon in the simulation, start a scan, wait once and then read what the recorder or the
// simulated location holds. The later ones call waitUntilAllIdle on bare queues, to pin down
// chains across queues, timeouts and manual queues.
class WaitUntilQuietTest : public EngineTest {};

TEST_F(WaitUntilQuietTest, AdvertisementInjectedRightAfterStartLeScanIsHandled) {
  engine();
  record();
  OVTContextManager::setBeaconType(1);
  OVTContextManager::startLeScan();
  central().inject(sensorAdvertisement("ffe0"));
  ASSERT_TRUE(waitUntilQuiet(bluetooth, locationServices));
  EXPECT_THAT(recorder.events(), ElementsAre("bytes 22", "forBeacon FFE0 1"));
}

TEST_F(WaitUntilQuietTest, OneWaitCoversAnIBeaconStartFromRegistrationToRanging) {
  const Beacon beacon{*Uuid::parse("E2C56DB5-DFFB-48D2-B060-D0F5A71096E0"), 7, 9, -58};
  location().setBeaconsInRange({beacon});
  record();
  OVTContextManager::ovtWithProximityUUID(beacon.proximityUUID.string());
  OVTContextManager::setBeaconType(2);
  OVTContextManager::startLeScan();
  ASSERT_TRUE(waitUntilQuiet(bluetooth, locationServices));  // registered, started, state, ranging
  // Checked before any report is delivered, so the single wait above must have carried the start
  // all the way to ranging.
  EXPECT_EQ(location().rangedRegions().size(), 1u);
  location().deliverRangingReports();
  ASSERT_TRUE(waitUntilQuiet(bluetooth, locationServices));
  EXPECT_EQ(engine().rangeBeaconSensors().size(), 1u);
}

TEST(WaitUntilAllIdleTest, WorkPassedBackAndForthBetweenQueuesIsWaitedForToTheEnd) {
  auto one = DispatchQueue::create("one");
  auto two = DispatchQueue::create("two");
  std::atomic<int> hops{0};
  std::function<void(int)> hop = [&](int left) {
    ++hops;
    // Odd counts go to one and even counts to two: hop(198) runs on one, hop(197) on two, down to
    // hop(0). That makes 200 calls from 199, and at most moments one of the two queues looks idle.
    if (left > 0) (left % 2 ? one : two)->async([&hop, left] { hop(left - 1); });
  };
  one->async([&] { hop(199); });
  ASSERT_TRUE(detail::waitUntilAllIdle({one, two, one}, std::chrono::seconds(10)));  // listed twice: no deadlock
  EXPECT_EQ(hops.load(), 200);
}

TEST(WaitUntilAllIdleTest, BusyQueueTimesOutAndManualQueuesAreLeftToTheirOwner) {
  auto busy = DispatchQueue::create("busy");
  auto manual = DispatchQueue::createManual("manual");
  manual->async([] {});
  // The block on the manual queue is still pending here, and the wait must succeed without it.
  EXPECT_TRUE(detail::waitUntilAllIdle({busy, manual}, std::chrono::seconds(10)));
  testing::QueueGate held(*busy);
  EXPECT_FALSE(detail::waitUntilAllIdle({busy}, std::chrono::milliseconds(50)));
  held.release();
  EXPECT_TRUE(detail::waitUntilAllIdle({busy}, std::chrono::seconds(10)));
}

}  // namespace
}  // namespace ovt
