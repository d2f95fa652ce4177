// SPDX-License-Identifier: Apache-2.0
// iBeacon mode end to end: the engine over the default Linux location service and
// BlueZ centrals, against the bluetoothd stand-in, with time on the manual clock.
#include <gtest/gtest.h>

#include <condition_variable>
#include <fmt/format.h>
#include <mutex>

#include "bluez_mock_bus.h"
#include "central_recorder.h"
#include "orvelant/OVTContextManager.h"
#include "orvelant/bluez/LinuxCentral.h"
#include "platform/bluetooth/bluez/bluez_central.h"
#include "support/ibeacon_advertisement.h"

namespace ovt::testing {
namespace {

constexpr char kUuidText[] = "E2C56DB5-DFFB-48D2-B060-D0F5A71096E0";

// Forwards to the real location service and lets the test wait for ranging to start.
class WatchedLocationManager final : public LocationManager {
 public:
  // The mutex, condition variable and counter are borrowed from the fixture, which guards its
  // event list with the same mutex; only the inner manager is owned.
  WatchedLocationManager(std::unique_ptr<LocationManager> inner, std::mutex& mutex, std::condition_variable& changed,
                         int& rangingStarts)
      : inner_(std::move(inner)), mutex_(mutex), changed_(changed), rangingStarts_(rangingStarts) {}
  bool locationServicesEnabled() const override { return inner_->locationServicesEnabled(); }
  AuthorizationStatus authorizationStatus() const override { return inner_->authorizationStatus(); }
  bool offersRequestAlwaysAuthorization() const override { return inner_->offersRequestAlwaysAuthorization(); }
  void requestAlwaysAuthorization() override { inner_->requestAlwaysAuthorization(); }
  void startMonitoringSignificantLocationChanges() override { inner_->startMonitoringSignificantLocationChanges(); }
  std::vector<std::shared_ptr<Region>> monitoredRegions() const override { return inner_->monitoredRegions(); }
  void startMonitoringForRegion(std::shared_ptr<Region> r) override { inner_->startMonitoringForRegion(std::move(r)); }
  void stopMonitoringForRegion(const std::shared_ptr<Region>& r) override { inner_->stopMonitoringForRegion(r); }
  void requestStateForRegion(const std::shared_ptr<Region>& r) override { inner_->requestStateForRegion(r); }
  void startRangingBeaconsInRegion(std::shared_ptr<BeaconRegion> r) override {
    // Forwarded before the count goes up and outside the lock, so a test woken by the new count
    // knows that the real service's start call has returned.
    inner_->startRangingBeaconsInRegion(std::move(r));
    std::lock_guard lock(mutex_);
    ++rangingStarts_;
    changed_.notify_all();
  }
  void stopRangingBeaconsInRegion(const std::shared_ptr<Region>& r) override { inner_->stopRangingBeaconsInRegion(r); }

 private:
  std::unique_ptr<LocationManager> inner_;
  std::mutex& mutex_;
  std::condition_variable& changed_;
  int& rangingStarts_;
};

class IBeaconEngineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The skip returns from here with `bus_` still null, which is how TearDown tells a skipped
    // test from one that ran.
    if (auto missing = missingDbusTools()) GTEST_SKIP() << *missing;
    bus_ = std::make_unique<BluezMockBus>();
    bus_->startMock();
    LinuxBackendOptions options;
    // In seconds of the manual clock; the silent steps in the test below are chosen around this
    // value.
    options.regionExitDelay = 30;
    platform_.platform.makeCentral = linuxCentralFactory(options);
    // The options are captured by copy because this factory is called after SetUp has returned and
    // its local is gone.
    platform_.platform.makeLocationManager = [this, options](LocationManagerDelegate& delegate) {
      auto real = beaconLocationManagerFactory(platform_.platform.makeCentral, options)(delegate);
      return std::make_unique<WatchedLocationManager>(std::move(real), mutex_, changed_, rangingStarts_);
    };
    platform_.install();

    delegate_.contextManagerForBeacon = [this](OVTContextManager&, const BeaconRecord& record) {
      std::lock_guard lock(mutex_);
      events_.push_back(fmt::format("forBeacon {}/{} {}", record->major(), record->minor(), record->status()));
    };
    delegate_.contextManagerDidRangeBeaconSensors = [this](OVTContextManager&, const std::vector<BeaconRecord>& all) {
      std::lock_guard lock(mutex_);
      events_.push_back(fmt::format("ranged {}", all.size()));
    };
  }
  void TearDown() override {
    // The delegate is a member of the fixture, so the context manager must let go of it before the
    // fixture is destroyed.
    if (bus_) OVTContextManager::setDelegate(nullptr);
  }

  std::vector<std::string> takeEvents() {
    std::lock_guard lock(mutex_);
    // Leaves the list empty, so each call returns just the events since the one before it, in the
    // order they were reported.
    return std::exchange(events_, {});
  }
  bool waitForRangingStarts(int count) {
    std::unique_lock lock(mutex_);
    // The count is never reset: waiting for 2 means a second start since the fixture was made.
    return changed_.wait_for(lock, std::chrono::seconds(10), [&] { return rangingStarts_ >= count; });
  }
  // The beacon advertises once and the location service has it in hand: the session
  // hands each advertisement to its centrals in the order they were made, and the
  // watcher's central was made after the service's, so once the watcher has it the
  // service's queue holds it ahead of any later timer.
  void beaconAdvertises(CentralRecorder& watcher, std::size_t heardSoFar) {
    const auto data = ibeaconData(*Uuid::parse(kUuidText), 1, 2);
    // The manufacturer identifier travels as the key of the map, so the first two bytes of the
    // data are left out of the value.
    ASSERT_TRUE(bus_->advertise("hci0", "C0:00:00:00:00:01", -61, {{0x004C, {data.begin() + 2, data.end()}}}, {}));
    // The recorder counts from its creation, so the caller passes how many the watcher already
    // has: with 3 heard, this waits for the fourth. A failed assertion here ends this helper, not
    // the calling test.
    ASSERT_TRUE(watcher.waitForAdvertisements(heardSoFar + 1));
  }
  void advance(double seconds) { platform_.clock->advance(seconds); }

  TestPlatform platform_;
  std::unique_ptr<BluezMockBus> bus_;
  OVTContextManagerDelegate delegate_;
  std::mutex mutex_;
  std::condition_variable changed_;
  int rangingStarts_ = 0;
  std::vector<std::string> events_;
};

using Events = std::vector<std::string>;

// Messages cross a real bus in real time while ranging and the exit delay follow the manual clock.
// So each step first waits until the advertisement has arrived, then advances the clock, then
// takes the events.
TEST_F(IBeaconEngineTest, EnterRangeEachSecondAndExitAfterTheDelayMarksRecordsLost) {
  OVTContextManager::ovtWithProximityUUID(std::string(kUuidText), 1, 2);
  OVTContextManager::setBeaconGroupType(2);
  OVTContextManager::setBeaconType(2);
  OVTContextManager::setDelegate(&delegate_);
  OVTContextManager::startLeScan();
  ASSERT_TRUE(waitForRangingStarts(1)) << "the state report of the monitored region starts ranging";
  ASSERT_TRUE(bus_->waitDiscovery("hci0", true, 1));

  CentralRecorder watcher;
  // Declared after its recorder, so it is destroyed first and cannot report to a recorder that is
  // gone. It uses the shared session, on which the ordering explained at `beaconAdvertises`
  // depends.
  auto watcherCentral = std::make_unique<detail::bluez::BluezCentral>(
      watcher, DispatchQueue::create("watcher"), detail::bluez::BluezSession::shared(BluetoothSource::DBus));
  ASSERT_TRUE(watcher.waitForState(CentralState::PoweredOn));
  // No service filter, since the beacon is advertised with an empty list of service UUIDs.
  watcherCentral->scanForPeripheralsWithServices(std::nullopt, true);

  beaconAdvertises(watcher, 0);
  advance(1);
  EXPECT_EQ(takeEvents(), (Events{"forBeacon 1/2 1", "ranged 1"})) << "entered: a new present record";
  ASSERT_TRUE(waitForRangingStarts(2)) << "entering reported a state, which ranges again";
  // One advertisement was heard before the loop, so `second` is also the number heard so far. The
  // last one goes out with the clock at 3 s, and the loop ends at 4 s.
  for (std::size_t second = 1; second <= 3; ++second) {
    beaconAdvertises(watcher, second);
    advance(1);
    EXPECT_EQ(takeEvents(), Events{"ranged 1"}) << "second " << second;
  }

  advance(1);
  EXPECT_EQ(takeEvents(), Events{}) << "nothing heard in the last second: an empty report";
  // The clock goes from 5 s to 32 s, which is 29 s after the last advertisement and just short of
  // the 30 s delay.
  advance(27);
  EXPECT_EQ(takeEvents(), Events{}) << "still inside the region";
  // Now at 35 s, 32 s after the last advertisement, so the delay has run out.
  advance(3);
  EXPECT_EQ(takeEvents(), Events{"forBeacon 1/2 2"}) << "outside after the exit delay: the record is lost";
  // A lost record changes its status but stays in the list.
  ASSERT_EQ(OVTContextManager::shareInstance()->rangeBeaconSensors().size(), 1u);

  // Four were heard before this: one on entering and three in the loop.
  beaconAdvertises(watcher, 4);
  advance(1);
  EXPECT_EQ(takeEvents(), (Events{"forBeacon 1/2 1", "ranged 1"})) << "back again";
  OVTContextManager::stopLeScan();
  // The clock has not moved since the last events were taken: stopping itself marks the record
  // lost, without the exit delay.
  EXPECT_EQ(takeEvents(), Events{"forBeacon 1/2 2"});
  // The watcher is still scanning, so the advertisement really is delivered; the silence checked
  // next comes from the stopped engine and not from a quiet bus.
  beaconAdvertises(watcher, 5);
  advance(5);
  EXPECT_EQ(takeEvents(), Events{}) << "no ranging after the stop";
}

}  // namespace
}  // namespace ovt::testing
