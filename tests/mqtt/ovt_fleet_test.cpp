// ovt gateway and ovt scan --source mqtt:// as a user runs them, against a real mosquitto.
#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>

#include <nlohmann/json.hpp>

#include <fmt/format.h>

#include <fstream>
#include <map>
#include <random>
#include <sstream>
#include <thread>

#include "mosquitto_broker.h"
#include "mqtt_probe.h"
#include "orvelant/fleet/FleetGateway.h"
#include "ovt_process.h"
#include "support/test_platform.h"

namespace ovt::testing {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// Replays of one capture by several processes agree on its time 0.
constexpr const char* kStartTime = "1800000000";

// The sequence numbers in a gateway's outbox file, in order.
std::vector<std::int64_t> outboxSeqs(const std::filesystem::path& file) {
  std::vector<std::int64_t> seqs;
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_prepare_v2(db, "SELECT seq FROM outbox ORDER BY seq", -1, &statement, nullptr) == SQLITE_OK) {
      while (sqlite3_step(statement) == SQLITE_ROW) seqs.push_back(sqlite3_column_int64(statement, 0));
    }
    sqlite3_finalize(statement);
  }
  sqlite3_close(db);
  return seqs;
}

class OvtFleetTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!mosquittoInstalled()) GTEST_SKIP() << "mosquitto is not installed";
  }
  TempDir dir_;
};

// A gateway killed with SIGKILL leaves its last will, and what waited in its outbox is
// published when it starts again, in order, nothing lost.
TEST_F(OvtFleetTest, GatewaySigkillLosesNothingThatWasInTheOutbox) {
  MosquittoBroker broker;
  const auto home = dir_.path() / "gw-home";
  const std::vector<std::string> simulate = {"gateway",        "--mqtt",     broker.url("f"), "--gateway-id", "gw1",
                                             "--source",       "simulate:4", "--speed",       "50",
                                             "--seed",         "7"};
  {
    MqttProbe probe(broker, {"ovt/f/gateway/gw1/status"});
    ASSERT_TRUE(probe.waitUntilSubscribed());
    OvtProcess gateway(dir_.path(), "first", home, simulate);
    ASSERT_TRUE(probe.waitFor([](auto& m) { return !m.empty() && m.back().payload == "online"; })) << gateway.err();
    gateway.signal(SIGKILL);
    EXPECT_EQ(gateway.wait(), -1);
    ASSERT_TRUE(probe.waitFor([](auto& m) { return m.back().payload == "offline"; })) << "no last will";
  }

  broker.stop();
  std::vector<std::int64_t> waiting;
  {
    OvtProcess gateway(dir_.path(), "second", home, simulate);
    const auto until = std::chrono::steady_clock::now() + 20s;
    while (waiting.size() < 100 && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(20ms);
      waiting = outboxSeqs(home / "FleetOutbox.sqlite");
    }
    gateway.signal(SIGKILL);
    gateway.wait();
  }
  waiting = outboxSeqs(home / "FleetOutbox.sqlite");
  ASSERT_GE(waiting.size(), 100u);

  broker.start();
  MqttProbe probe(broker, {"#"});
  ASSERT_TRUE(probe.waitUntilSubscribed());
  std::ofstream(dir_.path() / "quiet.jsonl") << R"({"t": 0.0, "type": "power", "state": "on"})" << '\n';
  OvtProcess again(dir_.path(), "third", home,
                   {"gateway", "--mqtt", broker.url("f"), "--gateway-id", "gw1", "--source",
                    "replay:" + (dir_.path() / "quiet.jsonl").string(), "--duration", "0.1", "--drain", "20"});
  EXPECT_EQ(again.wait(), 0) << again.err();
  EXPECT_TRUE(outboxSeqs(home / "FleetOutbox.sqlite").empty());
  std::vector<std::int64_t> received;
  for (const auto& m : probe.messages()) {
    if (m.seq && (received.empty() || *m.seq > received.back())) received.push_back(*m.seq);
  }
  EXPECT_EQ(received, waiting);
}

// One capture of 30 sensors in ten rooms: each room's gateway replays what its radio
// heard (the sensors of the room loud, most also faint in a neighbouring room, some in
// two), all into one fleet engine in virtual time. Its events are those of one radio that
// heard everything, line for line: the same advertisements in the same order, the same
// RSSI, the same sensors lost at the same times mid-run, and each sensor's best gateway
// is its room's. The fleet ends by itself when every gateway's replay has ended.
TEST_F(OvtFleetTest, TenGatewaysIntoOneFleetEngineEqualOneRadio) {
#ifdef OVT_SANITIZED
  GTEST_SKIP() << "twelve instrumented processes: the plain build runs this";
#endif
  constexpr int kSensors = 30;
  constexpr int kRooms = 10;
  constexpr int kAdverts = 15;
  constexpr const char* kDuration = "20";  // past the last advertisement's exit time
  std::mt19937 random(12);
  struct Line {
    double t;
    std::string text;
  };
  std::vector<Line> everything;
  std::vector<std::vector<Line>> rooms(kRooms);
  auto line = [](double t, const std::string& mfg, const std::string& key, int rssi) {
    return fmt::format(R"({{"t":{:.6f},"type":"adv","mfg":"{}","uuids":["{}"],"rssi":{},"addr":"AA:00:00:00:00:{:02X}"}})",
                       t, mfg, key, rssi, std::stoi(key.substr(1)));
  };
  for (int s = 0; s < kSensors; ++s) {
    const std::string key = fmt::format("B{:03}", s);
    const int room = s % kRooms;
    for (int n = 0; n < kAdverts; ++n) {
      // Some sensors go unheard for longer than the exit time, some stop early.
      if ((s % 4 == 1 && n >= 4 && n < 11) || (s % 7 == 3 && n > 8)) continue;
      // Sensors 30 ms apart, each within 20 ms: no two sensors share a time.
      const double t = n + 0.03 * s + std::uniform_real_distribution<double>(0, 0.02)(random);
      // Every third sensor sends the same bytes each time: only the times tell its
      // advertisements from one another's copies.
      const int reading = s % 3 == 0 ? 0 : n;
      const int emergency = s == 6 && n >= 6 && n < 9 ? 1 : 0;
      const std::string mfg = fmt::format("{:02X}08{:02X}12C560{:02X}0000000000{:02X}FFF3FFFE03DC4A21D8",
                                          0x70 + reading, reading, emergency, s);
      const int loud = -55 - static_cast<int>(random() % 5);
      everything.push_back({t, line(t, mfg, key, loud)});
      rooms[room].push_back({t, line(t, mfg, key, loud)});
      if (s % 3 == 2) continue;  // heard in its room only
      rooms[(room + 1) % kRooms].push_back({t, line(t, mfg, key, -75 - static_cast<int>(random() % 5))});
      if (s % 2 == 0) rooms[(room + 9) % kRooms].push_back({t, line(t, mfg, key, -85)});
    }
  }
  auto write = [&](const std::string& name, std::vector<Line> lines) {
    std::sort(lines.begin(), lines.end(), [](auto& a, auto& b) { return a.t < b.t; });
    std::ofstream out(dir_.path() / name);
    for (const auto& l : lines) out << l.text << '\n';
    return (dir_.path() / name).string();
  };
  const std::string full = write("everything.jsonl", everything);

  MosquittoBroker broker;
  OvtProcess fleet(dir_.path(), "fleet", dir_.path() / "fleet-home",
                   {"-v", "scan", "--source", broker.url("f"), "--fast", "--gateways", std::to_string(kRooms),
                    "--start-time", kStartTime, "--format", "jsonl"});
  ASSERT_TRUE(fleet.waitForError("Starting to scan for Eddystones")) << fleet.err();
  std::vector<std::unique_ptr<OvtProcess>> gateways;
  for (int r = 0; r < kRooms; ++r) {
    const std::string name = fmt::format("room{}", r);
    gateways.push_back(std::make_unique<OvtProcess>(
        dir_.path(), name, dir_.path() / (name + "-home"),
        std::vector<std::string>{"gateway", "--mqtt", broker.url("f"), "--gateway-id", name, "--source",
                                 "replay:" + write(name + ".jsonl", rooms[r]), "--fast", "--start-time", kStartTime,
                                 "--duration", kDuration, "--no-discovery"}));
  }
  OvtProcess radio(dir_.path(), "radio", dir_.path() / "radio-home",
                   {"scan", "--source", "replay:" + full, "--fast", "--start-time", kStartTime, "--duration", kDuration,
                    "--format", "jsonl"});
  ASSERT_EQ(radio.wait(), 0) << radio.err();
  for (auto& gateway : gateways) EXPECT_EQ(gateway->wait(), 0) << gateway->err();
  ASSERT_EQ(fleet.wait(), 0) << fleet.err();

  // The fleet's lines without their "gateway", each sensor's last one noted.
  std::map<std::string, std::string> best;
  auto lines = [&](const std::string& out) {
    std::vector<std::string> all;
    std::istringstream text(out);
    std::string l;
    while (std::getline(text, l)) {
      json event = json::parse(l);
      if (event.contains("gateway")) {
        if (event["gateway"].is_string()) best[event["record"]["uuid"]] = event["gateway"];
        event.erase("gateway");
      }
      all.push_back(event.dump());
    }
    return all;
  };
  const auto radioLines = lines(radio.out());
  const auto fleetLines = lines(fleet.out());
  std::size_t lostMidRun = 0;
  for (const auto& l : radioLines) {
    const json event = json::parse(l);
    lostMidRun += event.contains("record") && event["record"]["status"] == 2 && event["t"].get<double>() < 19.5;
  }
  EXPECT_GE(lostMidRun, 10u) << "the capture should have sensors lost before the end";
  EXPECT_GT(radioLines.size(), static_cast<std::size_t>(kSensors * kAdverts));
  EXPECT_EQ(fleetLines, radioLines);
  for (int s = 0; s < kSensors; ++s) {
    EXPECT_EQ(best[fmt::format("B{:03}", s)], fmt::format("room{}", s % kRooms)) << "sensor " << s;
  }
}

// A fleet scan whose broker cannot be reached fails with one line instead of hearing
// nothing and exiting 0.
TEST_F(OvtFleetTest, AFleetScanWhoseBrokerCannotBeReachedFails) {
  OvtProcess scan(dir_.path(), "unreachable", dir_.path() / "home",
                  {"scan", "--source", "mqtt://127.0.0.1:1/fleet", "--duration", "2", "--format", "jsonl"});
  EXPECT_EQ(scan.wait(), 1) << scan.err();
  EXPECT_TRUE(scan.err().ends_with("ovt scan: cannot reach the broker of mqtt://127.0.0.1:1/fleet\n")) << scan.err();
}

}  // namespace
}  // namespace ovt::testing
