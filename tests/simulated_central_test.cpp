// SPDX-License-Identifier: Apache-2.0
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <mutex>

#include "orvelant/platform/DispatchQueue.h"
#include "orvelant/platform/SimulatedCentral.h"

namespace ovt {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Writes down what the central reports: "state <n>" and "adv <first service uuid>/<address>",
// and whether each report came on the central's queue.
class Listener final : public BleCentralDelegate {
 public:
  // The queue is kept to ask whether a report runs on it; nothing is posted to it from here.
  explicit Listener(std::shared_ptr<DispatchQueue> queue) : queue_(std::move(queue)) {}

  // The state is read when the report runs, not when it changed. Two quick changes could therefore
  // both be written down as the second state, which is why tests wait between them.
  void centralManagerDidUpdateState(BleCentral& central) override {
    add("state " + std::to_string(static_cast<long>(central.state())));
  }
  void centralManagerDidDiscoverPeripheral(BleCentral& central, const Advertisement& advertisement) override {
    // Needs at least one service uuid in the advertisement, as front() on an empty list is
    // undefined.
    add("adv " + advertisement.serviceUuids.front() + "/" + advertisement.address);
    // Called after add() has released the lock, so the callback may call back into the central
    // without this listener holding its mutex.
    if (onAdvertisement) onAdvertisement(central);
  }

  // Returns a copy made under the lock, since reports are added on the queue while the test reads.
  std::vector<std::string> heard() const {
    std::lock_guard lock(mutex_);
    return heard_;
  }
  bool allOnQueue() const {
    std::lock_guard lock(mutex_);
    return allOnQueue_;
  }
  // Not guarded by the mutex, so set it before an advertisement can be delivered.
  std::function<void(BleCentral&)> onAdvertisement;

 private:
  void add(std::string line) {
    std::lock_guard lock(mutex_);
    // Once false it stays false: a single report off the queue is remembered to the end of the
    // test.
    allOnQueue_ = allOnQueue_ && queue_->isCurrent();
    heard_.push_back(std::move(line));
  }

  std::shared_ptr<DispatchQueue> queue_;
  mutable std::mutex mutex_;
  std::vector<std::string> heard_;
  bool allOnQueue_ = true;
};

// An empty address stands for an advertisement without one, which matters to a scan without
// duplicates.
Advertisement advertisement(std::string serviceUuid, std::string address = "") {
  Advertisement a;
  a.manufacturerData = std::vector<std::uint8_t>{0x01};
  a.serviceUuids = {std::move(serviceUuid)};
  a.address = std::move(address);
  return a;
}

class SimulatedCentralTest : public ::testing::Test {
 protected:
  // The order of these members matters: the listener needs the queue and the central needs both,
  // and on destruction the central goes before the listener it reports to.
  std::shared_ptr<DispatchQueue> queue = DispatchQueue::create("central");
  Listener listener{queue};
  SimulatedCentral central{listener, queue, CentralState::PoweredOn};

  // Reports read the state when they run: each state change is let through before the next.
  void SetUp() override { ASSERT_TRUE(central.waitUntilIdle()); }

  // Waiting first makes the list complete: reports still on the queue would otherwise be missing,
  // and a test expecting silence could pass too early.
  std::vector<std::string> afterIdle() {
    EXPECT_TRUE(central.waitUntilIdle());
    return listener.heard();
  }
};

TEST_F(SimulatedCentralTest, ReportsItsStateOnItsQueueAndLeavingPoweredOnEndsTheScan) {
  central.scanForPeripheralsWithServices(std::nullopt, true);
  central.setState(CentralState::PoweredOff);
  EXPECT_FALSE(central.isScanning());
  // Powered off, the scan is over, so this advertisement leaves no line.
  central.inject(advertisement("FFE0"));
  EXPECT_TRUE(central.waitUntilIdle());
  central.setState(CentralState::PoweredOn);
  // The return to powered on does not resume the old scan. This advertisement is lost too, and the
  // expected list holds states alone.
  central.inject(advertisement("FFE0"));
  EXPECT_THAT(afterIdle(), ElementsAre("state 5", "state 4", "state 5"));
  EXPECT_TRUE(listener.allOnQueue());
}

TEST_F(SimulatedCentralTest, ScanWhileNotPoweredOnIsRecordedAndIgnored) {
  central.setState(CentralState::Unauthorized);
  central.scanForPeripheralsWithServices(std::vector<std::string>{"FFE0"}, false);
  central.inject(advertisement("FFE0"));
  EXPECT_FALSE(central.isScanning());
  EXPECT_THAT(afterIdle(), ElementsAre("state 5", "state 3"));
  // The ignored call is still recorded with its arguments, so a test can see what was asked for
  // even when it had no effect.
  const auto calls = central.calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].kind, CentralCall::Kind::Scan);
  EXPECT_EQ(calls[0].services, (std::vector<std::string>{"FFE0"}));
  EXPECT_FALSE(calls[0].allowDuplicates);
}

// One scan setting with what is injected and what must come out. The delivered lines have the
// listener's form without the leading "adv ", and their uuids may be written differently from the
// injected ones.
struct DeliveryCase {
  const char* name;
  std::optional<std::vector<std::string>> filter;
  bool allowDuplicates;
  std::vector<std::pair<std::string, std::string>> injected;  // first service uuid, address
  std::vector<std::string> delivered;
  // Makes a failing case print its name instead of the raw bytes of the struct.
  friend void PrintTo(const DeliveryCase& c, std::ostream* out) { *out << c.name; }
};

class DeliveryTest : public SimulatedCentralTest, public ::testing::WithParamInterface<DeliveryCase> {};

TEST_P(DeliveryTest, DeliversWhatTheScanAccepts) {
  central.scanForPeripheralsWithServices(GetParam().filter, GetParam().allowDuplicates);
  for (const auto& [uuid, address] : GetParam().injected) central.inject(advertisement(uuid, address));
  // The first report, let through in SetUp(), heads the list in each case.
  std::vector<std::string> expected = {"state 5"};
  for (const auto& line : GetParam().delivered) expected.push_back("adv " + line);
  EXPECT_EQ(afterIdle(), expected);
}

// Uuids are compared and delivered in one short uppercase form: 0000fff0 and its full Bluetooth
// base form both become FFF0, while 1234abcd keeps eight digits because its upper half is not
// zero. In the last case five go in and four come out: the second A is a repeat, but two without
// an address can't be told to be the same device.
INSTANTIATE_TEST_SUITE_P(
    Scan, DeliveryTest,
    ::testing::Values(
        DeliveryCase{"NoFilterDeliversEverything", std::nullopt, true, {{"FFE0", "A"}, {"FFE1", "B"}, {"FFE0", "A"}},
                     {"FFE0/A", "FFE1/B", "FFE0/A"}},
        DeliveryCase{"FilterComparesServiceUuidForms",
                     std::vector<std::string>{"ffe0"},
                     true,
                     {{"FFE0", ""}, {"0000FFE0-0000-1000-8000-00805F9B34FB", ""}, {"FFE1", ""}},
                     {"FFE0/", "FFE0/"}},
        DeliveryCase{"ServiceUuidsTakeTheFormEveryBackendGives", std::nullopt, true,
                     {{"fff0", ""},
                      {"0000fff0-0000-1000-8000-00805f9b34fb", ""},
                      {"0000fff0", ""},
                      {"1234abcd", ""},
                      {"e2c56db5-dffb-48d2-b060-d0f5a71096e0", ""}},
                     {"FFF0/", "FFF0/", "FFF0/", "1234ABCD/", "E2C56DB5-DFFB-48D2-B060-D0F5A71096E0/"}},
        DeliveryCase{"WithoutDuplicatesOncePerAddress", std::nullopt, false,
                     {{"FFE0", "A"}, {"FFE0", "A"}, {"FFE0", "B"}, {"FFE0", ""}, {"FFE0", ""}},
                     {"FFE0/A", "FFE0/B", "FFE0/", "FFE0/"}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(SimulatedCentralTest, NothingIsDeliveredBeforeAScanOrAfterStopScan) {
  central.inject(advertisement("FFE0", "before"));
  EXPECT_TRUE(central.waitUntilIdle());  // its turn came while no scan ran
  central.scanForPeripheralsWithServices(std::nullopt, true);
  central.inject(advertisement("FFE0", "during"));
  // Lets the advertisement have its turn while the scan runs; the stop that follows could
  // otherwise come first.
  EXPECT_TRUE(central.waitUntilIdle());
  central.stopScan();
  central.inject(advertisement("FFE0", "after"));
  EXPECT_THAT(afterIdle(), ElementsAre("state 5", "adv FFE0/during"));
  // The scan and the stop are recorded. Injected advertisements are not calls and don't count.
  ASSERT_EQ(central.calls().size(), 2u);
  EXPECT_EQ(central.calls()[1].kind, CentralCall::Kind::StopScan);
}

// Whether a scan runs is decided when the advertisement has its turn on the queue. The start was
// posted first, so it runs first; a check made inside inject() could still find no scan and lose
// the advertisement.
TEST_F(SimulatedCentralTest, AdvertisementInjectedRightAfterAScanStartPostedToTheQueueIsReceived) {
  queue->async([this] { central.scanForPeripheralsWithServices(std::nullopt, true); });
  central.inject(advertisement("FFE0", "right after"));
  EXPECT_THAT(afterIdle(), ElementsAre("state 5", "adv FFE0/right after"));
}

TEST_F(SimulatedCentralTest, TextsThatAreNoUuidAreLeftOutOfTheServiceUuids) {
  Advertisement mixed = advertisement("not a uuid");
  // The good uuid comes second on purpose: once the first text is left out it moves to the front,
  // where the listener reads it, in uppercase.
  mixed.serviceUuids.push_back("ffe1");
  central.scanForPeripheralsWithServices(std::nullopt, true);
  central.inject(mixed);
  EXPECT_THAT(afterIdle(), ElementsAre("state 5", "adv FFE1/"));
}

TEST_F(SimulatedCentralTest, RestartedScanWithoutDuplicatesForgetsTheAddressesSeen) {
  central.scanForPeripheralsWithServices(std::nullopt, false);
  central.inject(advertisement("FFE0", "A"));
  // A must be delivered under the first scan before the restart, or the second delivery would not
  // show that the addresses seen were forgotten.
  EXPECT_TRUE(central.waitUntilIdle());
  central.scanForPeripheralsWithServices(std::nullopt, false);
  central.inject(advertisement("FFE0", "A"));
  EXPECT_THAT(afterIdle(), ElementsAre("state 5", "adv FFE0/A", "adv FFE0/A"));
}

TEST_F(SimulatedCentralTest, DelegateMayStopTheScanFromInsideADelivery) {
  // The stop comes on the queue, in the middle of the first delivery. The second advertisement has
  // its turn after it and finds no scan, even if it was injected before the stop.
  listener.onAdvertisement = [](BleCentral& c) { c.stopScan(); };
  central.scanForPeripheralsWithServices(std::nullopt, true);
  central.inject(advertisement("FFE0", "1"));
  central.inject(advertisement("FFE0", "2"));
  EXPECT_THAT(afterIdle(), ElementsAre("state 5", "adv FFE0/1"));
}

TEST_F(SimulatedCentralTest, DetachedCentralReportsNothingMore) {
  central.scanForPeripheralsWithServices(std::nullopt, true);
  EXPECT_TRUE(central.waitUntilIdle());
  // A scan is running at this point, so the silence afterwards is due to the detach and not to a
  // missing scan. State changes go unreported as well.
  central.detach();
  central.inject(advertisement("FFE0"));
  central.setState(CentralState::PoweredOff);
  EXPECT_THAT(afterIdle(), ElementsAre("state 5"));
}

TEST(SimulatedBluetoothTest, KeepsTheCentralsItMadeAndDetachesThoseTheirOwnerDrops) {
  SimulatedBluetooth bluetooth(CentralState::Unknown);
  // There is no central until the factory has been called.
  EXPECT_EQ(bluetooth.central(), nullptr);
  auto queue = DispatchQueue::create("central");
  Listener listener(queue);
  auto owned = bluetooth.factory()(listener, queue);
  auto central = bluetooth.central();
  ASSERT_NE(central, nullptr);
  EXPECT_EQ(central->state(), CentralState::Unknown);
  // The state is Unknown, so no scan starts, but the call is recorded and shows that both pointers
  // lead to the same central.
  owned->scanForPeripheralsWithServices(std::nullopt, true);
  EXPECT_EQ(central->calls().size(), 1u) << "the owner's calls reach the central the script holds";
  // Lets the first report, state 0, through before the owner drops the central, since nothing is
  // reported after that.
  EXPECT_TRUE(central->waitUntilIdle());
  // Dropping the owner's pointer detaches the central but does not destroy it: the test can still
  // change its state, and the listener hears nothing of it.
  owned.reset();
  central->setState(CentralState::PoweredOn);
  EXPECT_TRUE(central->waitUntilIdle());
  EXPECT_THAT(listener.heard(), ElementsAre("state 0"));
  auto second = bluetooth.factory()(listener, queue);
  EXPECT_EQ(bluetooth.centrals().size(), 2u);
  EXPECT_TRUE(bluetooth.central()->waitUntilIdle()) << "its first report is through before the listener goes";
}

}  // namespace
}  // namespace ovt
