// SPDX-License-Identifier: Apache-2.0
// ovt gateway and ovt scan --source mqtt:// as a user runs them, against a real mosquitto.
#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>

#include <nlohmann/json.hpp>

#include <fmt/format.h>

#include <algorithm>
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

// ovt gateway --distance puts a sensor's distance in its state: the sensor sends txPower
// 197 (-59 dBm at 1 m) and is heard at -65 dBm; an exponent of 3 puts it at
// 10^(6/30) = 1.58 m.
TEST_F(OvtFleetTest, AGatewayWithDistancesPublishesThemInTheSensorsState) {
  MosquittoBroker broker;
  MqttProbe probe(broker, {"ovt/f/sensor/+/state", "homeassistant/sensor/+/distance/config"});
  ASSERT_TRUE(probe.waitUntilSubscribed());
  const auto capture = dir_.path() / "sensor.jsonl";
  {
    std::ofstream out(capture);
    for (int t = 1; t <= 3; ++t) {
      out << fmt::format(R"({{"t":{}.0,"type":"adv","mfg":"70080012C56000000000000001FFF3FFFE03DC4A21D8",)"
                         R"("uuids":["C0DE"],"rssi":-65,"addr":"AA:00:00:00:00:01"}})",
                         t)
          << '\n';
    }
  }
  OvtProcess gateway(dir_.path(), "gateway", dir_.path() / "gateway-home",
                     {"gateway", "--mqtt", broker.url("f"), "--gateway-id", "gw1", "--source", "replay:" + capture.string(),
                      "--fast", "--start-time", kStartTime, "--duration", "5", "--distance", "--path-loss-exponent", "3"});
  ASSERT_EQ(gateway.wait(), 0) << gateway.err();
  ASSERT_TRUE(probe.waitFor([](auto& m) { return m.size() >= 2; }));
  const auto states = probe.messagesUnder("ovt/f/sensor/C0DE/state");
  ASSERT_FALSE(states.empty());
  const json state = json::parse(states.front().payload);
  EXPECT_EQ(state["distance"], 1.58);
  EXPECT_EQ(state["proximity"], "near");
  EXPECT_EQ(state["rssi"], -65);
  EXPECT_EQ(json::parse(probe.messagesUnder("homeassistant/sensor/ovt_C0DE/distance/config").at(0).payload)["enabled_by_default"],
            false);
}

// A gateway killed with SIGKILL leaves its last will, and what waited in its outbox is
// published when it starts again, in order, nothing lost.
TEST_F(OvtFleetTest, GatewaySigkillLosesNothingThatWasInTheOutbox) {
  MosquittoBroker broker;
  const auto home = dir_.path() / "gw-home";
  const std::vector<std::string> simulate = {"gateway",        "--mqtt",     broker.url("f"), "--gateway-id", "gw1",
                                             "--source",       "simulate:4", "--speed",       "50",
                                             "--seed",         "7",          "--update-events", "--state-interval", "0",
                                             "--no-discovery"};  // the gateway's own device would replace its waiting copy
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
                    "replay:" + (dir_.path() / "quiet.jsonl").string(), "--duration", "0.1", "--drain", "20",
                    "--no-discovery"});
  EXPECT_EQ(again.wait(), 0) << again.err();
  EXPECT_TRUE(outboxSeqs(home / "FleetOutbox.sqlite").empty());
  // Retained states come first on subscribing; one the broker took from the first run
  // just before the kill is still in the outbox (its acknowledgement never came back) and
  // would hide the older ones that the drain resends. Only what the drain sent counts.
  std::vector<std::int64_t> received;
  for (const auto& m : probe.messages()) {
    if (m.seq && !m.retain && (received.empty() || *m.seq > received.back())) received.push_back(*m.seq);
  }
  EXPECT_EQ(received, waiting);
}

// A gateway ends with a non-zero status and one line when the broker refuses it in a
// way no retry mends, or when it lost messages; an unreachable broker alone is an outage,
// stored and forwarded, and ends well.
TEST_F(OvtFleetTest, AGatewayFailsOnARefusalOrALossAndRidesOutAnOutage) {
  TempDir pki;
  const auto certificates = makeTestCertificates(pki.path());
  MosquittoBroker tls(certificates.server);
  MosquittoBroker signIn(std::nullopt, BrokerUser{"robot", "right-secret-4711"});
  std::ofstream(dir_.path() / "wrong") << "robot\nwrong-secret-0815\n";
  const std::string unreachable = "mqtt://127.0.0.1:" + std::to_string(freeLoopbackPort()) + "/f";
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string lastLine;   // of stderr, as a part
    std::string warning;    // a line on the way, as a part; empty: none asked
  };
  const std::vector<Case> cases = {
      {{"--mqtt", tls.url("f"), "--ca-file", certificates.otherCa.string()}, 1, "certificate verify failed", ""},
      {{"--mqtt", signIn.url("f"), "--credentials", (dir_.path() / "wrong").string()}, 1,
       "ovt gateway: the broker refused the connection: Not authorized", ""},
      {{"--mqtt", unreachable, "--outbox-limit", "3"}, 1, "messages were lost: ", "warning: the outbox is full (3 messages)"},
      {{"--mqtt", unreachable}, 0, "messages wait in the outbox for the next start", ""},
  };
  // A fleet scan refused the same way says why, in its one line.
  OvtProcess scan(dir_.path(), "refused-scan", dir_.path() / "refused-scan-home",
                  {"scan", "--source", tls.url("f"), "--ca-file", certificates.otherCa.string(), "--duration", "2"});
  EXPECT_EQ(scan.wait(), 1) << scan.err();
  EXPECT_TRUE(scan.err().starts_with("ovt scan: cannot reach the broker of " + tls.url("f") + ": ")) << scan.err();
  EXPECT_NE(scan.err().find("certificate verify failed"), std::string::npos) << scan.err();

  int n = 0;
  for (const auto& c : cases) {
    std::vector<std::string> args = {"gateway", "--gateway-id", "gw1", "--source", "simulate:5", "--speed", "2",
                                     "--duration", "3", "--drain", "0"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    OvtProcess run(dir_.path(), fmt::format("refusal{}", n), dir_.path() / fmt::format("refusal-home{}", n), args);
    ++n;
    SCOPED_TRACE(c.lastLine);
    EXPECT_EQ(run.wait(), c.status) << run.err();
    const std::string err = run.err();
    const auto lastLine = err.substr(err.rfind('\n', err.size() - 2) + 1);
    EXPECT_NE(lastLine.find(c.lastLine), std::string::npos) << err;
    if (!c.warning.empty()) {
      EXPECT_NE(err.find(c.warning), std::string::npos) << err;
    }
    EXPECT_EQ(err.find("secret"), std::string::npos) << err;
  }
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
// nothing and exiting 0; without -v the library's own lines about the failed connection
// stay out of stderr, from the first on. Several scans at once: a log line that comes
// before the tool's log sink is in place comes within microseconds, in some runs only.
TEST_F(OvtFleetTest, AFleetScanWhoseBrokerCannotBeReachedFails) {
  const std::string source = "mqtt://127.0.0.1:" + std::to_string(freeLoopbackPort()) + "/f";
  std::vector<std::unique_ptr<OvtProcess>> scans;
  for (int i = 0; i < 6; ++i) {
    scans.push_back(std::make_unique<OvtProcess>(
        dir_.path(), fmt::format("unreachable{}", i), dir_.path() / fmt::format("home{}", i),
        std::vector<std::string>{"scan", "--source", source, "--duration", "2", "--format", "jsonl"}));
  }
  for (auto& scan : scans) {
    EXPECT_EQ(scan->wait(), 1) << scan->err();
    EXPECT_EQ(scan->err(), "ovt scan: cannot reach the broker of " + source + ": Connection refused\n");
  }
}

// The TLS files of a gateway's broker and of a fleet scan's: given where they have no
// use, or a certificate without its key, they are usage errors; a file that cannot be
// read fails with one line naming it, before anything connects.
TEST_F(OvtFleetTest, TlsFilesThatCannotBeUsedFailBeforeConnecting) {
  const std::string port = std::to_string(freeLoopbackPort());
  const std::string tls = "mqtts://localhost:" + port + "/f";
  const std::string plain = "mqtt://127.0.0.1:" + port + "/f";
  const std::string file = (dir_.path() / "present.pem").string();
  std::ofstream(file) << "-----BEGIN PRIVATE KEY-----\nsecret-key-material-4711\n";
  const std::string missing = (dir_.path() / "missing.pem").string();
  const std::string folder = dir_.path().string();
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string error;
  };
  const std::string scanHelp = " (see ovt scan --help)\n";
  const std::string gatewayHelp = " (see ovt gateway --help)\n";
  const std::vector<Case> cases = {
      {{"scan", "--source", tls, "--cert-file", file}, 2, "ovt scan: --cert-file and --key-file go together" + scanHelp},
      {{"gateway", "--mqtt", tls, "--key-file", file}, 2,
       "ovt gateway: --cert-file and --key-file go together" + gatewayHelp},
      {{"scan", "--source", plain, "--ca-file", file}, 2, "ovt scan: --ca-file goes with an mqtts:// broker" + scanHelp},
      {{"scan", "--source", "simulate", "--cert-file", file, "--key-file", file}, 2,
       "ovt scan: --cert-file goes with an mqtts:// broker" + scanHelp},
      {{"gateway", "--mqtt", plain, "--cert-file", file, "--key-file", file}, 2,
       "ovt gateway: --cert-file goes with an mqtts:// broker" + gatewayHelp},
      {{"scan", "--source", tls, "--ca-file", missing}, 1,
       "ovt scan: cannot read the CA certificate " + missing + ": No such file or directory\n"},
      {{"scan", "--source", tls, "--cert-file", missing, "--key-file", file}, 1,
       "ovt scan: cannot read the client certificate " + missing + ": No such file or directory\n"},
      {{"gateway", "--mqtt", tls, "--cert-file", file, "--key-file", folder, "--source", "simulate"}, 1,
       "ovt gateway: cannot read the client key " + folder + ": Is a directory\n"},
  };
  int n = 0;
  for (const auto& c : cases) {
    OvtProcess run(dir_.path(), fmt::format("case{}", n), dir_.path() / fmt::format("home{}", n), c.args);
    ++n;
    EXPECT_EQ(run.wait(), c.status) << c.args[0] << " " << c.error;
    EXPECT_EQ(run.err(), c.error);
  }
}

// A broker that asks every client for a certificate signed by its CA lets in a gateway
// and a fleet scan that show one (the scan trusting the broker through the system's
// store, here the CA named by SSL_CERT_FILE), and refuses them without one or with one
// of another CA: the scan fails with one line, the gateway says why it cannot connect as
// it does for any broker it cannot reach.
TEST_F(OvtFleetTest, ABrokerThatAsksForClientCertificatesLetsInOnlyItsCasClients) {
  TempDir pki;
  const auto certificates = makeTestCertificates(pki.path());
  MosquittoBroker broker(certificates.serverAskingForClients());
  const std::string url = broker.url("f");
  auto showing = [&](std::vector<std::string> args, const CertificateFiles* client, bool caFile = true) {
    if (caFile) args.insert(args.end(), {"--ca-file", certificates.ca.string()});
    if (client) args.insert(args.end(), {"--cert-file", client->certificate.string(), "--key-file", client->key.string()});
    return args;
  };
  {
    ::setenv("SSL_CERT_FILE", certificates.ca.c_str(), 1);
    OvtProcess scan(dir_.path(), "scan", dir_.path() / "scan-home",
                    showing({"-v", "scan", "--source", url, "--format", "jsonl"}, &certificates.client, false));
    ::unsetenv("SSL_CERT_FILE");
    ASSERT_TRUE(scan.waitForError("Fleet central subscribed")) << scan.err();
    std::ofstream(dir_.path() / "one.jsonl")
        << R"({"t": 0.5, "type": "adv", "mfg": "70080012C56000000000000001FFF3FFFE03DC4A21D8", "uuids": ["C0DE"], "rssi": -50, "addr": "AA:00:00:00:00:01"})"
        << '\n';
    OvtProcess gateway(dir_.path(), "gateway", dir_.path() / "gateway-home",
                       showing({"gateway", "--mqtt", url, "--gateway-id", "gw1", "--no-discovery", "--source",
                                "replay:" + (dir_.path() / "one.jsonl").string()},
                               &certificates.client));
    EXPECT_TRUE(gateway.waitForError("everything is published")) << gateway.err();
    const auto until = std::chrono::steady_clock::now() + 20s;
    while (scan.out().find(R"("uuid":"C0DE")") == std::string::npos && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(20ms);
    }
    EXPECT_NE(scan.out().find(R"("gateway":"gw1")"), std::string::npos) << scan.out() << scan.err();
    scan.signal(SIGINT);
    EXPECT_EQ(scan.wait(), 0) << scan.err();
    gateway.signal(SIGTERM);
    EXPECT_EQ(gateway.wait(), 0) << gateway.err();
  }

  // Refused, each at once: no certificate, and one of another CA.
  std::vector<std::unique_ptr<OvtProcess>> scans;
  std::vector<std::unique_ptr<OvtProcess>> gateways;
  for (const CertificateFiles* client : {static_cast<const CertificateFiles*>(nullptr), &certificates.strangerClient}) {
    const std::string name = client ? "stranger" : "none";
    scans.push_back(std::make_unique<OvtProcess>(dir_.path(), name + "-scan", dir_.path() / (name + "-scan-home"),
                                                 showing({"scan", "--source", url, "--format", "jsonl"}, client)));
    gateways.push_back(std::make_unique<OvtProcess>(
        dir_.path(), name + "-gateway", dir_.path() / (name + "-gateway-home"),
        showing({"gateway", "--mqtt", url, "--source", "simulate", "--drain", "0"}, client)));
  }
  for (auto& scan : scans) {
    EXPECT_EQ(scan->wait(), 1) << scan->err();
    const std::string err = scan->err();
    EXPECT_TRUE(err.starts_with("ovt scan: cannot reach the broker of " + url + ": ")) << err;
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
  }
  for (auto& gateway : gateways) {
    EXPECT_TRUE(gateway->waitForError("ovt gateway: cannot connect to " + url + ": ")) << gateway->err();
    EXPECT_TRUE(gateway->waitForError("(messages wait in the outbox)")) << gateway->err();
    EXPECT_EQ(gateway->err().find("connected to"), std::string::npos) << gateway->err();
    gateway->signal(SIGTERM);
    EXPECT_EQ(gateway->wait(), 0) << gateway->err();
  }
}

}  // namespace
}  // namespace ovt::testing
