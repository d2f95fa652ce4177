// SPDX-License-Identifier: Apache-2.0
#include "platform/bluetooth/bluez/bluez_central.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>

#include "bluez_mock_bus.h"
#include "central_recorder.h"
#include "platform/bluetooth/hci/hci_monitor.h"

namespace ovt::testing {
namespace {

using detail::bluez::BluezCentral;
using detail::bluez::BluezSession;
using Bytes = std::vector<std::uint8_t>;

// Drives BluezCentral against a private D-Bus daemon with a mock BlueZ service and checks what its
// recorder is told: states, advertisements and their order. A test usually starts the mock, lets
// scanningCentral() wait until the adapter is powered and discovery runs, then has the mock
// advertise and waits on the recorder. Reports arrive through a dispatch queue, so expected ones
// are awaited, and the queue is drained before a test concludes that nothing more came.
const std::string kSensor = "AA:BB:CC:00:00:01";

class BluezCentralTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Skipping here keeps the test body from running, which matters because bus_ is null when a
    // tool is missing.
    if (auto missing = missingDbusTools()) GTEST_SKIP() << *missing;
    platform_.install();
  }

  // A central over the process's session, reporting to `recorder`.
  std::unique_ptr<BluezCentral> makeCentral(CentralRecorder& recorder,
                                            BluetoothSource source = BluetoothSource::DBus) {
    return std::make_unique<BluezCentral>(recorder, queue_, BluezSession::shared(source));
  }

  // A central scanning everything through a powered hci0 (the mock must run).
  std::unique_ptr<BluezCentral> scanningCentral(CentralRecorder& recorder,
                                                BluetoothSource source = BluetoothSource::DBus) {
    auto central = makeCentral(recorder, source);
    // The order of the waits matters: first the central has seen the powered adapter, then
    // discovery runs at the mock. An advertisement sent after both cannot come too early to be
    // heard.
    EXPECT_TRUE(recorder.waitForState(CentralState::PoweredOn));
    central->scanForPeripheralsWithServices(std::nullopt, true);
    EXPECT_TRUE(bus_->waitDiscovery("hci0", true, 1));
    return central;
  }

  // Advertises kSensor on hci0 and waits until `recorder` holds `expected` advertisements.
  bool heard(CentralRecorder& recorder, std::size_t expected, std::int16_t rssi = -50) {
    // Company data and service are the same in each call, so two calls with one RSSI are true
    // repeats. `expected` is the total since the recorder was made, not the number of new ones.
    return bus_->advertise("hci0", kSensor, rssi, {{0x0059, {0x01, 0x02}}}, {"FFE0"}) &&
           recorder.waitForAdvertisements(expected);
  }

  TestPlatform platform_;
  std::shared_ptr<DispatchQueue> queue_ = DispatchQueue::create("central");
  // Left null where the tools are missing, so that building the fixture does not fail before SetUp
  // can skip. Being the last member, the bus is torn down before the queue and the platform.
  std::unique_ptr<BluezMockBus> bus_ = missingDbusTools() ? nullptr : std::make_unique<BluezMockBus>();
};

TEST_F(BluezCentralTest, StateFollowsTheBusBluetoothdAndTheAdapter) {
  struct Case {
    const char* name;
    std::string policy;
    std::optional<std::vector<std::pair<std::string, bool>>> adapters;  // nullopt: no bluetoothd
    CentralState expected;
  } cases[] = {
      {"no bluetoothd", "", std::nullopt, CentralState::Unsupported},
      {"no adapter", "", std::vector<std::pair<std::string, bool>>{}, CentralState::Unsupported},
      {"adapter off", "", {{{"hci0", false}}}, CentralState::PoweredOff},
      {"adapter on", "", {{{"hci0", true}}}, CentralState::PoweredOn},
      {"access denied",
       R"(<policy context="default"><deny send_destination="org.bluez" send_interface="org.freedesktop.DBus.ObjectManager"/></policy>)",
       {{{"hci0", true}}}, CentralState::Unauthorized},
  };
  for (const Case& c : cases) {
    bus_.reset();
    // The constructor points the process's system bus address at the new bus, so it has to run
    // before the central is made.
    bus_ = std::make_unique<BluezMockBus>(c.policy);
    if (c.adapters) bus_->startMock(*c.adapters);
    CentralRecorder recorder;
    auto central = makeCentral(recorder);
    EXPECT_TRUE(recorder.waitForState(c.expected)) << c.name;
    EXPECT_EQ(central->state(), c.expected) << c.name;
    EXPECT_EQ(recorder.states().size(), 1u) << c.name << ": one report, of the state found";
  }
}

TEST_F(BluezCentralTest, NoBusAtAllIsUnsupported) {
  // The address variable still names the socket of the bus just ended, so the connection attempt
  // fails instead of reaching the machine's own system bus.
  bus_.reset();
  CentralRecorder recorder;
  auto central = makeCentral(recorder);
  EXPECT_TRUE(recorder.waitForState(CentralState::Unsupported));
}

TEST_F(BluezCentralTest, ScanAsksForLeDuplicatesAndHandsManufacturerDataCompanyFirst) {
  bus_->startMock();
  CentralRecorder recorder;
  auto central = scanningCentral(recorder);
  EXPECT_TRUE(central->isScanning());

  auto discovery = bus_->discovery("hci0");
  ASSERT_EQ(discovery.filters.size(), 1u);
  auto& filter = discovery.filters[0];
  EXPECT_EQ(filter.at("Transport").get<std::string>(), "le");
  EXPECT_TRUE(filter.at("DuplicateData").get<bool>());
  // The scan asked for no particular service, so no UUIDs entry may narrow discovery.
  EXPECT_EQ(filter.count("UUIDs"), 0u);

  // Company 0x004C is put in front of these bytes low byte first, which gives 4C 00 02 15 and so
  // on. Of the two companies sent, 0x0059 does not appear in the result.
  const Bytes ibeacon{0x02, 0x15, 0xE2, 0xC5, 0x6D, 0xB5};
  ASSERT_TRUE(bus_->advertise("hci0", kSensor, -63, {{0x004C, ibeacon}, {0x0059, {0x09}}},
                              {"0000ffe0-0000-1000-8000-00805f9b34fb", "12345678-9abc-def0-1234-56789abcdef0"}));
  ASSERT_TRUE(recorder.waitForAdvertisements(1));
  const Advertisement ad = recorder.advertisements()[0];
  EXPECT_EQ(ad.manufacturerData, (Bytes{0x4C, 0x00, 0x02, 0x15, 0xE2, 0xC5, 0x6D, 0xB5}));
  // The first UUID is built on the Bluetooth base UUID and shrinks to its 16-bit form, FFE0. The
  // second is not, so it stays whole, in upper case.
  EXPECT_EQ(ad.serviceUuids, (std::vector<std::string>{"FFE0", "12345678-9ABC-DEF0-1234-56789ABCDEF0"}));
  EXPECT_EQ(ad.rssi, -63);
  EXPECT_EQ(ad.address, kSensor);
}

TEST_F(BluezCentralTest, AnAdvertisementWrittenOverAReportedOneCarriesOnlyItsOwnDevicesData) {
  bus_->startMock();
  CentralRecorder recorder;
  auto central = scanningCentral(recorder);
  ASSERT_TRUE(bus_->advertise("hci0", kSensor, -63, {{0x0059, {0x01, 0x02, 0x03}}}, {"FFE0", "FFE1"}));
  ASSERT_TRUE(recorder.waitForAdvertisements(1));
  queue_->drain();  // its batch is given back to the session once reported
  // Sent without company data and services, so anything left over from the first device would show
  // in the fields checked below.
  ASSERT_TRUE(bus_->advertise("hci0", "AA:BB:CC:00:00:02", -70, {}, {}));
  ASSERT_TRUE(recorder.waitForAdvertisements(2));
  const Advertisement ad = recorder.advertisements()[1];
  EXPECT_EQ(ad.address, "AA:BB:CC:00:00:02");
  EXPECT_EQ(ad.rssi, -70);
  EXPECT_EQ(ad.manufacturerData, std::nullopt);
  EXPECT_TRUE(ad.serviceUuids.empty());
  EXPECT_FALSE(ad.scanResponse);
}

TEST_F(BluezCentralTest, EveryRepeatArrivesAsItsOwnAdvertisement) {
  bus_->startMock();
  CentralRecorder everything;
  CentralRecorder firstOnly;
  auto all = makeCentral(everything);
  auto once = makeCentral(firstOnly);
  ASSERT_TRUE(everything.waitForState(CentralState::PoweredOn));
  all->scanForPeripheralsWithServices(std::nullopt, true);
  // With false this central reports a device once: the five identical advertisements below count
  // as 5 for the other central and as 1 here.
  once->scanForPeripheralsWithServices(std::nullopt, false);
  ASSERT_TRUE(bus_->waitDiscovery("hci0", true, 1));
  // Identical repeats: same data, same RSSI.
  for (std::size_t n = 1; n <= 5; ++n) ASSERT_TRUE(heard(everything, n)) << "repeat " << n;
  // When one recorder has its five, reports for the other may still be queued; draining lets a
  // wrong second one arrive before the count.
  queue_->drain();
  EXPECT_EQ(firstOnly.advertisements().size(), 1u);
}

TEST_F(BluezCentralTest, PowerOffAndOnWhileScanningStartsTheScanAgain) {
  bus_->startMock();
  CentralRecorder recorder;
  auto central = scanningCentral(recorder);
  ASSERT_TRUE(heard(recorder, 1));

  bus_->setPowered("hci0", false);
  ASSERT_TRUE(recorder.waitForState(CentralState::PoweredOff));
  // The scan is no longer running, but the request is remembered: nothing below asks for a scan
  // again, yet discovery has to restart.
  EXPECT_FALSE(central->isScanning());
  bus_->setPowered("hci0", true);
  ASSERT_TRUE(recorder.waitForState(CentralState::PoweredOn));
  // Waits for the second start since the mock came up, so that the first one cannot satisfy it.
  ASSERT_TRUE(bus_->waitDiscovery("hci0", true, 2)) << "discovery not asked for again";
  EXPECT_TRUE(bus_->discovery("hci0").filters.at(0).at("DuplicateData").get<bool>()) << "filter not set again";
  EXPECT_TRUE(heard(recorder, 2));
  EXPECT_EQ(recorder.states(),
            (std::vector{CentralState::PoweredOn, CentralState::PoweredOff, CentralState::PoweredOn}));
}

TEST_F(BluezCentralTest, AdvertisementsHeardBeforePowerOffAreReportedBeforeIt) {
  bus_->startMock();
  CentralRecorder recorder;
  auto central = scanningCentral(recorder);
  // Sent back to back, so they wait together for their hand-over when the power goes.
  for (std::int16_t rssi = -50; rssi > -53; --rssi) {
    // RSSI runs through -50, -51 and -52, which makes three advertisements.
    ASSERT_TRUE(bus_->advertise("hci0", kSensor, rssi, {{0x0059, {0x01}}}, {"FFE0"}));
  }
  bus_->setPowered("hci0", false);
  ASSERT_TRUE(recorder.waitForState(CentralState::PoweredOff));
  // One entry per state report: 0 advertisements came before PoweredOn, and all 3 before
  // PoweredOff.
  EXPECT_EQ(recorder.advertisementsBeforeStates(), (std::vector<std::size_t>{0, 3}));
}

TEST_F(BluezCentralTest, ScanWaitsForAnAdapterToAppear) {
  bus_->startMock({});
  CentralRecorder recorder;
  auto central = makeCentral(recorder);
  ASSERT_TRUE(recorder.waitForState(CentralState::Unsupported));
  // Asked for while the state is still Unsupported; the central has to keep the request until hci0
  // appears.
  central->scanForPeripheralsWithServices(std::nullopt, true);
  bus_->addAdapter("hci0", true);
  ASSERT_TRUE(recorder.waitForState(CentralState::PoweredOn));
  ASSERT_TRUE(bus_->waitDiscovery("hci0", true, 1));
  EXPECT_TRUE(heard(recorder, 1));

  bus_->removeAdapter("hci0");
  EXPECT_TRUE(recorder.waitForState(CentralState::Unsupported));
}

TEST_F(BluezCentralTest, OutagesAreReportedAndTheScanResumesAfterThem) {
  struct Case {
    const char* name;
    std::function<void(BluezMockBus&)> end;
    std::function<void(BluezMockBus&)> restart;
  } cases[] = {
      {"bluetoothd restart", [](BluezMockBus& b) { b.stopMock(); }, [](BluezMockBus& b) { b.startMock(); }},
      {"system bus lost", [](BluezMockBus& b) { b.stopBus(); },
       [](BluezMockBus& b) {
         // The bus comes back on the same socket path, so the address held by the process stays
         // right. The mock connects to the bus and therefore starts second.
         b.startBus();
         b.startMock();
       }},
  };
  for (const Case& c : cases) {
    // The new bus is complete before the old one is destroyed. The old one's destructor leaves the
    // address variable alone, so it goes on naming the new socket.
    bus_ = std::make_unique<BluezMockBus>();
    bus_->startMock();
    CentralRecorder recorder;
    auto central = scanningCentral(recorder);
    c.end(*bus_);
    ASSERT_TRUE(recorder.waitForState(CentralState::Unsupported)) << c.name;
    c.restart(*bus_);
    ASSERT_TRUE(recorder.waitForState(CentralState::PoweredOn)) << c.name;
    // The restarted mock is a new process and counts its starts afresh, so 1 is right here, while
    // a power cycle within one mock reaches 2.
    ASSERT_TRUE(bus_->waitDiscovery("hci0", true, 1)) << c.name;
    EXPECT_TRUE(heard(recorder, 1)) << c.name;
  }
}

TEST_F(BluezCentralTest, FiltersAreAppliedPerCentralAndAtBluetoothdOnlyWhenAllHaveOne) {
  bus_->startMock();
  CentralRecorder filteredRecorder;
  CentralRecorder allRecorder;
  auto filtered = makeCentral(filteredRecorder);
  auto all = makeCentral(allRecorder);
  ASSERT_TRUE(allRecorder.waitForState(CentralState::PoweredOn));
  // Given short and in lower case, the filter still has to match the advertised FFE0.
  filtered->scanForPeripheralsWithServices(std::vector<std::string>{"ffe0"}, true);
  all->scanForPeripheralsWithServices(std::nullopt, true);
  ASSERT_TRUE(bus_->waitDiscovery("hci0", true, 1));
  ASSERT_TRUE(bus_->waitFilter("hci0", {})) << "a UUID filter would hide the unfiltered central's devices";

  ASSERT_TRUE(bus_->advertise("hci0", "00:00:00:00:00:01", -40, {{0x0059, {1}}}, {"FFE0"}));
  ASSERT_TRUE(bus_->advertise("hci0", "00:00:00:00:00:02", -40, {{0x0059, {2}}}, {"FFF1"}));
  ASSERT_TRUE(allRecorder.waitForAdvertisements(2));
  // That one recorder has both says nothing about the other, whose reports may still be queued.
  queue_->drain();
  ASSERT_EQ(filteredRecorder.advertisements().size(), 1u);
  EXPECT_EQ(filteredRecorder.advertisements()[0].address, "00:00:00:00:00:01");

  all->stopScan();
  // With the unfiltered scan gone, the one scan left names its services, so the filter moves to
  // bluetoothd, written as a full 128-bit UUID.
  EXPECT_TRUE(bus_->waitFilter("hci0", {"0000ffe0-0000-1000-8000-00805f9b34fb"}));
  // advertise() returns whether the mock signalled the device; false shows that FFF1 was held back
  // there and not in the central.
  EXPECT_FALSE(bus_->advertise("hci0", "00:00:00:00:00:02", -41, {{0x0059, {2}}}, {"FFF1"}));

  filtered->stopScan();
  // Discovery is shared: it outlived the first stopScan and ends with the last one.
  EXPECT_TRUE(bus_->waitDiscovery("hci0", false));
  EXPECT_FALSE(bus_->advertise("hci0", "00:00:00:00:00:01", -41, {{0x0059, {1}}}, {"FFE0"}));
}

TEST_F(BluezCentralTest, FloodArrivesCompleteAndInOrderPerDevice) {
  constexpr std::uint32_t kCount = 10'000;
  constexpr std::uint32_t kDevices = 10;
  bus_->startMock();
  CentralRecorder recorder;
  auto central = scanningCentral(recorder);

  bus_->flood("hci0", kCount, kDevices, 0);
  ASSERT_TRUE(recorder.waitForAdvertisements(kCount, std::chrono::seconds(120)))
      << recorder.advertisements().size() << " of " << kCount;
  std::map<std::string, std::uint32_t> next;  // the sequence number due per device
  for (const Advertisement& ad : recorder.advertisements()) {
    // Checked before the bytes are indexed below.
    ASSERT_TRUE(ad.manufacturerData && ad.manufacturerData->size() == 22) << ad.address;
    const Bytes& d = *ad.manufacturerData;
    // The company id takes bytes 0 and 1. The sequence number is big-endian in bytes 3 to 6, so 00
    // 00 01 02 is 258.
    const std::uint32_t sequence = (d[3] << 24) | (d[4] << 16) | (d[5] << 8) | d[6];
    // An address not met before starts at 0, so each device has to count 0, 1, 2 without a gap. A
    // lost, repeated or swapped advertisement fails at once.
    ASSERT_EQ(sequence, next[ad.address]++) << ad.address;
  }
  // The loop cannot notice a device that is absent altogether; this count does.
  EXPECT_EQ(next.size(), kDevices);
}

TEST_F(BluezCentralTest, StopScanEndsDeliveryAndDiscovery) {
  bus_->startMock();
  CentralRecorder recorder;
  auto central = scanningCentral(recorder);
  ASSERT_TRUE(heard(recorder, 1));
  central->stopScan();
  EXPECT_FALSE(central->isScanning());
  EXPECT_TRUE(bus_->waitDiscovery("hci0", false));
  // Runs whatever was queued before the stop, so that a report slipping through would be counted.
  queue_->drain();
  EXPECT_EQ(recorder.advertisements().size(), 1u);
}

TEST_F(BluezCentralTest, HciMonitorSourceFallsBackToDbusWhereTheChannelIsClosed) {
  std::string error;
  // Where the channel can be opened there is no fallback to observe.
  if (detail::hci::HciMonitor::open([](std::uint16_t, const Advertisement&) {}, error)) {
    GTEST_SKIP() << "this machine opens the HCI monitor channel";
  }
  bus_->startMock();
  CentralRecorder recorder;
  auto central = scanningCentral(recorder, BluetoothSource::HciMonitor);
  // The mock speaks D-Bus and nothing else, so hearing it proves that the fallback is in use.
  EXPECT_TRUE(heard(recorder, 1));
  std::size_t fallbackLines = 0;
  for (const std::string& line : platform_.log->lines()) {
    fallbackLines += line.starts_with("Bluetooth: the HCI monitor channel cannot be opened");
  }
  EXPECT_EQ(fallbackLines, 1u);
}

}  // namespace
}  // namespace ovt::testing
