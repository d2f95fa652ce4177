#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <optional>
#include <string>

#include "orvelant/OVTBeaconDataModel.h"
#include "support/store_child_process.h"
#include "support/test_platform.h"

namespace ovt::testing {

// A test platform for the store: in a child process of a restart test its Documents
// directory is the parent's. Installed by the constructor.
struct StorePlatform : TestPlatform {
  explicit StorePlatform(StoreDurability durability = StoreDurability::Full) {
    if (auto documents = childDocuments()) platform.documentsDirectory = *documents;
    platform.storeDurability = durability;
    install();
  }
  std::filesystem::path documentsDirectory() const { return platform.documentsDirectory; }
  std::filesystem::path storeFile() const { return documentsDirectory() / "ServiceModel.sqlite"; }
};

// A sensor record as the scanner makes it (every field set).
inline BeaconRecord sensorRecord(const std::string& uniqueId = "0A-1B-2C-3D-4E-5F", std::int64_t rssi = -67) {
  SensorDictionary d{{"beaconType", std::int64_t{1}},
                     {"beaconId", uniqueId},
                     {"uuid", std::string("6E400001-B5A3-F393-E0A9-E50E24DCCA9E")},
                     {"rssi", rssi},
                     {"txPower", std::int64_t{195}},
                     {"status", std::int64_t{1}},
                     {"statusUpdatedDate", Date(std::chrono::seconds(1458000000))},
                     {"emergency", std::int64_t{0}},
                     {"battery", std::int64_t{90}},
                     {"temperature", std::string("23.45")},
                     {"humidity", std::string("45.20")},
                     {"uniqueId", uniqueId},
                     {"tbd", std::string("0A0B0C")},
                     {"xAccel", std::string("-12")},
                     {"yAccel", std::string("3")},
                     {"zAccel", std::string("1021")}};
  return OVTBeaconDataModel::initWithDictionary(d);
}

// What a callback saw: its argument and whether it ran on the main queue.
template <typename T>
struct Delivery {
  T value{};
  bool onMainQueue = false;
};

// The result of a future, or a test failure after a deadline that no healthy run meets.
template <typename T>
T waitFor(std::future<T>& future) {
  if (future.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
    ADD_FAILURE() << "the callback did not run";
    return T{};
  }
  return future.get();
}

inline std::string fileBytes(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

}  // namespace ovt::testing
