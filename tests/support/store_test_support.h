// SPDX-License-Identifier: Apache-2.0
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

// The result of a future, or a test failure after a deadline that no healthy run meets.
template <typename T>
T waitFor(std::future<T>& future) {
  if (future.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
    ADD_FAILURE() << "the callback did not run";
    return T{};
  }
  return future.get();
}

// What a callback saw: its argument, whether it ran on the main queue, and whether it
// had run when the operation returned.
template <typename T>
struct Delivery {
  T value{};
  bool onMainQueue = false;
  bool beforeReturn = false;
};

// Keeps a threaded queue busy until released, so that whatever is posted to it meanwhile
// runs only afterwards.
class QueueHold {
 public:
  explicit QueueHold(DispatchQueue& queue) {
    queue.async([future = released_.get_future().share()] { future.wait(); });
  }
  ~QueueHold() { release(); }
  void release() {
    if (!done_) released_.set_value();
    done_ = true;
  }

 private:
  std::promise<void> released_;
  bool done_ = false;
};

// Calls `operation` with a callback that reports what it saw; the main queue is held
// while the operation runs, so a posted callback is seen as not run before returning.
template <typename T, typename Operation, typename Convert>
Delivery<T> deliver(DispatchQueue& mainQueue, Operation operation, Convert convert) {
  std::promise<Delivery<T>> done;
  auto future = done.get_future();
  QueueHold hold(mainQueue);
  operation([&](auto argument) { done.set_value({convert(argument), mainQueue.isCurrent()}); });
  const bool ran = future.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
  hold.release();
  auto delivery = waitFor(future);
  delivery.beforeReturn = ran;
  return delivery;
}


inline std::string fileBytes(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

}  // namespace ovt::testing
