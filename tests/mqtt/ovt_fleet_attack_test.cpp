// SPDX-License-Identifier: Apache-2.0
// ovt scan of a fleet from hand-made gateway batches, against a real mosquitto: a fleet
// whose broker anyone can publish to (each case plays a real gateway "room" itself and an
// attacker beside it, and prints its figure), and each gateway's distance of a sensor.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <signal.h>

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <set>
#include <sstream>
#include <thread>

#include "mosquitto_broker.h"
#include "mqtt_publisher.h"
#include "orvelant/fleet/Topics.h"
#include "ovt_process.h"
#include "support/test_platform.h"

namespace ovt::testing {
namespace {

using namespace std::chrono_literals;

constexpr double kStartTime = 1800000000;
// The gateway time (seconds since the batch epoch) of the scan's time 0.
constexpr double kOffset = kStartTime - static_cast<double>(fleet::kBatchEpoch);
constexpr const char* kSensor = "70080012C56000000000000001FFF3FFFE03DC4A21D8";

std::string report(double t, const std::string& uuid, long rssi = -60) {
  return fmt::format(R"({{"t": {:.6f}, "type": "adv", "mfg": "{}", "uuids": ["{}"], "rssi": {}, "addr": "AA:00:00:00:00:01"}})",
                     kOffset + t, kSensor, uuid, rssi) +
         "\n";
}

std::string end(double t) { return fmt::format(R"({{"t": {:.6f}, "type": "end"}})", kOffset + t) + "\n"; }

// The jsonl lines of the scan's output that report sensor `uuid` heard (not lost).
std::vector<std::string> linesOf(const std::string& out, const std::string& uuid) {
  std::vector<std::string> lines;
  std::istringstream in(out);
  for (std::string line; std::getline(in, line);) {
    if (line.find("\"uuid\":\"" + uuid + "\"") != std::string::npos && line.find("\"status\":1,") != std::string::npos) {
      lines.push_back(line);
    }
  }
  return lines;
}

// The "t" of a jsonl line.
double timeOf(const std::string& line) { return std::stod(line.substr(line.find("\"t\":") + 4)); }

class OvtFleetAttackTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!mosquittoInstalled()) GTEST_SKIP() << "mosquitto is not installed";
    broker_ = std::make_unique<MosquittoBroker>();
    publisher_ = std::make_unique<MqttPublisher>(*broker_);
    ASSERT_TRUE(publisher_->waitUntilConnected());
  }

  // ovt scan of the fleet "f" in virtual time from kStartTime (`fast`), once it is subscribed.
  std::unique_ptr<OvtProcess> scan(std::vector<std::string> extra, bool fast = true, const std::string& name = "scan") {
    std::vector<std::string> args = {"-v", "scan", "--source", broker_->url("f"), "--format", "jsonl"};
    if (fast) args.insert(args.end(), {"--fast", "--start-time", fmt::format("{:.0f}", kStartTime)});
    args.insert(args.end(), extra.begin(), extra.end());
    auto process = std::make_unique<OvtProcess>(dir_.path(), name, dir_.path() / name, args);
    EXPECT_TRUE(process->waitForError("Fleet central subscribed")) << process->err();
    return process;
  }
  // A batch of `gateway` as FleetGateway sends it: capture lines, "until" and "seq".
  void batch(const std::string& gateway, const std::string& lines, double until, std::optional<int> seq = std::nullopt) {
    std::vector<std::pair<std::string, std::string>> properties = {{"gw", gateway},
                                                                   {"until", fmt::format("{:.6f}", kOffset + until)}};
    if (seq) properties.emplace_back("seq", std::to_string(*seq));
    ASSERT_TRUE(MqttPublisher::accepted(publisher_->publish("ovt/f/gateway/" + gateway + "/adv", lines, false, properties)));
  }
  // The gateway "room": the sensor C0DE heard at 1, 2, 3 s, its source ended at 5 s.
  void room() {
    batch("room", report(1, "C0DE") + report(2, "C0DE"), 2);
    batch("room", report(3, "C0DE") + end(5), 5);
  }

  void flood(bool allowList);

  TempDir dir_;
  std::unique_ptr<MosquittoBroker> broker_;
  std::unique_ptr<MqttPublisher> publisher_;
};

// Two gateways hear the sensor (txPower 197: -59 dBm at 1 m): "near" at -59 dBm, "far"
// at -79. Free space (exponent 2) puts them at 1 m and 10 m; the record's distance is its
// best gateway's, and every gateway's is beside it.
TEST_F(OvtFleetAttackTest, EachGatewaysDistanceGoesBesideTheBestGatewaysAsTheRecords) {
  auto scanning = scan({"--distance"});
  for (const auto& [gateway, rssi] : {std::pair{"near", -59L}, std::pair{"far", -79L}}) {
    batch(gateway, report(1, "C0DE", rssi) + report(2, "C0DE", rssi) + report(3, "C0DE", rssi), 3);
  }
  for (const char* gateway : {"near", "far"}) batch(gateway, end(5), 5);
  ASSERT_EQ(scanning->wait(30s), 0) << scanning->err();
  const auto lines = linesOf(scanning->out(), "C0DE");
  ASSERT_EQ(lines.size(), 3u) << scanning->out();  // one radio's: the copies dropped
  const auto line = nlohmann::json::parse(lines.back());
  EXPECT_EQ(line["gateway"], "near");
  EXPECT_EQ(line["record"]["rssi"], -59);
  EXPECT_EQ(line["distance"], nlohmann::json::parse(R"({"metres": 1.0, "proximity": "near"})"));
  EXPECT_EQ(line["gateway_distances"], nlohmann::json::parse(R"({"far": {"metres": 10.0, "proximity": "far"},
                                                                 "near": {"metres": 1.0, "proximity": "near"}})"));
}

// Before: a retained "online" of a gateway that never sends stalled every later fast scan for ever.
TEST_F(OvtFleetAttackTest, ARetainedGhostOnlineHoldsAFastScanOnlyUntilTheGatewayTimeout) {
  ASSERT_TRUE(MqttPublisher::accepted(publisher_->publish("ovt/f/gateway/ghost/status", "online", true)));
  auto scanning = scan({});
  const auto started = std::chrono::steady_clock::now();
  room();
  const int status = scanning->wait(40s);
  const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  std::printf("figure: ghost online: the scan ended after %.1f s of wall time (exit %d)\n", took, status);
  EXPECT_EQ(status, 0) << scanning->err();
  EXPECT_NE(scanning->err().find("gateway ghost has not vouched for time in 10 s"), std::string::npos) << scanning->err();
  EXPECT_NE(scanning->err().find("ovt scan: warning: 1 gateways were set aside"), std::string::npos) << scanning->err();
  EXPECT_EQ(linesOf(scanning->out(), "C0DE").size(), 3u) << scanning->out();
}

// Before: an end from any gateway id ended a fleet of one before its gateway came. The
// allow-list is the defence: the figure without it comes first.
TEST_F(OvtFleetAttackTest, AnEndFromAGatewayNotAllowedIsIgnored) {
  for (const bool allowList : {false, true}) {
    auto scanning = scan(allowList ? std::vector<std::string>{"--gateway", "room"} : std::vector<std::string>{}, true,
                         allowList ? "listed" : "open");
    batch("ghost", end(0.5), 0.5);
    std::this_thread::sleep_for(500ms);  // for the scan to take the end before the gateway comes
    room();
    EXPECT_EQ(scanning->wait(30s), 0) << scanning->err();
    const auto lines = linesOf(scanning->out(), "C0DE");
    std::printf("figure: forged end%s: %zu of 3 reports came out\n", allowList ? "" : " (without --gateway)",
                lines.size());
    if (!allowList) continue;
    EXPECT_EQ(lines.size(), 3u) << scanning->out();
    EXPECT_NE(scanning->err().find("gateway ghost is not allowed"), std::string::npos) << scanning->err();
  }
}

// Before: an empty batch with until = 3600 s moved the scan's clock there.
TEST_F(OvtFleetAttackTest, AVouchFarAheadMovesTheClockAtMostMaxLead) {
  auto scanning = scan({});
  batch("room", report(1, "C0DE") + report(2, "C0DE"), 2.5);
  // Time for the scan to play to 2.5 s, so that the third report comes after the forged
  // vouch passed it (it is held in order otherwise: the case then holds, before too).
  std::this_thread::sleep_for(500ms);
  batch("room", "", 3600);  // forged on the gateway's own topic
  batch("room", report(3, "C0DE") + end(5), 5);
  EXPECT_EQ(scanning->wait(30s), 0) << scanning->err();
  const auto lines = linesOf(scanning->out(), "C0DE");
  ASSERT_FALSE(lines.empty()) << scanning->out();
  std::printf("figure: clock jump: the sensor's third report came out at %.1f s\n", timeOf(lines.back()));
  EXPECT_LE(timeOf(lines.back()), 2 + 60);  // at most the lead past the latest report
}

// Before: a gateway of any id made sensors, and took a real sensor's presence with a
// strong report. The figure without the allow-list comes first.
TEST_F(OvtFleetAttackTest, PhantomSensorsAndHijacksOfGatewaysNotAllowedAreIgnored) {
  for (const bool allowList : {false, true}) {
    auto scanning = scan(allowList ? std::vector<std::string>{"--gateway", "room"} : std::vector<std::string>{}, true,
                         allowList ? "listed" : "open");
    batch("room", "", 0.2);  // there first, so that the ghost's end cannot end the fleet
    batch("ghost", report(0.5, "BAD1") + report(1, "C0DE", -1) + report(1.5, "C0DE", -1) + end(1.5), 1.5);
    room();
    EXPECT_EQ(scanning->wait(30s), 0) << scanning->err();
    const std::string out = scanning->out();
    const auto real = linesOf(out, "C0DE");
    const auto hijacked = std::count_if(real.begin(), real.end(), [](const std::string& line) {
      return line.find("\"gateway\":\"room\"") == std::string::npos;
    });
    std::printf("figure: phantoms%s: %zu phantom lines, %td of %zu real lines elsewhere than room\n",
                allowList ? "" : " (without --gateway)", linesOf(out, "BAD1").size(), hijacked, real.size());
    if (!allowList) continue;
    EXPECT_TRUE(linesOf(out, "BAD1").empty()) << out;
    EXPECT_EQ(real.size(), 3u) << out;
    for (const auto& line : real) {
      EXPECT_NE(line.find("\"gateway\":\"room\""), std::string::npos) << line;
      EXPECT_EQ(line.find("\"rssi\":-1,"), std::string::npos) << line;
    }
  }
}

// Before: each phantom key cost about 2 KB never given back: 100k keys, 233 MB.
TEST_F(OvtFleetAttackTest, AHundredThousandPhantomKeysAreBoundedPerGateway) {
  auto scanning = scan({"--exit-time", "1"});
  batch("room", report(1, "C0DE") + report(2, "C0DE"), 2);
  constexpr int kBatches = 100;
  constexpr int kPerBatch = 1000;
  for (int b = 0; b < kBatches; ++b) {
    std::string lines;
    for (int i = 0; i < kPerBatch; ++i) {
      lines += report(0.001 * b, fmt::format("F{:07X}-0000-1000-8000-00805F9B34FB", b * kPerBatch + i));
    }
    batch("ghost", lines, 0.001 * b);
  }
  batch("ghost", end(0.2), 0.2);
  // The figure: the scan's peak once it has taken the flood (no growth for a second).
  long peak = scanning->peakResidentKib();
  for (int still = 0, i = 0; still < 10 && i < 300; ++i) {
    std::this_thread::sleep_for(100ms);
    const long now = scanning->peakResidentKib();
    still = now == peak ? still + 1 : 0;
    peak = now;
  }
  batch("room", report(3, "C0DE") + end(5), 5);
  EXPECT_EQ(scanning->wait(120s), 0) << scanning->err();
  std::set<std::string> phantoms;
  std::istringstream in(scanning->out());
  for (std::string line; std::getline(in, line);) {
    const auto at = line.find("\"uuid\":\"F");
    if (at != std::string::npos) phantoms.insert(line.substr(at + 8, 8));
  }
  std::printf("figure: 100k keys: %zu phantom sensors let in, peak resident %ld KiB\n", phantoms.size(), peak);
  EXPECT_LE(phantoms.size(), 10'000u);
  EXPECT_NE(scanning->err().find("reports were dropped"), std::string::npos) << scanning->err();
  EXPECT_EQ(linesOf(scanning->out(), "C0DE").size(), 3u);
}

// Before: 20k forged gateway ids cut a real sensor's reports from about 40 to 5 in 4 s.
TEST_F(OvtFleetAttackTest, AFloodOfForgedGatewayIdsDoesNotStarveAnAllowedGateway) {
  for (const bool allowList : {false, true}) flood(allowList);
}

// 20k messages of forged gateways, 40 of "room" among them; the figure without the
// allow-list, its defence asserted with it.
void OvtFleetAttackTest::flood(bool allowList) {
  auto scanning = scan(allowList ? std::vector<std::string>{"--gateway", "room"} : std::vector<std::string>{}, false,
                       allowList ? "listed" : "open");
  constexpr int kForged = 20'000;
  constexpr int kReal = 40;
  const double now = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count() -
                     static_cast<double>(fleet::kBatchEpoch) - kOffset;
  // What comes before the engine scans is not heard: report until it is.
  for (int i = 0; i < 50 && linesOf(scanning->out(), "C0DE").empty(); ++i) {
    batch("room", report(now - 1, "C0DE"), now - 1);
    std::this_thread::sleep_for(200ms);
  }
  const auto warm = linesOf(scanning->out(), "C0DE").size();
  ASSERT_GT(warm, 0u) << scanning->err();
  const auto started = std::chrono::steady_clock::now();
  for (int i = 0; i < kForged; ++i) {
    batch(fmt::format("forged{}", i), report(now, fmt::format("E{:06d}", i)), now);
    if (i % (kForged / kReal) == 0) batch("room", report(now + 0.001 * i, "C0DE"), now + 0.001 * i);
  }
  const auto until = std::chrono::steady_clock::now() + 30s;
  while (linesOf(scanning->out(), "C0DE").size() < warm + kReal && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(20ms);
  }
  const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  scanning->signal(SIGINT);
  EXPECT_EQ(scanning->wait(), 0) << scanning->err();
  const auto real = linesOf(scanning->out(), "C0DE").size() - warm;
  std::printf("figure: flood%s: %zu of %d real reports in %.1f s\n", allowList ? "" : " (without --gateway)", real,
              kReal, took);
  if (!allowList) return;
  EXPECT_EQ(real, static_cast<std::size_t>(kReal));
  EXPECT_NE(scanning->err().find("messages of gateways not listened to (see --gateway) were ignored"), std::string::npos)
      << scanning->err();
}

// Before: a batch the broker dropped left no trace.
TEST_F(OvtFleetAttackTest, BatchesThatNeverArrivedAreCountedFromTheirNumbers) {
  auto scanning = scan({});
  batch("room", report(1, "C0DE"), 1, 1);
  batch("room", report(2, "C0DE"), 2, 2);
  batch("room", report(3, "C0DE") + end(5), 5, 5);  // 3 and 4 never came
  EXPECT_EQ(scanning->wait(30s), 0) << scanning->err();
  EXPECT_NE(scanning->err().find("ovt scan: warning: 2 batches of the gateways never arrived"), std::string::npos)
      << scanning->err();
}

// Before: gateways years before the scan's time 0 gave every event at t = 0, and exit 0.
TEST_F(OvtFleetAttackTest, GatewayTimesLongBeforeTheScansTimeZeroAreAnError) {
  std::vector<std::string> args = {"-v", "scan", "--source", broker_->url("f"), "--format", "jsonl", "--fast"};
  OvtProcess scanning(dir_.path(), "scan", dir_.path() / "home", args);
  ASSERT_TRUE(scanning.waitForError("Fleet central subscribed")) << scanning.err();
  // Gateway times of 2020, as gateways replaying with --start-time of then give.
  batch("room", report(1000 - kOffset, "C0DE") + end(1005 - kOffset), 1005 - kOffset);
  EXPECT_EQ(scanning.wait(30s), 1) << scanning.err();
  EXPECT_NE(scanning.err().find("give the scan the gateways' --start-time\n"), std::string::npos) << scanning.err();
}

}  // namespace
}  // namespace ovt::testing
