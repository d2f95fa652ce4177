// SPDX-License-Identifier: Apache-2.0
// Advertisements per second from the bluetoothd stand-in over a private D-Bus system
// bus to a BlueZ central (and on through the engine in sensor mode to its delegate),
// and this process's CPU time per advertisement on that path (getrusage of this
// process only: the mock and dbus-daemon are processes of their own).
//
// Each run is one flood at a fixed offered rate over 20 devices; the counters say how
// many arrived (lost = offered - delivered), at what rate, and at what CPU cost.
// Needs dbus-daemon and python3-dbusmock, as the tests in tests/bluez do.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>

#include "bluez_mock_bus.h"
#include "signal_writer.h"
#include "orvelant/OVTContextManager.h"
#include "orvelant/bluez/LinuxCentral.h"
#include "platform/bluetooth/bluez/bluez_central.h"
#include "platform/bluetooth/bluez/bluez_messages.h"

namespace ovt::testing {
namespace {

constexpr std::uint32_t kDevices = 20;
constexpr double kSecondsPerRun = 2.0;

// This process's CPU time and context switches (each a thread that went to sleep or
// was preempted: the wake-ups of the path).
struct ProcessUsage {
  double cpuSeconds = 0;
  double switches = 0;
};

ProcessUsage processUsage() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
  return {seconds(usage.ru_utime) + seconds(usage.ru_stime), static_cast<double>(usage.ru_nvcsw + usage.ru_nivcsw)};
}

// Counts deliveries and lets the benchmark wait for a number of them.
class Counter {
 public:
  void add() {
    std::lock_guard lock(mutex_);
    ++count_;
    if (count_ >= target_) reached_.notify_all();
  }
  void reset() {
    std::lock_guard lock(mutex_);
    count_ = 0;
  }
  // Waits until `target` arrived or `timeout` passed; how many arrived.
  std::uint64_t waitFor(std::uint64_t target, std::chrono::duration<double> timeout) {
    std::unique_lock lock(mutex_);
    target_ = target;
    reached_.wait_for(lock, timeout, [&] { return count_ >= target_; });
    target_ = UINT64_MAX;
    return count_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable reached_;
  std::uint64_t count_ = 0;
  std::uint64_t target_ = UINT64_MAX;
};

class CountingDelegate final : public BleCentralDelegate {
 public:
  explicit CountingDelegate(Counter& counter) : counter_(counter) {}
  void centralManagerDidUpdateState(BleCentral&) override {}
  void centralManagerDidDiscoverPeripheral(BleCentral&, const Advertisement&) override { counter_.add(); }

 private:
  Counter& counter_;
};

// The bus, the mock and the platform, made once for the whole run.
struct Environment {
  Environment() {
    bus.startMock();
    platform.platform.makeCentral = linuxCentralFactory({});
    platform.install();
  }
  BluezMockBus bus;
  TestPlatform platform;
};

Environment& environment() {
  static Environment env;  // its destructor ends the mock and the bus
  return env;
}

// One flood at `rate` per second into whatever listens, with the counters set on `state`.
void floodAndMeasure(benchmark::State& state, Counter& counter) {
  Environment& env = environment();
  const double rate = static_cast<double>(state.range(0));
  const auto offered = static_cast<std::uint32_t>(rate * kSecondsPerRun);
  for (auto _ : state) {
    counter.reset();
    const ProcessUsage before = processUsage();
    const auto start = std::chrono::steady_clock::now();
    env.bus.flood("hci0", offered, kDevices, rate);
    const std::uint64_t delivered = counter.waitFor(offered, std::chrono::duration<double>(kSecondsPerRun + 10));
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const ProcessUsage after = processUsage();
    const double cpu = after.cpuSeconds - before.cpuSeconds;
    const auto mock = env.bus.floodStatus();
    state.SetIterationTime(wall);
    state.counters["offered_per_s"] = mock.seconds > 0 ? mock.emitted / mock.seconds : 0;
    state.counters["delivered_per_s"] = delivered / wall;
    state.counters["lost"] = static_cast<double>(mock.emitted) - static_cast<double>(delivered);
    state.counters["cpu_us_per_ad"] = delivered ? cpu / delivered * 1e6 : 0;
    state.counters["cpu_share"] = cpu / wall;
    state.counters["switches_per_ad"] = delivered ? (after.switches - before.switches) / delivered : 0;
  }
}

// The baseline: the same signals into a bare sd-bus connection of this process that
// only counts them, decoding nothing.
void BM_DbusSignalsOnly(benchmark::State& state) {
  Environment& env = environment();
  Counter counter;
  auto bus = sdbus::createSystemBusConnection();
  auto match = bus->addMatch(
      "type='signal',sender='org.bluez',interface='org.freedesktop.DBus.Properties',member='PropertiesChanged',"
      "path_namespace='/org/bluez/hci0',arg0='org.bluez.Device1'",
      [&](sdbus::Message&) { counter.add(); });
  auto added = bus->addMatch("type='signal',sender='org.bluez',member='InterfacesAdded'",
                             [&](sdbus::Message&) { counter.add(); });
  auto adapter = sdbus::createProxy(*bus, "org.bluez", "/org/bluez/hci0");
  auto filter = adapter->createMethodCall("org.bluez.Adapter1", "SetDiscoveryFilter");
  filter << std::map<std::string, sdbus::Variant>{{"DuplicateData", sdbus::Variant(true)}};
  (void)filter.send(5'000'000);
  (void)adapter->createMethodCall("org.bluez.Adapter1", "StartDiscovery").send(5'000'000);
  bus->enterEventLoopAsync();
  floodAndMeasure(state, counter);
  bus->leaveEventLoop();
  (void)adapter->createMethodCall("org.bluez.Adapter1", "StopDiscovery").send(5'000'000);
  env.bus.waitDiscovery("hci0", false);
}

void BM_BluezCentral(benchmark::State& state) {
  Environment& env = environment();
  Counter counter;
  CountingDelegate delegate(counter);
  detail::bluez::BluezCentral central(delegate, DispatchQueue::create("bench"),
                                      detail::bluez::BluezSession::shared(BluetoothSource::DBus));
  central.scanForPeripheralsWithServices(std::nullopt, true);
  if (!env.bus.waitDiscovery("hci0", true, 1)) state.SkipWithError("discovery did not start");
  floodAndMeasure(state, counter);
  central.stopScan();
  env.bus.waitDiscovery("hci0", false);
}

void BM_BluezThroughEngine(benchmark::State& state) {
  Environment& env = environment();
  static Counter counter;
  static OVTContextManagerDelegate delegate{[](OVTContextManager&, const BeaconRecord&) { counter.add(); }, {}, {}, {}};
  OVTContextManager::setBeaconType(1);
  OVTContextManager::setDelegate(&delegate);
  OVTContextManager::startLeScan();
  if (!env.bus.waitDiscovery("hci0", true, 1)) state.SkipWithError("discovery did not start");
  floodAndMeasure(state, counter);
  OVTContextManager::stopLeScan();
  env.bus.waitDiscovery("hci0", false);
}

// Reading one flood advertisement's PropertiesChanged (RSSI and ManufacturerData) as
// the session does, without the bus: the decoding part of the central's cost.
void BM_DecodeAdvertisement(benchmark::State& state) {
  SignalWriter writer;
  const std::uint8_t data[20] = {7};
  sd_bus_message* m = writer.propertiesChanged(
      "/org/bluez/hci0/dev_F0_00_00_00_00_07", "org.bluez.Device1", [&](sd_bus_message* body) {
        (void)sd_bus_message_open_container(body, 'a', "{sv}");
        (void)sd_bus_message_append(body, "{sv}", "RSSI", "n", std::int16_t{-40});
        (void)sd_bus_message_open_container(body, 'e', "sv");
        (void)sd_bus_message_append(body, "s", "ManufacturerData");
        (void)sd_bus_message_open_container(body, 'v', "a{qv}");
        (void)sd_bus_message_open_container(body, 'a', "{qv}");
        (void)sd_bus_message_open_container(body, 'e', "qv");
        (void)sd_bus_message_append(body, "q", std::uint16_t{0xFFFF});
        (void)sd_bus_message_open_container(body, 'v', "ay");
        (void)sd_bus_message_append_array(body, 'y', data, sizeof data);
        for (int i = 0; i < 6; ++i) (void)sd_bus_message_close_container(body);
      });
  for (auto _ : state) {
    (void)sd_bus_message_rewind(m, 1);
    detail::bluez::DeviceProperties properties;
    benchmark::DoNotOptimize(detail::bluez::readString(m));
    detail::bluez::readDeviceProperties(m, properties);
    benchmark::DoNotOptimize(properties);
  }
  sd_bus_message_unref(m);
}

void rates(benchmark::internal::Benchmark* b) {
  for (int rate : {1000, 5000, 10000, 20000}) b->Arg(rate);
  b->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
}

BENCHMARK(BM_DbusSignalsOnly)->Apply(rates);
BENCHMARK(BM_BluezCentral)->Apply(rates);
BENCHMARK(BM_BluezThroughEngine)->Apply(rates);
BENCHMARK(BM_DecodeAdvertisement);

}  // namespace
}  // namespace ovt::testing

int main(int argc, char** argv) {
  if (auto missing = ovt::testing::missingDbusTools()) {
    std::fprintf(stderr, "skipped: %s\n", missing->c_str());
    return 0;
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
