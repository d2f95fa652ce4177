// SPDX-License-Identifier: Apache-2.0
// The gateway under its unit's restrictions (run_like_unit.sh applies them without
// systemd), configured as the unit says, against a real mosquitto.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "mosquitto_broker.h"
#include "mqtt_probe.h"
#include "ovt_process.h"
#include "support/test_platform.h"

namespace ovt::testing {
namespace {

TEST(OvtService, TheTemplateUnitsGatewayPublishesUnderTheUnitsRestrictions) {
  if (!mosquittoInstalled()) GTEST_SKIP() << "mosquitto is not installed";
  if (::geteuid() != 0) GTEST_SKIP() << "a mount namespace and setpriv need root";
  MosquittoBroker broker;
  TempDir dir;
  // What the administrator writes: /etc/orvelant/home.toml and home.credentials.
  std::filesystem::create_directories(dir.path() / "etc");
  std::ofstream(dir.path() / "etc/home.toml") << "[gateway]\n"
                                              << "mqtt = \"" << broker.url("f") << "\"\n"
                                              << "gateway-id = \"confined\"\n"
                                              << "source = \"simulate:3\"\n"
                                              << "speed = 20\n"
                                              << "log = true\n";
  std::ofstream(dir.path() / "home.credentials") << "gateway\nsecret\n";
  const auto state = dir.path() / "state";
  std::filesystem::create_directories(state);

  MqttProbe probe(broker, {"ovt/f/#"});
  ASSERT_TRUE(probe.waitUntilSubscribed());
  OvtProcess gateway(dir.path(), "gateway",
                     {OVT_RUN_LIKE_UNIT, OVT_GATEWAY_TEMPLATE_UNIT, "home", OVT_BINARY, (dir.path() / "etc").string(),
                      (dir.path() / "home.credentials").string(), state.string()});
  ASSERT_TRUE(probe.waitFor([](const auto& messages) {
    bool online = false, sensor = false;
    for (const auto& m : messages) {
      online = online || (m.topic == "ovt/f/gateway/confined/status" && m.payload == "online");
      sensor = sensor || (m.topic.starts_with("ovt/f/sensor/") && m.topic.ends_with("/state"));
    }
    return online && sensor;
  })) << gateway.err();
  gateway.signal(SIGTERM);
  EXPECT_EQ(gateway.wait(), 0) << gateway.err();
  EXPECT_EQ(probe.messagesUnder("ovt/f/gateway/confined/status").back().payload, "offline");

  // It wrote its state where the unit lets it, as its own user, for that user only.
  for (const char* name : {"FleetOutbox.sqlite", "ServiceModel.sqlite"}) {
    SCOPED_TRACE(name);
    struct stat file {};
    ASSERT_EQ(::stat((state / name).c_str(), &file), 0);
    EXPECT_NE(file.st_uid, 0u);
    EXPECT_EQ(file.st_mode & 077, 0u);
  }
}

}  // namespace
}  // namespace ovt::testing
