// The fleet central under an engine, against a real mosquitto: one engine over two
// gateways, on the manual clock.
#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <mutex>

#include "mosquitto_broker.h"
#include "orvelant/OVTContextManager.h"
#include "orvelant/fleet/FleetGateway.h"
#include "orvelant/fleet/FleetBluetooth.h"
#include "orvelant/capture/ReplayCentral.h"
#include "orvelant/platform/SimulatedLocationManager.h"
#include "orvelant/SensorPayload.h"
#include "support/test_platform.h"

namespace ovt::testing {
namespace {

using namespace std::chrono_literals;

Advertisement sensorAdvertisement(std::uint8_t reading, long rssi) {
  std::vector<std::uint8_t> mfg(kSensorPayloadSize);
  encodeSensorPayload({.temperature = reading}, std::span<std::uint8_t, kSensorPayloadSize>(mfg));
  return {.manufacturerData = std::move(mfg), .serviceUuids = {"A000"}, .rssi = rssi, .address = ""};
}

// What the engine reported, to wait for.
class Reports {
 public:
  void add(std::int64_t status) {
    std::lock_guard lock(mutex_);
    statuses_.push_back(status);
    changed_.notify_all();
  }
  bool waitForCount(std::size_t count, std::chrono::milliseconds timeout = 10s) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return statuses_.size() >= count; });
  }
  std::vector<std::int64_t> statuses() {
    std::lock_guard lock(mutex_);
    return statuses_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::int64_t> statuses_;
};

class FleetCentralTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!mosquittoInstalled()) GTEST_SKIP() << "mosquitto is not installed";
    broker_ = std::make_unique<MosquittoBroker>();
    FleetCentralOptions options;
    options.broker = fleet::BrokerOptions::parse(broker_->url("f"));
    fleet_ = std::make_unique<FleetBluetooth>(options);
    // The engine's queue is kept, to wait for it: it reports a sighting before it pushes
    // the sensor's lost timer back, and moving the clock in between would move the timer.
    test_.platform.makeCentral = [this, make = fleet_->factory()](BleCentralDelegate& d, std::shared_ptr<DispatchQueue> q) {
      engineQueue_ = q;
      return make(d, std::move(q));
    };
    test_.platform.makeLocationManager = location_.factory();
    test_.install();
    delegate_.contextManagerForBeacon = [this](OVTContextManager&, const BeaconRecord& r) { reports_.add(r->status()); };
    OVTContextManager::setDelegate(&delegate_);
    OVTContextManager::setBeaconType(1);
    OVTContextManager::setBeaconExitTime(5);
    OVTContextManager::startLeScan();
  }
  void TearDown() override {
    OVTContextManager::setDelegate(nullptr);
  }

  std::unique_ptr<fleet::FleetGateway> gateway(const std::string& id) {
    fleet::GatewayOptions o;
    o.broker = fleet::BrokerOptions::parse(broker_->url("f"));
    o.gatewayId = id;
    o.dataDirectory = data_.path() / id;
    std::filesystem::create_directories(o.dataDirectory);
    auto g = std::make_unique<fleet::FleetGateway>(o);
    EXPECT_TRUE(g->waitUntilConnected(10s));
    return g;
  }
  // Waits until the engine has finished with what it was given.
  void settle() { engineQueue_->sync([] {}); }
  void hear(fleet::FleetGateway& gateway, std::uint8_t reading, long rssi) {
    gateway.advertisementHeard(sensorAdvertisement(reading, rssi), test_.clock->now());
    ASSERT_TRUE(gateway.waitUntilDrained(10s));
  }

  TestPlatform test_;
  TempDir data_;
  std::unique_ptr<MosquittoBroker> broker_;
  std::unique_ptr<FleetBluetooth> fleet_;
  std::shared_ptr<DispatchQueue> engineQueue_;
  SimulatedLocation location_;
  OVTContextManagerDelegate delegate_;
  Reports reports_;
};

TEST_F(FleetCentralTest, ASensorIsLostOnlyWhenNoGatewayHasHeardItForTheExitTime) {
  auto kitchen = gateway("kitchen");
  auto hall = gateway("hall");
  // Until the fleet central is subscribed and the engine scans, what is sent is not
  // heard: send until the first report (at most 50 times).
  std::uint8_t reading = 0;
  while (reports_.statuses().empty() && reading < 50) {
    hear(*kitchen, ++reading, -50);
    reports_.waitForCount(1, 200ms);
  }
  ASSERT_EQ(reports_.statuses(), std::vector<std::int64_t>{1});
  hear(*hall, reading, -70);  // a copy: no report
  EXPECT_EQ(fleet_->presence("A000")->gateway, "kitchen");

  kitchen.reset();  // offline: the hall is all that hears the sensor now
  settle();
  test_.clock->advance(3);
  hear(*hall, ++reading, -70);
  ASSERT_TRUE(reports_.waitForCount(2));
  EXPECT_EQ(fleet_->presence("A000")->gateway, "hall");
  settle();

  test_.clock->advance(4);  // 7 s since the kitchen heard it, 4 s since the hall did
  EXPECT_EQ(reports_.statuses(), (std::vector<std::int64_t>{1, 1}));
  test_.clock->advance(1.1);
  ASSERT_TRUE(reports_.waitForCount(3));
  EXPECT_EQ(reports_.statuses(), (std::vector<std::int64_t>{1, 1, 2}));
}

// The fleet central in virtual time over two gateways with clocks of their own: the
// engine hears the kitchen's advertisements once (the hall's copies dropped), on its own
// manual clock moved by the play, the sensor lost exactly 5 s after it was last heard,
// and the play ends at the gateways' end.
TEST(FleetCentralVirtualTimeTest, ThePlayFollowsTheGatewaysClocksAndEndsWithThem) {
  if (!mosquittoInstalled()) GTEST_SKIP() << "mosquitto is not installed";
  MosquittoBroker broker;
  TempDir data;
  FleetCentralOptions options;
  options.broker = fleet::BrokerOptions::parse(broker.url("f"));
  options.virtualTime = true;
  options.expectedGateways = 2;
  FleetBluetooth fleet(options);
  TestPlatform test;
  const auto start = test.clock->now();
  CaptureReplay replay(fleet.capture(start));
  test.platform.makeCentral = replay.centralFactory(ScanResponses::AsHeard);
  SimulatedLocation location;
  test.platform.makeLocationManager = location.factory();
  test.install();
  Reports reports;
  std::vector<double> times;
  OVTContextManagerDelegate delegate;
  delegate.contextManagerForBeacon = [&](OVTContextManager&, const BeaconRecord& r) {
    times.push_back(std::chrono::duration<double>(test.clock->now() - start).count());
    reports.add(r->status());
  };
  OVTContextManager::setDelegate(&delegate);
  OVTContextManager::setBeaconType(1);
  OVTContextManager::setBeaconExitTime(5);
  OVTContextManager::startLeScan();
  auto play = std::async(std::launch::async, [&] { replay.playVirtual(*test.clock, start); });
  {
    // The fleet's own centrals tell when it is subscribed: then the gateways may start.
    struct Subscribed final : BleCentralDelegate {
      std::promise<void> done;
      std::once_flag once;
      void centralManagerDidUpdateState(BleCentral& central) override {
        if (central.state() == CentralState::PoweredOn) std::call_once(once, [&] { done.set_value(); });
      }
      void centralManagerDidDiscoverPeripheral(BleCentral&, const Advertisement&) override {}
    } subscribed;
    auto probe = fleet.factory()(subscribed, DispatchQueue::create("probe"));
    ASSERT_EQ(subscribed.done.get_future().wait_for(10s), std::future_status::ready);
  }

  struct Room {
    std::shared_ptr<ManualClock> clock;
    std::unique_ptr<fleet::FleetGateway> gateway;
  };
  auto room = [&](const std::string& id) {
    fleet::GatewayOptions o;
    o.broker = options.broker;
    o.gatewayId = id;
    o.dataDirectory = data.path() / id;
    o.discoveryPrefix.clear();
    auto clock = std::make_shared<ManualClock>(start);
    o.clock = clock;
    std::filesystem::create_directories(o.dataDirectory);
    Room r{clock, std::make_unique<fleet::FleetGateway>(o)};
    EXPECT_TRUE(r.gateway->waitUntilConnected(10s));
    return r;
  };
  Room kitchen = room("kitchen");
  Room hall = room("hall");
  for (std::uint8_t n = 1; n <= 3; ++n) {
    kitchen.gateway->advertisementHeard(sensorAdvertisement(n, -50), kitchen.clock->now());
    hall.gateway->advertisementHeard(sensorAdvertisement(n, -70), hall.clock->now());
    kitchen.clock->advance(1);
    hall.clock->advance(1);
  }
  kitchen.clock->advance(10);
  hall.clock->advance(10);
  kitchen.gateway->sourceEnded();
  hall.gateway->sourceEnded();
  const bool ended = play.wait_for(20s) == std::future_status::ready;
  if (!ended) fleet.stopCapture();
  play.wait();
  OVTContextManager::setDelegate(nullptr);
  ASSERT_TRUE(ended) << "the play did not end with the gateways";
  EXPECT_EQ(reports.statuses(), (std::vector<std::int64_t>{1, 1, 1, 2}));
  EXPECT_EQ(times, (std::vector<double>{0, 1, 2, 7}));
  EXPECT_EQ(test.clock->now(), start + std::chrono::seconds(13));
  EXPECT_EQ(fleet.presence("A000")->gateway, "kitchen");
}

}  // namespace
}  // namespace ovt::testing
