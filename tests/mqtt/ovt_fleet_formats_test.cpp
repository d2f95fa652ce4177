// ovt scan --formats over a fleet: three gateways replaying what their rooms heard of
// open-format devices give a fleet engine the same readings one radio hearing everything gives.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <fmt/format.h>

#include <fstream>
#include <map>
#include <sstream>

#include "mosquitto_broker.h"
#include "ovt_process.h"
#include "support/test_platform.h"

namespace ovt::testing {
namespace {

using nlohmann::json;

constexpr const char* kStartTime = "1800000000";

// The reading lines of a scan's output, without what depends on the receiver.
std::vector<std::string> readings(const std::string& out) {
  std::vector<std::string> lines;
  std::istringstream text(out);
  std::string line;
  while (std::getline(text, line)) {
    const json event = json::parse(line);
    if (event["event"] == "reading") lines.push_back(event.dump());
  }
  return lines;
}

TEST(OvtFleetFormats, ThreeGatewaysGiveTheReadingsOfOneRadio) {
#ifdef OVT_SANITIZED
  GTEST_SKIP() << "five instrumented processes: the plain build runs this";
#endif
  if (!mosquittoInstalled()) GTEST_SKIP() << "mosquitto is not installed";
  TempDir dir;
  // Devices of each format (the vectors of beacon_formats_test.cpp), each heard loudest
  // in its own room and, some of them, weaker in a neighbouring one too.
  struct Device {
    std::string address;
    std::string data;  // the capture line's "svc" or "mfg" part
  };
  const std::vector<Device> devices{
      {"A4:C1:38:8D:18:B2", R"("svc":{"FCD2":"40003F015E02820803AC170C830B"})"},
      {"C1:02:03:04:05:06", R"("svc":{"FEAA":"10F803676F6F2E676C2F417131387A46"})"},
      {"CB:B8:33:4C:88:4F", R"("mfg":"99040512FC5394C37C0004FFFC040CAC364200CDCBB8334C884F")"},
      {"D0:00:00:00:00:01", R"("mfg":"1801BEAC2F234454CF6D4A0FADF2F4911BA9FFA600010002C500")"},
      {"A4:C1:38:00:00:01", R"("svc":{"181A":"B2188D38C1A4FC08A816540B5D1704"})"},
      {"A4:C1:38:00:00:02", R"("svc":{"181A":"A4C1388D18B200E63A5D0B5417"})"},
  };
  constexpr int kRooms = 3;
  std::vector<std::string> everything;
  std::vector<std::vector<std::string>> rooms(kRooms);
  for (int n = 0; n < 6; ++n) {
    for (std::size_t d = 0; d < devices.size(); ++d) {
      const double t = n + 0.05 * static_cast<double>(d);
      const auto line = [&](int rssi) {
        return fmt::format(R"({{"t":{:.6f},"type":"adv","rssi":{},"addr":"{}",{}}})", t, rssi, devices[d].address,
                           devices[d].data);
      };
      const int room = static_cast<int>(d) % kRooms;
      const int loud = -60 - n;
      everything.push_back(line(loud));
      rooms[room].push_back(line(loud));
      if (d % 2 == 0) rooms[(room + 1) % kRooms].push_back(line(loud - 15));
    }
  }
  auto write = [&](const std::string& name, const std::vector<std::string>& lines) {
    std::ofstream out(dir.path() / name);
    for (const auto& l : lines) out << l << '\n';
    return (dir.path() / name).string();
  };
  MosquittoBroker broker;
  OvtProcess fleet(dir.path(), "fleet", dir.path() / "fleet-home",
                   {"-v", "scan", "--source", broker.url("f"), "--fast", "--gateways", std::to_string(kRooms),
                    "--start-time", kStartTime, "--format", "jsonl", "--formats", "all"});
  ASSERT_TRUE(fleet.waitForError("Starting to scan for Eddystones")) << fleet.err();
  std::vector<std::unique_ptr<OvtProcess>> gateways;
  for (int r = 0; r < kRooms; ++r) {
    const std::string name = fmt::format("room{}", r);
    gateways.push_back(std::make_unique<OvtProcess>(
        dir.path(), name, dir.path() / (name + "-home"),
        std::vector<std::string>{"gateway", "--mqtt", broker.url("f"), "--gateway-id", name, "--source",
                                 "replay:" + write(name + ".jsonl", rooms[r]), "--fast", "--start-time", kStartTime,
                                 "--duration", "10", "--no-discovery"}));
  }
  OvtProcess radio(dir.path(), "radio", dir.path() / "radio-home",
                   {"scan", "--source", "replay:" + write("everything.jsonl", everything), "--fast", "--start-time",
                    kStartTime, "--duration", "10", "--format", "jsonl", "--formats", "all"});
  ASSERT_EQ(radio.wait(), 0) << radio.err();
  for (auto& gateway : gateways) EXPECT_EQ(gateway->wait(), 0) << gateway->err();
  ASSERT_EQ(fleet.wait(), 0) << fleet.err();

  const auto radioReadings = readings(radio.out());
  EXPECT_EQ(radioReadings.size(), 6u * devices.size() - 5);  // the BTHome device's repeats dropped
  EXPECT_EQ(readings(fleet.out()), radioReadings);
}

}  // namespace
}  // namespace ovt::testing
