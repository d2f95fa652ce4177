// SPDX-License-Identifier: Apache-2.0
// store_logger HOME ROWS TAG: an application that logs readings without pause, for the
// tests that share a store between processes or kill a writer. Logs ROWS readings (0:
// until killed) into the store in HOME with Full durability, the n-th (from 0) with
// beaconId "TAG-n", and writes "n\n" to stdout as soon as its loggingForSensor returned.
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "orvelant/OVTBeaconDataModel.h"
#include "orvelant/OVTDataManager.h"
#include "orvelant/platform/Platform.h"

int main(int argc, char** argv) {
  if (argc != 4) return 2;
  ovt::Platform platform;
  platform.documentsDirectory = argv[1];
  platform.log = std::make_shared<ovt::NullLogSink>();
  platform.storeDurability = ovt::StoreDurability::Full;
  ovt::Platform::install(platform);
  const long rows = std::atol(argv[2]);
  const std::string tag = argv[3];
  auto log = ovt::OVTDataManager::shareInstance();
  for (long n = 0; rows == 0 || n < rows; ++n) {
    const auto record = ovt::OVTBeaconDataModel::initWithDictionary(
        {{"beaconType", std::int64_t{1}}, {"beaconId", tag + "-" + std::to_string(n)}, {"rssi", std::int64_t{-60}}});
    log->loggingForSensor(*record);
    const std::string line = std::to_string(n) + "\n";
    if (write(STDOUT_FILENO, line.data(), line.size()) != static_cast<ssize_t>(line.size())) return 1;
  }
  return 0;
}
