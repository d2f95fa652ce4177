// SPDX-License-Identifier: Apache-2.0
// Topic levels from any text, the fleet's topics, and broker addresses.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "orvelant/fleet/Broker.h"
#include "orvelant/fleet/Topics.h"
#include "support/test_platform.h"

namespace ovt::fleet {
namespace {

// The table is checked in both directions, so no two texts in it can share a level. Letters,
// digits and '-' pass as they are; the other bytes become '_' and two uppercase hex digits, so
// "ü", two bytes in UTF-8, gives "_C3_BC". Empty text becomes a lone "_", which stays distinct
// because a real underscore is written "_5F". The text with the NUL needs its explicit length of
// 3, or the string would end after "n".
TEST(TopicLevelTest, EscapesEverythingThatCouldSplitOrWidenATopic) {
  struct Case {
    std::string text;
    std::string level;
  };
  const Case cases[] = {
      {"FFE0", "FFE0"},
      {"00-1A-2B", "00-1A-2B"},
      {"a/b", "a_2Fb"},
      {"+", "_2B"},
      {"#", "_23"},
      {"", "_"},
      {"_", "_5F"},
      {"_5F", "_5F5F"},
      {"x y", "x_20y"},
      {"$SYS", "_24SYS"},
      {std::string("n\0l", 3), "n_00l"},
      {"ü", "_C3_BC"},
      {"a.b:1", "a_2Eb_3A1"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(escapeTopicLevel(c.text), c.level) << c.text;
    EXPECT_EQ(unescapeTopicLevel(c.level), c.text) << c.level;
  }
}

// "_41" is well-formed hex but stands for 'A', which is never escaped, so accepting it would give
// one text two spellings. "a_", "_2" and "_4" end inside an escape, and the empty level is refused
// because empty text is written "_".
TEST(TopicLevelTest, RefusesLevelsItCannotHaveMade) {
  for (const char* level : {"", "a/b", "_2", "_G0", "_41", "a_", "_4"}) {
    EXPECT_FALSE(unescapeTopicLevel(level)) << level;
  }
}

TEST(FleetTopicsTest, NamesEveryTopicOfTheLayout) {
  const FleetTopics topics("site/1");
  EXPECT_EQ(topics.gatewayStatus("gw+1"), "ovt/site_2F1/gateway/gw_2B1/status");
  EXPECT_EQ(topics.advertisements("gw1"), "ovt/site_2F1/gateway/gw1/adv");
  EXPECT_EQ(topics.event("gw1", "new"), "ovt/site_2F1/gateway/gw1/event/new");
  EXPECT_EQ(topics.sensorState("a/#"), "ovt/site_2F1/sensor/a_2F_23/state");
  EXPECT_EQ(topics.discovery("binary_sensor", "FFE0", "presence"), "homeassistant/binary_sensor/ovt_FFE0/presence/config");
  // The '+' here is a real MQTT wildcard for one level. A gateway named "+" can't be mistaken for
  // it, since its own level is "_2B".
  EXPECT_EQ(topics.allAdvertisements(), "ovt/site_2F1/gateway/+/adv");
  // Runs advertisements() backwards and undoes the escaping. A topic under another fleet's name
  // gives no value instead of a wrong gateway.
  EXPECT_EQ(topics.gatewayOf("ovt/site_2F1/gateway/gw_2B1/adv"), "gw+1");
  EXPECT_FALSE(topics.gatewayOf("ovt/other/gateway/gw1/adv"));
}

// The scheme sets the default port, 1883 or 8883 with TLS, and an explicit port overrides it. The
// path names the fleet, and the brackets of an IPv6 host are stripped.
TEST(BrokerOptionsTest, ReadsAddresses) {
  auto plain = BrokerOptions::parse("mqtt://broker.lan");
  EXPECT_EQ(plain.host, "broker.lan");
  EXPECT_EQ(plain.port, 1883);
  EXPECT_FALSE(plain.tls);
  EXPECT_EQ(plain.fleet, "default");
  auto tls = BrokerOptions::parse("mqtts://10.0.0.2:9000/warehouse");
  EXPECT_TRUE(tls.tls);
  EXPECT_EQ(tls.port, 9000);
  EXPECT_EQ(tls.fleet, "warehouse");
  EXPECT_EQ(BrokerOptions::parse("mqtts://h").port, 8883);
  EXPECT_EQ(BrokerOptions::parse("mqtt://[::1]:1884").host, "::1");
  // A fleet is one non-empty path level, so both "/a/b" and a bare "/" are refused. User names in
  // the address are refused too; credentials come through loadCredentials().
  for (const char* bad : {"tcp://h", "mqtt://", "mqtt://h:0", "mqtt://h:x", "mqtt://h/a/b", "mqtt://h/",
                          "mqtt://u:p@h", "mqtt://u@h:1883"}) {
    EXPECT_THROW(BrokerOptions::parse(bad), std::invalid_argument) << bad;
  }
}

TEST(BrokerOptionsTest, TakesCredentialsFromAFileOrTheEnvironment) {
  testing::TempDir dir;
  // The first line is the user name and the second the password. CRLF endings must not end up in
  // either, while the space inside the password must stay.
  std::ofstream(dir.path() / "mqtt.secret") << "user1\r\npass word\r\n";
  BrokerOptions options;
  options.loadCredentials(dir.path() / "mqtt.secret");
  EXPECT_EQ(options.username, "user1");
  EXPECT_EQ(options.password, "pass word");
  EXPECT_THROW(options.loadCredentials(dir.path() / "missing"), std::runtime_error);

  ::setenv("OVT_MQTT_USERNAME", "env-user", 1);
  ::setenv("OVT_MQTT_PASSWORD", "env-pass", 1);
  BrokerOptions fromEnvironment;
  fromEnvironment.loadCredentials(std::nullopt);
  EXPECT_EQ(fromEnvironment.username, "env-user");
  EXPECT_EQ(fromEnvironment.password, "env-pass");
  EXPECT_EQ(fromEnvironment.describe().find("env-pass"), std::string::npos);
}

}  // namespace
}  // namespace ovt::fleet
