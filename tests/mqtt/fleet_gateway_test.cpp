// SPDX-License-Identifier: Apache-2.0
// The gateway's publisher against a real mosquitto: topics, payloads, Home Assistant
// discovery, the outbox across a broker restart, its bound, TLS and sign-in.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <fmt/format.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <thread>

#include "mosquitto_broker.h"
#include "mqtt_probe.h"
#include "orvelant/OVTBeaconDataModel.h"
#include "orvelant/fleet/FleetGateway.h"
#include "orvelant/fleet/Topics.h"
#include "orvelant/formats/Distance.h"
#include "support/failing_vfs.h"
#include "support/test_platform.h"

namespace ovt::testing {
namespace {

using fleet::FleetGateway;
using fleet::GatewayOptions;
using nlohmann::json;
using namespace std::chrono_literals;

// Builds the record the tests report. The key goes into uuid, which names the sensor's topics,
// while beaconId and uniqueId stay the same for every key. Status 2 makes the gateway publish a
// lost event. Temperature is text and reaches the JSON unchanged, so a test can also use it to
// number its records.
BeaconRecord sensorRecord(const std::string& key, std::int64_t status = 1, std::int64_t emergency = 0,
                          const std::string& temperature = "21.50") {
  return OVTBeaconDataModel::initWithDictionary(SensorDictionary{
      {"beaconType", std::int64_t{1}}, {"beaconId", std::string("00-1A-2B-3C-4D-5E")}, {"uuid", key},
      {"rssi", std::int64_t{-61}}, {"status", status}, {"emergency", emergency}, {"battery", std::int64_t{88}},
      {"temperature", temperature}, {"humidity", std::string("40.25")}, {"uniqueId", std::string("00-1A-2B-3C-4D-5E")},
      {"statusUpdatedDate", Date(std::chrono::seconds(1'800'000'000))}});
}

// Gives each test a fresh platform and data directory. Gateways built one after the other from
// options() share that directory, and with it the outbox: what one leaves unsent, the next one
// sends. A test that wants an empty outbox sets its own dataDirectory.
class FleetGatewayTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip in SetUp also keeps the test body from running, so no test tries to start a broker
    // that is not there.
    if (!mosquittoInstalled()) GTEST_SKIP() << "mosquitto is not installed";
    test_.install();
  }

  // The broker must have its port already, since the URL is read here. The fleet name f becomes
  // the second level of the topics, as in ovt/f/sensor/A000/state.
  GatewayOptions options(const MosquittoBroker& broker, const std::string& gateway = "gw1") {
    GatewayOptions o;
    o.broker = fleet::BrokerOptions::parse(broker.url("f"));
    o.gatewayId = gateway;
    o.dataDirectory = data_.path();
    return o;
  }

  static std::vector<json> payloads(const std::vector<ReceivedMessage>& messages) {
    std::vector<json> out;
    for (const auto& m : messages) out.push_back(json::parse(m.payload));
    return out;
  }

  TestPlatform test_;
  TempDir data_;
};

TEST_F(FleetGatewayTest, PublishesStatusEventsRetainedStateAndDiscovery) {
  MosquittoBroker broker;
  MqttProbe probe(broker, {"ovt/#", "homeassistant/#"});
  ASSERT_TRUE(probe.waitUntilSubscribed());
  {
    FleetGateway gateway(options(broker));
    gateway.recordReported(*sensorRecord("A000"));
    gateway.emergencyReported(*sensorRecord("A000", 1, 3));
    gateway.recordReported(*sensorRecord("A000", 1, 3));
    gateway.recordReported(*sensorRecord("A000", 2));
    ASSERT_TRUE(gateway.waitUntilDrained(10s));
    EXPECT_TRUE(gateway.status().connected);
  }
  ASSERT_TRUE(probe.waitFor([](auto& m) { return !m.empty() && m.back().payload == "offline"; }));

  const auto status = probe.messagesUnder("ovt/f/gateway/gw1/status");
  ASSERT_EQ(status.size(), 2u);
  EXPECT_EQ(status[0].payload, "online");
  EXPECT_EQ(status[1].payload, "offline");

  std::vector<std::string> kinds;
  std::vector<std::int64_t> seqs;
  for (const auto& m : probe.messagesUnder("ovt/f/gateway/gw1/event/")) {
    const json event = json::parse(m.payload);
    kinds.push_back(m.topic.substr(m.topic.rfind('/') + 1));
    EXPECT_EQ(event["event"], kinds.back());
    EXPECT_EQ(event["gateway"], "gw1");
    EXPECT_EQ(m.gateway, "gw1");
    EXPECT_EQ(m.seq, event["seq"].get<std::int64_t>());
    EXPECT_EQ(m.qos, 1);
    seqs.push_back(*m.seq);
  }
  EXPECT_EQ(kinds, (std::vector<std::string>{"new", "emergency", "lost"}));  // no "update" unless asked for
  EXPECT_TRUE(std::is_sorted(seqs.begin(), seqs.end()));

  // Each report here is due at once (new, emergency raised, lost), but a state still
  // waiting in the outbox gives way to the newer one: one to three go out.
  const auto states = probe.messagesUnder("ovt/f/sensor/A000/state");
  ASSERT_GE(states.size(), 1u);
  ASSERT_LE(states.size(), 3u);
  const json last = json::parse(states.back().payload);
  EXPECT_EQ(last["status"], 2);
  EXPECT_EQ(last["temperature"], "21.50");
  EXPECT_EQ(last["uniqueId"], "00-1A-2B-3C-4D-5E");
  EXPECT_EQ(last["statusUpdatedDate"], "2027-01-15T08:00:00.000Z");
  EXPECT_EQ(last["gateway"], "gw1");
  EXPECT_EQ(last.size(), 20u);  // the 18 fields, gateway and seq

  // A subscriber that comes later gets the retained state and the offline status.
  MqttProbe late(broker, {"ovt/f/sensor/+/state", "ovt/f/gateway/+/status"});
  ASSERT_TRUE(late.waitFor([](auto& m) { return m.size() == 2; }));
  for (const auto& m : late.messages()) EXPECT_TRUE(m.retain) << m.topic;
}

// The fields follow Home Assistant's MQTT discovery documentation (sensor.mqtt,
// binary_sensor.mqtt and the discovery page's device and origin blocks).
TEST_F(FleetGatewayTest, HomeAssistantDiscoveryCarriesWhatHomeAssistantNeeds) {
  MosquittoBroker broker;
  MqttProbe probe(broker, {"homeassistant/#"});
  ASSERT_TRUE(probe.waitUntilSubscribed());
  for (const std::string gateway : {"gw1", "gw2"}) {
    TempDir data;
    auto o = options(broker, gateway);
    o.dataDirectory = data.path();
    o.exitTime = 60;
    o.supportUrl = "http://127.0.0.1/support";
    FleetGateway publisher(o);
    publisher.recordReported(*sensorRecord("A000"));
    ASSERT_TRUE(publisher.waitUntilDrained(10s));
  }
  struct Expected {
    std::string topic;
    std::string defaultEntityId;
    std::string deviceClass;
  };
  const std::vector<Expected> expected = {
      {"homeassistant/sensor/ovt_A000/temperature/config", "sensor.ovt_A000_temperature", "temperature"},
      {"homeassistant/sensor/ovt_A000/humidity/config", "sensor.ovt_A000_humidity", "humidity"},
      {"homeassistant/sensor/ovt_A000/battery/config", "sensor.ovt_A000_battery", "battery"},
      {"homeassistant/sensor/ovt_A000/rssi/config", "sensor.ovt_A000_rssi", "signal_strength"},
      {"homeassistant/binary_sensor/ovt_A000/emergency/config", "binary_sensor.ovt_A000_emergency", "safety"},
      {"homeassistant/binary_sensor/ovt_A000/presence/config", "binary_sensor.ovt_A000_presence", "presence"},
  };
  std::map<std::string, std::set<std::string>> configsByTopic;  // the payloads, from both gateways
  std::map<std::string, json> gateways;
  for (const auto& m : probe.messages()) {
    EXPECT_TRUE(m.retain || m.qos == 1);
    const json config = json::parse(m.payload);
    EXPECT_EQ(config["origin"], (json{{"name", "orvelant"}, {"sw_version", OVT_VERSION}, {"support_url", "http://127.0.0.1/support"}}));
    EXPECT_FALSE(config.contains("object_id"));
    if (m.topic.find("/ovtgw_") != std::string::npos) {
      gateways[m.topic] = config;
      continue;
    }
    json withoutVia = config;
    withoutVia["device"].erase("via_device");
    configsByTopic[m.topic].insert(withoutVia.dump());
    EXPECT_EQ(config["device"]["via_device"], m.gateway == "gw1" ? "ovtgw_gw1" : "ovtgw_gw2");
  }
  ASSERT_EQ(configsByTopic.size(), expected.size());
  for (const auto& e : expected) {
    SCOPED_TRACE(e.topic);
    ASSERT_EQ(configsByTopic[e.topic].size(), 1u) << "the same from every gateway but its via_device";
    const json config = json::parse(*configsByTopic[e.topic].begin());
    EXPECT_EQ(config["default_entity_id"], e.defaultEntityId);
    EXPECT_EQ(config["unique_id"], e.defaultEntityId.substr(e.defaultEntityId.find('.') + 1));
    EXPECT_EQ(config["device_class"], e.deviceClass);
    EXPECT_EQ(config["state_topic"], "ovt/f/sensor/A000/state");
    EXPECT_EQ(config["expire_after"], 90);  // the exit time and one state interval
    EXPECT_EQ(config["device"]["identifiers"], json::array({"ovt_A000"}));
    EXPECT_EQ(config["device"]["name"], "Sensor A000");  // its key, as in topics and ovt scan
    // Available unless the shared state says lost: no gateway's status decides it.
    EXPECT_EQ(config["availability"],
              json::parse(R"([{"topic": "ovt/f/sensor/A000/state", "payload_available": "online", "payload_not_available": "offline",
                              "value_template": "{{ 'offline' if value_json.status == 2 else 'online' }}"}])"));
  }
  ASSERT_EQ(gateways.size(), 2u);
  const json& gw1 = gateways["homeassistant/binary_sensor/ovtgw_gw1/status/config"];
  EXPECT_EQ(gw1["state_topic"], "ovt/f/gateway/gw1/status");
  EXPECT_EQ(gw1["device_class"], "connectivity");
  EXPECT_EQ(gw1["device"]["identifiers"], json::array({"ovtgw_gw1"}));
  EXPECT_EQ(gw1["device"]["sw_version"], OVT_VERSION);
}

// With distances (ovt gateway --distance), a sensor's and an iBeacon's states carry the
// estimate beside the record's 18 fields, and their discovery a distance sensor that
// Home Assistant leaves disabled until a user enables it, as RSSI would be.
TEST_F(FleetGatewayTest, DistancesGoBesideTheRecordAndAsADisabledSensor) {
  MosquittoBroker broker;
  MqttProbe probe(broker, {"ovt/f/sensor/+/state", "ovt/f/gateway/+/status", "homeassistant/#"});
  ASSERT_TRUE(probe.waitUntilSubscribed());
  const BeaconRecord iBeacon = OVTBeaconDataModel::initWithDictionary(SensorDictionary{
      {"beaconType", std::int64_t{2}}, {"uuid", std::string("E2C56DB5-DFFB-48D2-B060-D0F5A71096E0")},
      {"major", std::int64_t{1}}, {"minor", std::int64_t{2}}, {"rssi", std::int64_t{-70}}, {"status", std::int64_t{1}}});
  {
    auto o = options(broker);
    o.exitTime = 60;
    FleetGateway gateway(o);
    gateway.recordReported(*sensorRecord("A000"), DistanceEstimate{2.345, Proximity::kNear});
    gateway.recordReported(*iBeacon, DistanceEstimate{});  // no measured power heard yet
    gateway.recordReported(*sensorRecord("B000"));         // a caller without distances
    ASSERT_TRUE(gateway.waitUntilDrained(10s));
  }
  ASSERT_TRUE(probe.waitFor([](auto& m) { return !m.empty() && m.back().payload == "offline"; }));
  const auto state = [&](const std::string& key) {
    const auto messages = probe.messagesUnder("ovt/f/sensor/" + fleet::escapeTopicLevel(key) + "/state");
    return messages.empty() ? json() : json::parse(messages.back().payload);
  };
  const json sensor = state("A000");
  EXPECT_EQ(sensor["distance"], 2.35);
  EXPECT_EQ(sensor["proximity"], "near");
  EXPECT_EQ(sensor["temperature"], "21.50");
  EXPECT_EQ(sensor.size(), 22u);  // the 18 fields, distance, proximity, gateway and seq
  const json ranged = state("E2C56DB5-DFFB-48D2-B060-D0F5A71096E0:1:2");
  EXPECT_TRUE(ranged["distance"].is_null());
  EXPECT_EQ(ranged["proximity"], "unknown");
  EXPECT_FALSE(state("B000").contains("distance"));

  std::map<std::string, json> configs;
  for (const auto& m : probe.messagesUnder("homeassistant/")) configs[m.topic] = json::parse(m.payload);
  EXPECT_FALSE(configs.contains("homeassistant/sensor/ovt_B000/distance/config"));
  EXPECT_TRUE(configs.contains("homeassistant/sensor/ovt_" +
                               fleet::escapeTopicLevel("E2C56DB5-DFFB-48D2-B060-D0F5A71096E0:1:2") + "/distance/config"));
  const json& distance = configs["homeassistant/sensor/ovt_A000/distance/config"];
  const json& rssi = configs["homeassistant/sensor/ovt_A000/rssi/config"];
  EXPECT_EQ(distance["enabled_by_default"], false);
  EXPECT_EQ(distance["unit_of_measurement"], "m");
  EXPECT_EQ(distance["device_class"], "distance");
  EXPECT_EQ(distance["entity_category"], "diagnostic");
  EXPECT_EQ(distance["default_entity_id"], "sensor.ovt_A000_distance");
  EXPECT_EQ(distance["unique_id"], "ovt_A000_distance");
  EXPECT_EQ(distance["value_template"], "{{ value_json.distance | float(none) }}");
  // What every entity of the sensor shares.
  for (const char* shared : {"state_topic", "availability", "expire_after", "origin", "device"}) {
    EXPECT_EQ(distance[shared], rssi[shared]) << shared;
  }
}

// Two gateways hear one sensor; the first loses it and stops. The sensor's shared state
// says it is there again at the second's next report, well inside the interval.
TEST_F(FleetGatewayTest, InAFleetASensorStaysAvailableWhileAnyGatewayHearsIt) {
  MosquittoBroker broker;
  MqttProbe probe(broker, {"ovt/f/sensor/#"});
  ASSERT_TRUE(probe.waitUntilSubscribed());
  auto clock = std::make_shared<ManualClock>();
  TempDir second;
  auto o1 = options(broker, "gw1");
  auto o2 = options(broker, "gw2");
  o2.dataDirectory = second.path();
  for (auto* o : {&o1, &o2}) {
    o->clock = clock;
    o->discoveryPrefix.clear();
  }
  auto gw1 = std::make_unique<FleetGateway>(o1);
  FleetGateway gw2(o2);
  ASSERT_TRUE(gw1->waitUntilConnected(10s) && gw2.waitUntilConnected(10s));
  gw1->recordReported(*sensorRecord("A000"));
  gw2.recordReported(*sensorRecord("A000"));
  ASSERT_TRUE(gw1->waitUntilDrained(10s) && gw2.waitUntilDrained(10s));
  clock->advance(5);
  gw1->recordReported(*sensorRecord("A000", 2));  // gw1 no longer hears it
  ASSERT_TRUE(gw1->waitUntilDrained(10s));
  ASSERT_TRUE(probe.waitFor([](auto& m) { return !m.empty() && json::parse(m.back().payload)["status"] == 2; }));
  gw1.reset();
  clock->advance(1);
  // gw2's own throttle would wait for the interval; the lost state from gw1 makes it due.
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  bool reclaimed = false;
  while (!reclaimed && std::chrono::steady_clock::now() < deadline) {
    gw2.recordReported(*sensorRecord("A000"));
    ASSERT_TRUE(gw2.waitUntilDrained(10s));
    const auto states = probe.messages();
    const json last = json::parse(states.back().payload);
    reclaimed = last["status"] == 1 && last["gateway"] == "gw2";
    if (!reclaimed) std::this_thread::sleep_for(20ms);  // gw1's lost state is on its way to gw2
  }
  EXPECT_TRUE(reclaimed);
}

TEST_F(FleetGatewayTest, UnsafeSensorKeysStayInOneTopicLevel) {
  MosquittoBroker broker;
  MqttProbe probe(broker, {"ovt/f/sensor/+/state", "homeassistant/+/+/+/config"});
  ASSERT_TRUE(probe.waitUntilSubscribed());
  const std::vector<std::string> keys = {"a/b", "+", "#", "", "x y", "_5F", "../..", "$SYS", "ü", std::string("n\0l", 3)};
  {
    FleetGateway gateway(options(broker));
    for (const auto& key : keys) gateway.recordReported(*sensorRecord(key));
    ASSERT_TRUE(gateway.waitUntilDrained(10s));
  }
  ASSERT_TRUE(probe.waitFor([&](auto& m) { return m.size() == keys.size() * 7 + 1; }));  // and the gateway's own device
  std::set<std::string> back;
  for (const auto& m : probe.messagesUnder("ovt/f/sensor/")) {
    const std::string level = m.topic.substr(13, m.topic.size() - 13 - 6);
    const auto key = fleet::unescapeTopicLevel(level);
    ASSERT_TRUE(key) << m.topic;
    EXPECT_EQ(json::parse(m.payload)["uuid"], *key);
    back.insert(*key);
  }
  EXPECT_EQ(back, std::set<std::string>(keys.begin(), keys.end()));
}

// Messages made while the broker is stopped wait in the outbox; the subscriber's session
// outlives the restart. Every QoS 1 message (events, states, discovery) arrives, in
// order; only what the sequence numbers mark comes twice.
TEST_F(FleetGatewayTest, BrokerRestartLosesNoEventAndKeepsTheirOrder) {
  MosquittoBroker broker;
  auto probe = std::make_unique<MqttProbe>(broker, std::vector<std::string>{"#"}, "restart-probe");
  ASSERT_TRUE(probe->waitUntilSubscribed());
  constexpr int kEvents = 600;
  auto o = options(broker);
  o.updateEvents = true;
  o.stateInterval = 0ms;  // a state on every report
  FleetGateway gateway(o);
  for (int i = 0; i < kEvents; ++i) {
    gateway.recordReported(*sensorRecord("A" + std::to_string(i % 7), 1, 0, std::to_string(i)));
    if (i == 200) broker.stop();
    if (i == 400) broker.start();
  }
  ASSERT_TRUE(gateway.waitUntilDrained(20s)) << gateway.status().lastError;
  auto eventsIn = [](const std::vector<ReceivedMessage>& messages) {
    std::set<std::int64_t> seqs;
    for (auto& message : messages) {
      if (message.seq && message.topic.find("/event/") != std::string::npos) seqs.insert(*message.seq);
    }
    return seqs.size();
  };
  ASSERT_TRUE(probe->waitFor([&](auto& m) { return eventsIn(m) == kEvents; }));
  // Events come complete and in order; a state may give way to its sensor's newer one
  // while it waits, so each sensor's last state is its last report.
  std::int64_t highest = 0;
  std::vector<std::string> temperatures;
  std::map<std::string, std::string> lastState;
  for (const auto& m : probe->messages()) {
    if (!m.seq || *m.seq <= highest) continue;  // the gateway's status, or a repeat marked by its seq
    highest = *m.seq;
    if (m.topic.find("/event/") != std::string::npos) temperatures.push_back(json::parse(m.payload)["record"]["temperature"]);
    if (m.topic.ends_with("/state")) lastState[m.topic] = json::parse(m.payload)["temperature"];
  }
  ASSERT_EQ(temperatures.size(), static_cast<std::size_t>(kEvents));
  for (int i = 0; i < kEvents; ++i) EXPECT_EQ(temperatures[i], std::to_string(i));
  ASSERT_EQ(lastState.size(), 7u);
  for (int sensor = 0; sensor < 7; ++sensor) {
    int last = kEvents - 1;
    while (last % 7 != sensor) --last;
    EXPECT_EQ(lastState["ovt/f/sensor/A" + std::to_string(sensor) + "/state"], std::to_string(last));
  }
}

TEST_F(FleetGatewayTest, OutboxAtItsBoundDropsTheOldest) {
  MosquittoBroker broker;
  broker.stop();
  auto o = options(broker);
  o.outboxLimit = 5;
  // With no discovery messages and no states, each emergency takes exactly one place in the
  // outbox.
  o.discoveryPrefix.clear();
  {
    FleetGateway gateway(o);
    // With the broker down nothing leaves: numbers 1 to 8 are stored, and the bound of 5 pushes
    // out 1, 2 and 3.
    for (int i = 0; i < 8; ++i) gateway.emergencyReported(*sensorRecord("A000", 1, i + 1));
    EXPECT_EQ(gateway.status().outboxSize, 5u);
    EXPECT_EQ(gateway.status().dropped, 3u);
    EXPECT_FALSE(gateway.status().connected);
  }
  EXPECT_TRUE(test_.log->contains("Outbox full (5 messages): dropping the oldest to make room"));
  broker.start();
  MqttProbe probe(broker, {"ovt/f/gateway/gw1/event/#"});
  // The probe has to be subscribed before the second gateway starts, or the stored events could go
  // out with nobody listening.
  ASSERT_TRUE(probe.waitUntilSubscribed());
  FleetGateway again(o);  // the outbox of the first run drains
  ASSERT_TRUE(again.waitUntilDrained(10s));
  ASSERT_TRUE(probe.waitFor([](auto& m) { return m.size() == 5; }));
  std::vector<std::int64_t> seqs;
  for (const auto& m : probe.messages()) seqs.push_back(*m.seq);
  // The numbers given in the first run stay with the messages, so the survivors are 4 to 8 and are
  // not renumbered.
  EXPECT_EQ(seqs, (std::vector<std::int64_t>{4, 5, 6, 7, 8}));
}

TEST_F(FleetGatewayTest, AMessageTheOutboxCannotStoreIsReportedNotThrown) {
  MosquittoBroker broker;
  FailingVfs vfs;
  FleetGateway gateway(options(broker));
  ASSERT_TRUE(gateway.waitUntilConnected(10s));
  vfs.failWrites(true);
  EXPECT_NO_THROW(gateway.recordReported(*sensorRecord("A000")));
  auto status = gateway.status();
  EXPECT_NE(status.outboxError.find("Cannot store a message in the outbox"), std::string::npos) << status.outboxError;
  EXPECT_EQ(status.dropped, 8u);  // six discovery messages, the event and the state
  EXPECT_EQ(test_.log->count(status.outboxError), 1u);  // once, not once per message
  vfs.failWrites(false);
  gateway.emergencyReported(*sensorRecord("A000", 1, 2));
  EXPECT_EQ(gateway.status().outboxError, "");
  EXPECT_TRUE(gateway.waitUntilDrained(10s));
}

TEST_F(FleetGatewayTest, TlsChecksTheBrokersCertificate) {
  TempDir pki;
  const auto certificates = makeTestCertificates(pki.path());
  MosquittoBroker broker(certificates.server);
  {
    auto o = options(broker);
    // This CA did not sign the broker's certificate, so the handshake must fail and the record
    // stays unsent.
    o.broker.caFile = certificates.otherCa;
    FleetGateway gateway(o);
    gateway.recordReported(*sensorRecord("A000"));
    // Nothing signals that a connection will not come, so this check spends its whole 1.5 s; a
    // longer timeout only slows the test.
    EXPECT_FALSE(gateway.waitUntilDrained(1500ms));
    const auto status = gateway.status();
    EXPECT_FALSE(status.connected);
    EXPECT_NE(status.lastError.find("certificate verify failed"), std::string::npos) << status.lastError;
  }
  TempDir data;
  auto o = options(broker);
  o.broker.caFile = certificates.ca;
  // A new directory keeps the first gateway's undelivered messages out of this run.
  o.dataDirectory = data.path();
  FleetGateway gateway(o);
  gateway.recordReported(*sensorRecord("A000"));
  EXPECT_TRUE(gateway.waitUntilDrained(10s)) << gateway.status().lastError;
  EXPECT_TRUE(gateway.status().connected);
}

// A broker that asks for a client certificate gets the gateway's; a certificate file
// that cannot be read is the connection's error, in the system's words.
TEST_F(FleetGatewayTest, TlsShowsAClientCertificateToABrokerThatAsksForOne) {
  TempDir pki;
  const auto certificates = makeTestCertificates(pki.path());
  MosquittoBroker broker(certificates.serverAskingForClients());
  auto o = options(broker);
  // The CA is the right one from the start, which leaves the client certificate as the only thing
  // that can fail.
  o.broker.caFile = certificates.ca;
  o.broker.keyFile = certificates.client.key;
  {
    o.broker.certFile = pki.path() / "missing.crt";
    FleetGateway gateway(o);
    gateway.recordReported(*sensorRecord("A000"));
    EXPECT_FALSE(gateway.waitUntilConnected(1500ms));
    // The whole text is compared, path and system message included, so a change of wording in the
    // gateway has to be made here too.
    EXPECT_EQ(gateway.status().lastError, "cannot set up TLS: cannot read the client certificate " +
                                              (pki.path() / "missing.crt").string() + ": No such file or directory");
  }
  o.broker.certFile = certificates.client.certificate;
  FleetGateway gateway(o);  // the same outbox: what waited goes out now
  EXPECT_TRUE(gateway.waitUntilDrained(10s)) << gateway.status().lastError;
  EXPECT_TRUE(gateway.status().connected);
}

TEST_F(FleetGatewayTest, SignsInWithCredentialsFromAFileAndNeverLogsThem) {
  MosquittoBroker broker(std::nullopt, BrokerUser{"robot", "right-secret-4711"});
  // The file has the user name on its first line and the password on its second. The temporary
  // stream closes at the end of the statement, so the content is on disk before loadCredentials
  // reads it.
  std::ofstream(data_.path() / "wrong") << "robot\nwrong-secret-0815\n";
  std::ofstream(data_.path() / "right") << "robot\nright-secret-4711\n";
  {
    auto o = options(broker);
    o.broker.loadCredentials(data_.path() / "wrong");
    FleetGateway gateway(o);
    gateway.recordReported(*sensorRecord("A000"));
    EXPECT_FALSE(gateway.waitUntilConnected(1500ms));
    const auto status = gateway.status();
    EXPECT_NE(status.lastError.find("refused"), std::string::npos) << status.lastError;
    EXPECT_EQ(status.lastError.find("wrong-secret-0815"), std::string::npos);
  }
  auto o = options(broker);
  o.broker.loadCredentials(data_.path() / "right");
  FleetGateway gateway(o);  // the same outbox: what waited goes out now
  EXPECT_TRUE(gateway.waitUntilDrained(10s)) << gateway.status().lastError;
  // Both passwords contain the word searched for, so one search covers the refused and the
  // accepted sign-in.
  for (const auto& line : test_.log->lines()) {
    EXPECT_EQ(line.find("secret"), std::string::npos) << line;
  }
  EXPECT_TRUE(test_.log->lines().size() >= 1u);  // the refusal was logged, without the password
}

TEST_F(FleetGatewayTest, ASecondProcessOnTheSameOutboxIsRefusedNamingTheHolder) {
  MosquittoBroker broker;
  FleetGateway first(options(broker, "gw1"));
  try {
    FleetGateway second(options(broker, "gw2"));
    FAIL() << "a second gateway opened the same outbox";
  } catch (const std::runtime_error& e) {
    EXPECT_NE(std::string(e.what()).find(fmt::format("in use by process {}, gateway gw1", ::getpid())), std::string::npos)
        << e.what();
  }
}

// The outbox's files stay within a few MB however many messages pass, whether the broker
// takes them at once or never comes (then the limit bounds the table).
TEST_F(FleetGatewayTest, TheOutboxFilesStayBoundedWithTheBrokerUpOrDown) {
  constexpr std::uintmax_t kBound = 6u << 20;  // the log's 4 MB cut plus one checkpoint's worth
  for (const bool brokerUp : {true, false}) {
    SCOPED_TRACE(brokerUp ? "broker up" : "broker never comes");
    TempDir data;
    MosquittoBroker broker;
    if (!brokerUp) broker.stop();
    auto o = options(broker);
    o.dataDirectory = data.path();
    o.outboxLimit = 200;
    o.discoveryPrefix.clear();
    FleetGateway gateway(o);
    if (brokerUp) {
      ASSERT_TRUE(gateway.waitUntilConnected(10s));
    }
    std::uintmax_t largest = 0;
    for (int i = 0; i < 20000; ++i) {  // about 12 MB of payloads
      gateway.emergencyReported(*sensorRecord("A" + std::to_string(i % 50), 1, 1 + i % 3, std::to_string(i)));
      if (i % 1000 == 0) largest = std::max(largest, std::filesystem::file_size(data.path() / "FleetOutbox.sqlite-wal"));
    }
    if (brokerUp) {
      EXPECT_TRUE(gateway.waitUntilDrained(20s));
    }
    EXPECT_EQ(gateway.status().unstored, 0u);
    EXPECT_LE(largest, kBound);
    EXPECT_LE(std::filesystem::file_size(data.path() / "FleetOutbox.sqlite-wal"), kBound);
    EXPECT_LE(std::filesystem::file_size(data.path() / "FleetOutbox.sqlite"), kBound);
  }
}

// A disk that fills while the broker is away: what was stored goes out once it is back,
// its acknowledged rows are deleted all the same, and what could not be stored is counted
// and left a gap in the sequence numbers.
TEST_F(FleetGatewayTest, AFullDiskLosesMessagesVisiblyAndStillDeletesWhatWasAcknowledged) {
  MosquittoBroker broker;
  broker.stop();
  auto o = options(broker);
  o.discoveryPrefix.clear();
  FailingVfs vfs;
  std::uint64_t unstored = 0;
  {
    FleetGateway gateway(o);
    int emergency = 0;
    for (int i = 0; i < 50; ++i) gateway.emergencyReported(*sensorRecord("A000", 1, ++emergency));
    vfs.fillDisk(true);
    for (int i = 0; i < 5000 && gateway.status().unstored == 0; ++i) {
      gateway.emergencyReported(*sensorRecord("A000", 1, ++emergency));
    }
    unstored = gateway.status().unstored;
    ASSERT_GT(unstored, 0u) << "the disk never filled";
    EXPECT_EQ(gateway.status().dropped, unstored);
    EXPECT_NE(gateway.status().outboxError.find("database or disk is full"), std::string::npos);
    const std::size_t stored = gateway.status().outboxSize;

    broker.start();
    MqttProbe probe(broker, {"ovt/f/gateway/gw1/event/#"});
    ASSERT_TRUE(probe.waitUntilSubscribed());
    ASSERT_TRUE(gateway.waitUntilDrained(20s)) << gateway.status().outboxSize << " wait";
    ASSERT_TRUE(probe.waitFor([&](auto& m) { return m.size() >= stored; }));
    std::set<std::int64_t> seqs;
    for (const auto& m : probe.messages()) seqs.insert(*m.seq);
    EXPECT_EQ(seqs.size(), stored);
    EXPECT_EQ(*seqs.rbegin(), static_cast<std::int64_t>(stored));  // the lost ones come after

    vfs.fillDisk(false);
    gateway.emergencyReported(*sensorRecord("A000", 1, ++emergency));
    ASSERT_TRUE(gateway.waitUntilDrained(10s));
    ASSERT_TRUE(probe.waitFor([&](auto& m) { return m.size() >= stored + 1; }));
    EXPECT_EQ(*probe.messages().back().seq, static_cast<std::int64_t>(stored + unstored + 1));  // the gap
  }
  EXPECT_TRUE(test_.log->contains("Cannot store a message in the outbox: database or disk is full"));
  FleetGateway again(o);
  EXPECT_EQ(again.status().outboxSize, 0u);  // the deletes were committed, not only forgotten
}

// States go out once per interval on the gateway's clock, at once on what a consumer acts
// on, and a backlog keeps only each sensor's latest.
TEST_F(FleetGatewayTest, StatesAreThrottledAndCoalescedInTheOutbox) {
  MosquittoBroker broker;
  MqttProbe probe(broker, {"ovt/f/sensor/#", "ovt/f/gateway/gw1/event/#"});
  ASSERT_TRUE(probe.waitUntilSubscribed());
  auto clock = std::make_shared<ManualClock>();
  auto o = options(broker);
  o.clock = clock;
  o.discoveryPrefix.clear();
  struct Report {
    double at;
    std::int64_t status;
    std::int64_t emergency;
    const char* temperature;
    bool stateDue;
  };
  const Report reports[] = {
      {0, 1, 0, "21.50", true},     // new
      {10, 1, 0, "21.60", false},   // within the deadband, before the interval
      {29, 1, 0, "21.90", false},
      {30, 1, 0, "21.90", true},    // the interval
      {31, 1, 0, "22.40", true},    // 0.5 °C past the last published
      {32, 1, 1, "22.40", true},    // emergency raised
      {33, 1, 0, "22.40", true},    // and cleared
      {40, 2, 0, "22.40", true},    // lost
      {41, 1, 0, "22.40", true},    // found again
      {50, 1, 0, "22.30", false},
  };
  {
    FleetGateway gateway(o);
    ASSERT_TRUE(gateway.waitUntilConnected(10s));
    for (const auto& report : reports) {
      clock->advanceTo(ManualClock::defaultStart() + std::chrono::duration_cast<std::chrono::milliseconds>(
                                                         std::chrono::duration<double>(report.at)));
      gateway.recordReported(*sensorRecord("A000", report.status, report.emergency, report.temperature));
      ASSERT_TRUE(gateway.waitUntilDrained(10s));  // one at a time: nothing waits to be replaced
    }
  }
  std::vector<std::string> expected;
  for (const auto& report : reports) {
    if (report.stateDue) expected.push_back(report.temperature + std::string("/") + std::to_string(report.status));
  }
  ASSERT_TRUE(probe.waitFor([&](auto& m) { return m.size() >= expected.size() + 3; }));
  std::vector<std::string> states;
  std::vector<std::string> events;
  for (const auto& m : probe.messages()) {
    const json payload = json::parse(m.payload);
    if (m.topic.ends_with("/state")) states.push_back(payload["temperature"].get<std::string>() + "/" + std::to_string(payload["status"].get<int>()));
    if (m.topic.find("/event/") != std::string::npos) events.push_back(payload["event"]);
  }
  EXPECT_EQ(states, expected);
  EXPECT_EQ(events, (std::vector<std::string>{"new", "lost", "found"}));

  // An outage: a hundred sensors report for ten intervals; the backlog keeps one state each.
  broker.stop();
  FleetGateway gateway(o);
  for (int minute = 0; minute < 5; ++minute) {
    for (int sensor = 0; sensor < 100; ++sensor) gateway.recordReported(*sensorRecord("B" + std::to_string(sensor)));
    clock->advance(60);
  }
  EXPECT_EQ(gateway.status().outboxSize, 100u + 100u);  // a "new" event and the latest state each
}

}  // namespace
}  // namespace ovt::testing
