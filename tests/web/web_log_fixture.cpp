// SPDX-License-Identifier: Apache-2.0
// Writes a sensor log for the web view's tests and benchmarks through the library's own
// writer: web_log_fixture HOME ROWS KEY... logs ROWS readings of each KEY, one second
// apart from 2026-12-18 08:00:00 UTC, with readings that follow the row's number:
// temperature 20 + (i % 10) / 10, humidity 40 + i % 7, battery 100 - i % 5,
// rssi -50 - i % 30. The unique id is "id of KEY".
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "orvelant/OVTBeaconDataModel.h"
#include "orvelant/OVTDataManager.h"
#include "orvelant/platform/Platform.h"

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: web_log_fixture HOME ROWS KEY...\n");
    return 2;
  }
  ovt::Platform platform;
  platform.documentsDirectory = argv[1];
  platform.storeDurability = ovt::StoreDurability::Normal;
  platform.log = std::make_shared<ovt::NullLogSink>();
  ovt::Platform::install(std::move(platform));
  const long rows = std::strtol(argv[2], nullptr, 10);
  const ovt::Date start{std::chrono::seconds(1797580800)};
  auto log = ovt::OVTDataManager::shareInstance();
  for (long i = 0; i < rows; ++i) {
    for (int k = 3; k < argc; ++k) {
      const std::string key = argv[k];
      ovt::SensorDictionary d{{"beaconType", std::int64_t{1}},
                              {"uuid", key},
                              {"rssi", std::int64_t{-50 - i % 30}},
                              {"status", std::int64_t{1}},
                              {"statusUpdatedDate", start + std::chrono::seconds(i)},
                              {"emergency", std::int64_t{0}},
                              {"battery", std::int64_t{100 - i % 5}},
                              {"temperature", std::to_string(20 + i % 10 / 10.0).substr(0, 4)},
                              {"humidity", std::to_string(40 + i % 7)},
                              {"uniqueId", "id of " + key}};
      log->loggingForSensor(*ovt::OVTBeaconDataModel::initWithDictionary(d));
    }
  }
  return 0;
}
