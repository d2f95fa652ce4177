// SPDX-License-Identifier: Apache-2.0
// A gateway publishing the devices of open formats against a real mosquitto: a retained
// state per device, and Home Assistant discovery for exactly the fields each device sends,
// again when they change.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <set>

#include "mosquitto_broker.h"
#include "mqtt_probe.h"
#include "orvelant/capture/Capture.h"
#include "orvelant/fleet/FleetGateway.h"
#include "support/test_platform.h"

namespace ovt::testing {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

FormatReading decoded(FrameView::Kind kind, std::uint16_t id, const char* hex) {
  const auto bytes = *parseHexBytes(hex);
  FormatReading reading;
  EXPECT_EQ(decodeFrame({kind, id, bytes, {}}, reading), DecodeStatus::kOk);
  return reading;
}

class GatewayReadings : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!mosquittoInstalled()) GTEST_SKIP() << "mosquitto is not installed";
    test_.install();
  }
  fleet::GatewayOptions options(const MosquittoBroker& broker) {
    fleet::GatewayOptions o;
    o.broker = fleet::BrokerOptions::parse(broker.url("f"));
    o.gatewayId = "gw1";
    o.dataDirectory = data_.path();
    return o;
  }
  TestPlatform test_;
  TempDir data_;
};

TEST_F(GatewayReadings, StateAndDiscoveryFollowTheFieldsADeviceSends) {
  MosquittoBroker broker;
  MqttProbe probe(broker, {"homeassistant/#", "ovt/f/sensor/#"});
  ASSERT_TRUE(probe.waitUntilSubscribed());
  {
    fleet::FleetGateway gateway(options(broker));
    // docs.ruuvi.com's RAWv2 vectors: every field, then every field not available.
    const FormatReading full = decoded(FrameView::Kind::kManufacturerData, 0x0499,
                                       "0512fc5394c37c0004fffc040cac364200cdcbb8334c884f");
    const FormatReading none = decoded(FrameView::Kind::kManufacturerData, 0x0499,
                                       "058000FFFFFFFF800080008000FFFFFFFFFFFFFFFFFFFFFF");
    // An AltBeacon, which gives a distance.
    const FormatReading altBeacon = decoded(FrameView::Kind::kManufacturerData, 0x0118,
                                            "beac2f234454cf6d4a0fadf2f4911ba9ffa600010002c500");
    // One at a time: a retained message still waiting in the outbox gives way to the
    // newer one of its topic, and this test looks at each reading's own.
    gateway.readingReported("CB:B8:33:4C:88:4F", -75, full, {});
    ASSERT_TRUE(gateway.waitUntilDrained(10s));
    gateway.readingReported("CB:B8:33:4C:88:4F", -76, full, {});  // the same fields: no discovery again
    ASSERT_TRUE(gateway.waitUntilDrained(10s));
    gateway.readingReported("CB:B8:33:4C:88:4F", -77, none, {});
    ASSERT_TRUE(gateway.waitUntilDrained(10s));
    gateway.readingReported("D0:00:00:00:00:01", -59, altBeacon, {1.0, Proximity::kNear});
    ASSERT_TRUE(gateway.waitUntilDrained(10s));
  }
  std::map<std::string, std::vector<json>> byTopic;
  for (const auto& m : probe.messages()) byTopic[m.topic].push_back(json::parse(m.payload));

  const auto& ruuviStates = byTopic["ovt/f/sensor/ruuvi-CBB8334C884F/state"];
  ASSERT_EQ(ruuviStates.size(), 3u);
  EXPECT_EQ(ruuviStates[0]["temperature"], 24.3);
  EXPECT_EQ(ruuviStates[0]["pressure"], 1000.44);
  EXPECT_EQ(ruuviStates[0]["mac"], "CB:B8:33:4C:88:4F");
  EXPECT_EQ(ruuviStates[0]["format"], "ruuvi");
  EXPECT_EQ(ruuviStates[0]["gateway"], "gw1");
  EXPECT_FALSE(ruuviStates[2].contains("temperature"));  // not available: not sent
  EXPECT_EQ(ruuviStates[2]["rssi"], -77);

  const auto& temperature = byTopic["homeassistant/sensor/ovt_ruuvi-CBB8334C884F/temperature/config"];
  ASSERT_EQ(temperature.size(), 1u);  // once for the full reading; the empty one has none
  EXPECT_EQ(temperature[0]["device_class"], "temperature");
  EXPECT_EQ(temperature[0]["unit_of_measurement"], "°C");
  EXPECT_EQ(temperature[0]["state_topic"], "ovt/f/sensor/ruuvi-CBB8334C884F/state");
  EXPECT_EQ(temperature[0]["default_entity_id"], "sensor.ovt_ruuvi-CBB8334C884F_temperature");
  EXPECT_EQ(temperature[0]["device"]["via_device"], "ovtgw_gw1");
  EXPECT_EQ(temperature[0]["origin"]["name"], "orvelant");
  EXPECT_FALSE(temperature[0].contains("object_id"));
  // Discovered twice: for the full reading, and again for the reading of other fields.
  EXPECT_EQ(byTopic["homeassistant/sensor/ovt_ruuvi-CBB8334C884F/rssi/config"].size(), 2u);
  EXPECT_FALSE(byTopic.contains("homeassistant/sensor/ovt_ruuvi-CBB8334C884F/distance/config"));

  const auto& distance = byTopic["homeassistant/sensor/ovt_altbeacon-D00000000001/distance/config"];
  ASSERT_EQ(distance.size(), 1u);
  EXPECT_EQ(distance[0]["enabled_by_default"], false);
  EXPECT_EQ(distance[0]["unit_of_measurement"], "m");
  const auto& altState = byTopic["ovt/f/sensor/altbeacon-D00000000001/state"];
  ASSERT_EQ(altState.size(), 1u);
  EXPECT_EQ(altState[0]["distance"], 1.0);
  EXPECT_EQ(altState[0]["proximity"], "near");
}

TEST_F(GatewayReadings, RepeatedFieldsOfOneFrameKeepApart) {
  MosquittoBroker broker;
  MqttProbe probe(broker, {"ovt/f/sensor/#"});
  ASSERT_TRUE(probe.waitUntilSubscribed());
  {
    fleet::FleetGateway gateway(options(broker));
    gateway.readingReported("A4:C1:38:8D:18:B2", -60,
                            decoded(FrameView::Kind::kServiceData, 0xFCD2, "4002ca0902f0d8"), {});  // two temperatures
    ASSERT_TRUE(gateway.waitUntilDrained(10s));
  }
  const auto messages = probe.messages();
  ASSERT_EQ(messages.size(), 1u);
  const json state = json::parse(messages[0].payload);
  EXPECT_EQ(state["temperature"], 25.06);
  EXPECT_EQ(state["temperature_2"], -100.0);
}

}  // namespace
}  // namespace ovt::testing
