// The fleet through a real mosquitto on loopback, each figure beside the same run with
// the broker left out:
//   fleet_bench throughput [ADVERTS-PER-GATEWAY]  10 gateways -> broker -> one fleet engine,
//                                                 beside the same advertisements handed
//                                                 to the engine by a simulated central
//                                                 (direct); "virtual" instead: the fleet
//                                                 engine in virtual time, from the first
//                                                 advertisement to the end of the play
//   fleet_bench small [ADVERTS-PER-GATEWAY]       10 publishers of one advertisement per
//                                                 message (a capture line, as a gateway's
//                                                 batch of one) -> broker -> one fleet
//                                                 engine: what the central pays per message
//   fleet_bench latency [COUNT] [PER-SECOND]      advertisement -> gateway engine -> outbox
//                                                 -> broker -> a subscriber of the retained
//                                                 state, beside advertisement -> state
//                                                 committed in the outbox
// Each mode runs in a process of its own (the engine is one per process).
#include <mosquitto.h>
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "mosquitto_broker.h"
#include "orvelant/OVTContextManager.h"
#include "orvelant/fleet/FleetGateway.h"
#include "orvelant/fleet/FleetBluetooth.h"
#include "orvelant/fleet/Topics.h"
#include "orvelant/platform/Platform.h"
#include "orvelant/capture/ReplayCentral.h"
#include "orvelant/platform/SimulatedCentral.h"
#include "orvelant/platform/SimulatedLocationManager.h"

namespace {

using namespace ovt;
using Steady = std::chrono::steady_clock;
// Gateway g advertises sensors g * 100 to g * 100 + 99, so the ten together cover 0 to 999 and no
// sensor is heard by two gateways. Sensor 9999, used to probe the path before a measurement, lies
// outside that range.
constexpr int kGateways = 10;
constexpr int kSensorsPerGateway = 100;

// The directories a run made, removed when it exits.
struct MadeDirectories {
  std::vector<std::filesystem::path> paths;
  // remove_all gets an error_code so that a directory that can't be removed doesn't throw out of a
  // destructor during exit.
  ~MadeDirectories() {
    std::error_code ignored;
    for (const auto& path : paths) std::filesystem::remove_all(path, ignored);
  }
};

std::filesystem::path tempDir(const char* name) {
  // A function-local static is destroyed after main returns, so the directories outlast the
  // engines and gateways, which are locals of the mode functions.
  static MadeDirectories made;
  // mkdtemp overwrites the six X's in place, so the path has to be a writable string and not a
  // temporary.
  std::string dir = (std::filesystem::temp_directory_path() / (std::string(name) + "-XXXXXX")).string();
  if (!mkdtemp(dir.data())) std::abort();
  made.paths.emplace_back(dir);
  return dir;
}

// A sensor advertisement whose temperature bytes carry `reading`.
Advertisement advertisement(int sensor, int reading) {
  std::vector<std::uint8_t> mfg = {0x7C, 0x08, 0x33, 0x12, 0xC5, 0x60, 0x00, 0xA7, 0xBB, 0x18, 0x19,
                                   0xF4, 0x57, 0xFF, 0xF3, 0xFF, 0xFE, 0x03, 0xDC, 0x4A, 0x21, 0xD8};
  // The reading goes in low byte first and keeps 15 bits: 300 becomes 0x2C, 0x01. Readings stay
  // distinct only up to 32767; 32768 would come out as 0 again.
  mfg[0] = static_cast<std::uint8_t>(reading & 0xFF);
  mfg[1] = static_cast<std::uint8_t>((reading >> 8) & 0x7F);
  // The sensor number goes in high byte first, and again as four hex digits in the service UUID:
  // 999 gives 0x03, 0xE7 and "03E7".
  mfg[11] = static_cast<std::uint8_t>(sensor >> 8);
  mfg[12] = static_cast<std::uint8_t>(sensor & 0xFF);
  char key[8];
  std::snprintf(key, sizeof key, "%04X", sensor);
  return {.manufacturerData = std::move(mfg), .serviceUuids = {key}, .rssi = -60, .address = ""};
}

// Sets up the process-wide platform and context manager for one run and counts the reports that
// come back. The delegate's callback captures `this` and the context manager holds a pointer to
// the member, so the object has to stay where it was built.
struct Engine {
  std::atomic<long> reports{0};
  OVTContextManagerDelegate delegate;
  SimulatedLocation location;

  // The platform is installed before the first call to the context manager, and the delegate is
  // set before the scan starts, so that the first report is already counted.
  Engine(CentralFactory central, std::function<void(const BeaconRecord&)> onRecord = {},
         std::shared_ptr<Clock> clock = nullptr) {
    Platform platform;
    platform.clock = std::move(clock);
    platform.log = std::make_shared<NullLogSink>();
    platform.documentsDirectory = tempDir("ovt-fleet-bench");
    platform.makeCentral = std::move(central);
    platform.makeLocationManager = location.factory();
    Platform::install(platform);
    delegate.contextManagerForBeacon = [this, onRecord](OVTContextManager&, const BeaconRecord& record) {
      // The record callback runs before the count goes up, so once waitFor sees a report, that
      // report's callback has finished. The count is atomic because waitFor reads it from another
      // thread.
      if (onRecord) onRecord(record);
      reports++;
    };
    OVTContextManager::setDelegate(&delegate);
    OVTContextManager::setBeaconType(1);
    OVTContextManager::setBeaconExitTime(1000);
    OVTContextManager::startLeScan();
  }
  // The delegate is a member, so the context manager has to let go of it before the members are
  // destroyed.
  ~Engine() { OVTContextManager::setDelegate(nullptr); }

  // Waits until `count` reports came, or none came for three seconds; when they stopped.
  Steady::time_point waitFor(long count) {
    // No count equals -1, so the first pass always registers as a change and starts the three
    // seconds.
    long last = -1;
    auto lastChange = Steady::now();
    for (;;) {
      const long now = reports.load();
      if (now >= count) return Steady::now();
      if (now != last) {
        last = now;
        lastChange = Steady::now();
      } else if (Steady::now() - lastChange > std::chrono::seconds(3)) {
        // Returning the moment of the last report, not the present, keeps the three silent seconds
        // out of the rate when some advertisements never arrive.
        return lastChange;
      }
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  }
};

double seconds(Steady::duration d) { return std::chrono::duration<double>(d).count(); }

// The reading a temperature text carries; -1 for none.
int readingOf(const std::string& temperature) {
  // strtod leaves `end` at the start of the text when it finds no number, which also covers an
  // empty text. The product is rounded, not cut: "0.29" times 100 is slightly under 29 in a double
  // and would otherwise read as 28.
  char* end = nullptr;
  const double value = std::strtod(temperature.c_str(), &end);
  return end == temperature.c_str() ? -1 : static_cast<int>(std::lround(value * 100));
}

enum class Path { Direct, Fleet, VirtualFleet };

// Builds all advertisements first, then times only handing them over and waiting for the reports.
// The rate divides what was delivered, not what was expected, by that time.
int throughput(long perGateway, Path path) {
  const bool broker = path != Path::Direct;
  const long expected = perGateway * kGateways;
  std::vector<std::vector<Advertisement>> adverts(kGateways);
  for (int g = 0; g < kGateways; ++g) {
    // Each gateway goes round its hundred sensors and raises the reading by one per round: for g =
    // 3, n = 250 is sensor 350 with reading 2.
    for (long n = 0; n < perGateway; ++n) adverts[g].push_back(advertisement(g * kSensorsPerGateway + n % kSensorsPerGateway, static_cast<int>(n / kSensorsPerGateway)));
  }
  if (!broker) {
    SimulatedBluetooth bluetooth{CentralState::PoweredOn};
    Engine engine(bluetooth.factory());
    // Start-up work is let through before the clock starts, so it doesn't count against the first
    // advertisements.
    bluetooth.central()->waitUntilIdle();
    const auto start = Steady::now();
    for (int g = 0; g < kGateways; ++g) {
      for (auto& a : adverts[g]) bluetooth.central()->inject(a);
    }
    const auto end = engine.waitFor(expected);
    std::printf("direct  (no broker): %ld of %ld advertisements, %.0f/s\n", engine.reports.load(), expected,
                engine.reports.load() / seconds(end - start));
    return 0;
  }
  // Declared first so that it is destroyed last: the broker is still there while the engine, the
  // gateways and the central shut down.
  testing::MosquittoBroker server;
  FleetCentralOptions options;
  options.broker = fleet::BrokerOptions::parse(server.url("bench"));
  options.virtualTime = path == Path::VirtualFleet;
  options.expectedGateways = kGateways;
  FleetBluetooth fleetBluetooth(options);
  // Virtual time: the engine's clock is moved by the play of the fleet's capture, the
  // gateways stamp with the system's.
  const auto clockStart = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
  // The capture, this clock and the play are all given the same whole second as their origin.
  const auto manualClock = std::make_shared<ManualClock>(clockStart);
  std::unique_ptr<CaptureReplay> replay;
  // Stays null outside virtual time, and the lines below use that to tell the two kinds of run
  // apart.
  if (options.virtualTime) replay = std::make_unique<CaptureReplay>(fleetBluetooth.capture(clockStart));
  Engine engine(replay ? replay->centralFactory(ScanResponses::AsHeard) : fleetBluetooth.factory(), {},
                replay ? manualClock : nullptr);
  std::thread player;
  // The play ends only after the gateways below have finished, so it needs a thread of its own;
  // run here, it would keep them from being created. It uses locals by reference and is joined
  // before they go.
  if (replay) player = std::thread([&] { replay->playVirtual(*manualClock, clockStart); });
  std::vector<std::unique_ptr<fleet::FleetGateway>> gateways;
  for (int g = 0; g < kGateways; ++g) {
    fleet::GatewayOptions o;
    o.broker = options.broker;
    o.gatewayId = "gw" + std::to_string(g);
    o.dataDirectory = tempDir("ovt-fleet-bench-gw");
    o.discoveryPrefix.clear();
    o.clock = std::make_shared<SystemClock>();
    gateways.push_back(std::make_unique<fleet::FleetGateway>(o));
    gateways.back()->waitUntilConnected(std::chrono::seconds(10));
  }
  // The fleet central is subscribed once a first advertisement comes through.
  gateways[0]->advertisementHeard(advertisement(9999, 0), std::chrono::system_clock::now());
  // Without a report this gives up after three seconds. `before` then takes the probe out of the
  // delivered count.
  engine.waitFor(1);
  const long before = engine.reports.load();
  const auto start = Steady::now();
  std::vector<std::thread> threads;
  for (int g = 0; g < kGateways; ++g) {
    // `g` is captured by value because the loop goes on changing it while the threads run; the
    // rest is by reference, which holds because the threads are joined in this function.
    threads.emplace_back([&, g] {
      for (auto& a : adverts[g]) gateways[g]->advertisementHeard(a, std::chrono::system_clock::now());
    });
  }
  // After the join, the advertisements have been handed to the gateways but may still be on their
  // way to the engine, so the end is measured separately.
  for (auto& t : threads) t.join();
  Steady::time_point end;
  if (player.joinable()) {
    for (auto& gateway : gateways) gateway->sourceEnded();  // the play ends when every gateway has
    player.join();
    end = Steady::now();
  } else {
    end = engine.waitFor(before + expected);
  }
  const long delivered = engine.reports.load() - before;
  std::printf("fleet (10 gateways -> mosquitto -> fleet engine%s): %ld of %ld advertisements, %.0f/s\n",
              replay ? " in virtual time" : "", delivered, expected, delivered / seconds(end - start));
  return 0;
}

// The capture line of an advertisement heard now, as a gateway's batch carries it.
std::string captureLine(const Advertisement& a) {
  // Times in a batch count in seconds from kBatchEpoch, not from the Unix epoch.
  const double t = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count() -
                   static_cast<double>(fleet::kBatchEpoch);
  std::string mfg;
  char hex[3];
  for (const auto byte : *a.manufacturerData) {
    std::snprintf(hex, sizeof hex, "%02X", byte);
    mfg += hex;
  }
  char line[256];
  // Needs manufacturer data and at least one service UUID, which advertisement() always supplies.
  // Its 22 bytes make 44 hex digits, so the line fits the buffer with room to spare.
  std::snprintf(line, sizeof line, R"({"t": %.6f, "type": "adv", "mfg": "%s", "uuids": ["%s"], "rssi": %ld})", t,
                mfg.c_str(), a.serviceUuids.front().c_str(), a.rssi);
  return line;
}

// Leaves the gateways out: plain mosquitto clients publish capture lines straight to the gateways'
// advertisement topics, so each message carries a single advertisement.
int smallMessages(long perGateway) {
  const long expected = perGateway * kGateways;
  testing::MosquittoBroker server;
  FleetCentralOptions options;
  options.broker = fleet::BrokerOptions::parse(server.url("bench"));
  FleetBluetooth fleetBluetooth(options);
  Engine engine(fleetBluetooth.factory());
  mosquitto_lib_init();
  std::vector<mosquitto*> publishers;
  for (int g = 0; g < kGateways; ++g) {
    // With a null id the library makes up a client id, which requires a clean session. The ids
    // must differ, because a broker drops the older of two clients with the same one.
    publishers.push_back(mosquitto_new(nullptr, true, nullptr));
    mosquitto_connect(publishers.back(), "127.0.0.1", server.port(), 10);
    mosquitto_loop_start(publishers.back());
  }
  auto publish = [&](int g, const Advertisement& a) {
    const std::string topic = "ovt/bench/gateway/gw" + std::to_string(g) + "/adv";
    const std::string line = captureLine(a);
    // QoS 0 and not retained: nothing is acknowledged or sent again, so a lost message shows up as
    // a gap between delivered and expected.
    mosquitto_publish(publishers[g], nullptr, topic.c_str(), static_cast<int>(line.size()), line.data(), 0, false);
  };
  // The fleet central is subscribed once a first advertisement comes through.
  for (int i = 0; i < 100 && engine.reports.load() == 0; ++i) {
    // A message that is not retained is gone if nobody has subscribed yet, so the probe is
    // repeated every 50 ms, for about 5 seconds at most.
    publish(0, advertisement(9999, i));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  const long before = engine.reports.load();
  const auto start = Steady::now();
  std::vector<std::thread> threads;
  for (int g = 0; g < kGateways; ++g) {
    threads.emplace_back([&, g] {
      for (long n = 0; n < perGateway; ++n) {
        // Unlike in throughput(), the advertisement and its line are built inside the timed loop,
        // since the line carries the time of sending.
        publish(g, advertisement(g * kSensorsPerGateway + n % kSensorsPerGateway, static_cast<int>(n / kSensorsPerGateway)));
      }
    });
  }
  for (auto& t : threads) t.join();
  const auto end = engine.waitFor(before + expected);
  const long delivered = engine.reports.load() - before;
  for (auto* p : publishers) {
    // Disconnecting comes first because loop_stop without force waits for the network thread,
    // which ends once the client has disconnected.
    mosquitto_disconnect(p);
    mosquitto_loop_stop(p, false);
    mosquitto_destroy(p);
  }
  std::printf("fleet (10 publishers of one advertisement per message -> mosquitto -> fleet engine): %ld of %ld, %.0f/s\n",
              delivered, expected, delivered / seconds(end - start));
  return 0;
}

int latency(int count, int perSecond) {
  testing::MosquittoBroker server;
  fleet::GatewayOptions o;
  o.broker = fleet::BrokerOptions::parse(server.url("bench"));
  o.gatewayId = "gw";
  o.dataDirectory = tempDir("ovt-fleet-bench-gw");
  fleet::FleetGateway gateway(o);
  gateway.waitUntilConnected(std::chrono::seconds(10));

  // Slot i belongs to the advertisement with reading i + 1. A slot left at the default time point
  // means that it never arrived, and percentiles() skips it.
  std::vector<Steady::time_point> sent(count), committed(count), received(count);
  std::atomic<int> got{0};
  struct Subscriber {
    std::vector<Steady::time_point>* received;
    std::atomic<int>* got;
  } subscriber{&received, &got};
  mosquitto_lib_init();
  mosquitto* sub = mosquitto_new(nullptr, true, &subscriber);
  // The library takes a plain function pointer, so the lambda captures nothing and reaches the
  // results through the user pointer given to mosquitto_new.
  mosquitto_message_callback_set(sub, [](mosquitto*, void* self, const mosquitto_message* m) {
    // Taken before parsing, so that the JSON work here isn't part of the latency.
    const auto now = Steady::now();
    auto& s = *static_cast<Subscriber*>(self);
    // The payload isn't null-terminated, hence the explicit end. Exceptions are off so that bad
    // JSON comes back as discarded and doesn't throw through the C library.
    const auto state = nlohmann::json::parse(static_cast<const char*>(m->payload),
                                             static_cast<const char*>(m->payload) + m->payloadlen, nullptr, false);
    if (state.is_discarded() || !state["temperature"].is_string()) return;
    const int i = readingOf(state["temperature"].get<std::string>()) - 1;
    if (i >= 0 && i < static_cast<int>(s.received->size())) {
      (*s.received)[i] = now;
      (*s.got)++;
    }
  });
  mosquitto_connect(sub, "127.0.0.1", server.port(), 10);
  mosquitto_subscribe(sub, nullptr, "ovt/bench/sensor/+/state", 1);
  mosquitto_loop_start(sub);

  SimulatedBluetooth bluetooth{CentralState::PoweredOn};
  std::mutex mutex;
  Engine engine(gateway.tap(bluetooth.factory()), [&](const BeaconRecord& record) {
    // Handed to the gateway before the time is taken, so the committed figure includes this call.
    gateway.recordReported(*record);
    const int i = readingOf(record->temperature().value_or("")) - 1;
    std::lock_guard lock(mutex);
    if (i >= 0 && i < count) committed[i] = Steady::now();
  });
  bluetooth.central()->waitUntilIdle();
  std::this_thread::sleep_for(std::chrono::milliseconds(200));  // the subscription is in place

  // `perSecond` must be above zero. At 1000 the step is 1,000,000 ns.
  const auto step = std::chrono::nanoseconds(1'000'000'000 / perSecond);
  auto next = Steady::now();
  for (int i = 0; i < count; ++i) {
    // Sleeping until a fixed schedule, not for a fixed time, keeps one late wake-up from delaying
    // the advertisements after it.
    std::this_thread::sleep_until(next);
    {
      std::lock_guard lock(mutex);
      sent[i] = Steady::now();
    }
    bluetooth.central()->inject(advertisement(i % 100, i + 1));  // a reading of 0 reads as none
    next += step;
  }
  // Allows ten seconds after the last advertisement, so that a missing state can't hold up the run
  // for good.
  const auto until = Steady::now() + std::chrono::seconds(10);
  while (got.load() < count && Steady::now() < until) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  mosquitto_disconnect(sub);
  mosquitto_loop_stop(sub, false);
  mosquitto_destroy(sub);

  auto percentiles = [&](const std::vector<Steady::time_point>& at, const char* what) {
    std::vector<double> ms;
    for (int i = 0; i < count; ++i) {
      if (at[i] != Steady::time_point{}) ms.push_back(seconds(at[i] - sent[i]) * 1000);
    }
    std::sort(ms.begin(), ms.end());
    // Nothing is printed when no sample arrived; the index below relies on at least one.
    if (ms.empty()) return;
    // Picks from the sorted samples by position: of 5000, p50 is index 2500 and p99 index 4950.
    auto at_ = [&](double q) { return ms[std::min(ms.size() - 1, static_cast<std::size_t>(q * ms.size()))]; };
    std::printf("%s: %zu of %d, p50 %.2f ms, p99 %.2f ms, max %.2f ms\n", what, ms.size(), count, at_(0.5), at_(0.99),
                ms.back());
  };
  percentiles(committed, "advertisement -> state committed in the outbox (no broker)");
  percentiles(received, "advertisement -> retained state at a subscriber (through mosquitto)");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  // The second argument is advertisements per gateway, so the default makes 500,000 in all. The
  // latency mode reads the same argument as its total count, with a default of its own.
  const long perGateway = argc > 2 ? std::atol(argv[2]) : 50000;
  if (mode == "throughput") return throughput(perGateway, Path::Fleet);
  if (mode == "virtual") return throughput(perGateway, Path::VirtualFleet);
  if (mode == "small") return smallMessages(perGateway);
  if (mode == "direct") return throughput(perGateway, Path::Direct);
  if (mode == "latency") return latency(argc > 2 ? std::atoi(argv[2]) : 5000, argc > 3 ? std::atoi(argv[3]) : 1000);
  std::fprintf(stderr, "usage: fleet_bench throughput|small|virtual|direct [ADVERTS-PER-GATEWAY] | latency [COUNT] [PER-SECOND]\n");
  return 2;
}
