// The access control shipped in examples/mosquitto/acl, on a real mosquitto: each
// gateway's user writes only under its own gateway id, the fleet reader only reads.
#include <gtest/gtest.h>

#include <algorithm>

#include "mosquitto_broker.h"
#include "mqtt_probe.h"
#include "mqtt_publisher.h"

namespace ovt::testing {
namespace {

const BrokerUser kKitchen{"kitchen", "kitchen-secret"};
const BrokerUser kHall{"hall", "hall-secret"};
const BrokerUser kReader{"fleet-reader", "reader-secret"};

TEST(FleetAccessTest, EachGatewayWritesOnlyUnderItsOwnIdAndTheReaderOnlyReads) {
  if (!mosquittoInstalled()) GTEST_SKIP() << "mosquitto is not installed";
  MosquittoBroker broker(BrokerAccess{{kKitchen, kHall, kReader}, OVT_EXAMPLES_DIR "/mosquitto/acl"});
  MqttProbe reader(broker, {"ovt/home/#"}, "", kReader);
  ASSERT_TRUE(reader.waitUntilSubscribed());

  struct Case {
    const char* what;
    const BrokerUser& who;
    const char* topic;
    bool retain;
    bool delivered;
  };
  const Case cases[] = {
      {"a gateway's own batch", kKitchen, "ovt/home/gateway/kitchen/adv", false, true},
      {"a gateway's own status", kKitchen, "ovt/home/gateway/kitchen/status", true, true},
      {"a sensor's state, shared by the gateways", kHall, "ovt/home/sensor/C0DE/state", true, true},
      {"an end forged for another gateway", kKitchen, "ovt/home/gateway/hall/adv", false, false},
      {"another gateway's status forged offline", kKitchen, "ovt/home/gateway/hall/status", true, false},
      {"a ghost gateway's retained online", kKitchen, "ovt/home/gateway/ghost/status", true, false},
      {"another fleet", kHall, "ovt/other/gateway/hall/adv", false, false},
      {"the reader writing", kReader, "ovt/home/gateway/kitchen/adv", false, false},
  };
  // A client of its own for each (mosquitto may drop a client it refused), each publish
  // answered before the next: what the broker lets through reaches the reader in this order.
  for (const auto& c : cases) {
    MqttPublisher publisher(broker, c.who);
    ASSERT_TRUE(publisher.waitUntilConnected()) << c.what;
    EXPECT_EQ(MqttPublisher::accepted(publisher.publish(c.topic, c.what, c.retain)), c.delivered) << c.what;
  }
  MqttPublisher hall(broker, kHall);
  ASSERT_TRUE(hall.waitUntilConnected());
  ASSERT_TRUE(MqttPublisher::accepted(hall.publish("ovt/home/gateway/hall/adv", "marker")));
  ASSERT_TRUE(reader.waitFor([](auto& m) { return !m.empty() && m.back().payload == "marker"; }));
  const auto received = reader.messages();
  for (const auto& c : cases) {
    const bool got = std::any_of(received.begin(), received.end(), [&](const ReceivedMessage& m) {
      return m.topic == c.topic && m.payload == c.what;
    });
    EXPECT_EQ(got, c.delivered) << c.what;
  }

  // Nobody gets in without a user of the password file.
  MqttPublisher anonymous(broker);
  EXPECT_FALSE(anonymous.waitUntilConnected());
}

}  // namespace
}  // namespace ovt::testing
