// SPDX-License-Identifier: Apache-2.0
#include "orvelant/bluez/LinuxCentral.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "bluez_mock_bus.h"
#include "central_recorder.h"
#include "platform/bluetooth/bluez/bluez_central.h"
#include "platform/bluetooth/unsupported_central.h"

namespace ovt::testing {
namespace {

// Just the start of the line is compared, so the reason that follows it may vary.
constexpr char kUnsupportedLine[] = "Bluetooth LE is unsupported on this machine: ";

class LinuxBackendsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto missing = missingDbusTools()) GTEST_SKIP() << *missing;
    platform_.install();
  }
  std::size_t unsupportedLines() const {
    std::size_t n = 0;
    for (const std::string& line : platform_.log->lines()) n += line.starts_with(kUnsupportedLine);
    return n;
  }

  TestPlatform platform_;
  std::shared_ptr<DispatchQueue> queue_ = DispatchQueue::create("central");
};

TEST_F(LinuxBackendsTest, BluezCentralWhereTheBusOffersBluetoothd) {
  BluezMockBus bus;
  bus.startMock();
  CentralRecorder recorder;
  auto central = linuxCentralFactory({})(recorder, queue_);
  // The factory returns the same interface for either backend, so the cast is what shows which one
  // it chose.
  EXPECT_NE(dynamic_cast<detail::bluez::BluezCentral*>(central.get()), nullptr);
  EXPECT_TRUE(recorder.waitForState(CentralState::PoweredOn));
  EXPECT_EQ(unsupportedLines(), 0u);
}

TEST_F(LinuxBackendsTest, UnsupportedCentralWithOneLogLineWhereThereIsNone) {
  struct Case {
    const char* name;
    bool bus;  // a system bus, without bluetoothd on it
  } cases[] = {{"bus without bluetoothd", true}, {"no bus", false}};
  for (const Case& c : cases) {
    auto bus = std::make_unique<BluezMockBus>();
    // For the case without a bus, one is made and destroyed again before the factory runs, which
    // ends its daemon.
    if (!c.bus) bus.reset();
    auto factory = linuxCentralFactory({});
    CentralRecorder first, second;
    auto one = factory(first, queue_);
    auto two = factory(second, queue_);
    EXPECT_NE(dynamic_cast<detail::UnsupportedCentral*>(one.get()), nullptr) << c.name;
    EXPECT_NE(dynamic_cast<detail::UnsupportedCentral*>(two.get()), nullptr) << c.name;
    EXPECT_TRUE(first.waitForState(CentralState::Unsupported)) << c.name;
  }
  // The log is not cleared between the cases, so this covers four centrals from two factories.
  EXPECT_EQ(unsupportedLines(), 1u) << "one line per process";
}

TEST_F(LinuxBackendsTest, DefaultPlatformReadsItsOptionsOnceWhenTheFirstCentralIsMade) {
  BluezMockBus bus;  // no bluetoothd on it
  ::setenv("OVT_BLUETOOTH_SOURCE", "usb", 1);
  // `makeCentral` is left at its default, since that is what is tested; the log, clock and
  // documents directory are replaced with the fixture's so that the lines can be counted.
  Platform defaults;  // a platform of defaults: the environment is read as it is used, not now
  defaults.log = platform_.log;
  defaults.clock = platform_.clock;
  defaults.documentsDirectory = platform_.documents.path();
  Platform::install(defaults);
  CentralRecorder first, second;
  // The variable must stay set until this call, because the options are read here and not when the
  // platform is installed.
  auto one = Platform::current().makeCentral(first, queue_);
  auto two = Platform::current().makeCentral(second, queue_);
  ::unsetenv("OVT_BLUETOOTH_SOURCE");
  std::size_t ignored = 0;
  for (const std::string& line : platform_.log->lines()) ignored += line.starts_with("Bluetooth: ignored");
  // "usb" is not an accepted source. Two centrals with one such line show that the second did not
  // read the environment again.
  EXPECT_EQ(ignored, 1u);
  EXPECT_EQ(unsupportedLines(), 1u);
}

TEST_F(LinuxBackendsTest, OptionsFromTheEnvironment) {
  struct Case {
    const char* source;
    const char* delay;
    const char* authorization;
    BluetoothSource expectedSource;
    double expectedDelay;
    AuthorizationStatus expectedAuthorization;
    // One line for each refused value. In the last row "usb" and "ten" are refused and "2" is
    // accepted as Denied, which gives 2.
    std::size_t ignoredLines;
  } cases[] = {
      {nullptr, nullptr, nullptr, BluetoothSource::DBus, 30.0, AuthorizationStatus::AuthorizedAlways, 0},
      {"hci-monitor", "12.5", "0", BluetoothSource::HciMonitor, 12.5, AuthorizationStatus::NotDetermined, 0},
      {"dbus", "-1", "5", BluetoothSource::DBus, 30.0, AuthorizationStatus::AuthorizedAlways, 2},
      {"usb", "ten", "2", BluetoothSource::DBus, 30.0, AuthorizationStatus::Denied, 2},
  };
  for (const Case& c : cases) {
    const std::pair<const char*, const char*> variables[] = {
        {"OVT_BLUETOOTH_SOURCE", c.source}, {"OVT_REGION_EXIT_DELAY", c.delay}, {"OVT_LOCATION_AUTHORIZATION", c.authorization}};
    // A null value unsets the variable, so nothing from the row before or from the caller's
    // environment reaches this row.
    for (auto [name, value] : variables) {
      if (value) {
        ::setenv(name, value, 1);
      } else {
        ::unsetenv(name);
      }
    }
    // Cleared for each row, as the count below is of the whole log: accepted values must log
    // nothing at all.
    platform_.log->clear();
    const LinuxBackendOptions options = LinuxBackendOptions::fromEnvironment();
    EXPECT_EQ(options.bluetoothSource, c.expectedSource);
    // A refused delay falls back to the default and is not clamped: "-1" gives 30.0, not 0.
    EXPECT_EQ(options.regionExitDelay, c.expectedDelay);
    EXPECT_EQ(options.authorization, c.expectedAuthorization);
    EXPECT_EQ(platform_.log->lines().size(), c.ignoredLines);
  }
}

// Reading the options may log, and logging asks for the platform: reading them while
// the first platform is being made used to wait on itself.
TEST(LinuxBackendsDefaults, FirstUseWithABadOptionInTheEnvironmentDoesNotDeadlock) {
  ::setenv("OVT_REGION_EXIT_DELAY", "soon", 1);
  // What matters is that `current()` returns: a deadlock would show as a hang, not as a failed
  // expectation. "soon" is not a number, so reading it has something to log.
  EXPECT_TRUE(Platform::current().makeCentral);
  ::unsetenv("OVT_REGION_EXIT_DELAY");
}

}  // namespace
}  // namespace ovt::testing
