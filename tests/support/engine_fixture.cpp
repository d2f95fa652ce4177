// SPDX-License-Identifier: Apache-2.0
#include "support/engine_fixture.h"

#include <fmt/format.h>

namespace ovt::testing {
namespace {
std::string uuidOf(const BeaconRecord& record) { return record->uuid().value_or("<none>"); }
}  // namespace

RecordingDelegate::RecordingDelegate() {
  delegate.contextManagerForBeacon = [this](OVTContextManager&, const BeaconRecord& record) {
    {
      // This lock ends with its block because add() takes the same non-recursive mutex; holding it
      // over that call would deadlock. The record is stored before its line is added, so a test
      // that sees the line also finds the record in reported().
      std::lock_guard lock(mutex_);
      reported_.push_back(record);
    }
    add(fmt::format("forBeacon {} {}", uuidOf(record), record->status()));
  };
  delegate.emergencyCallbackForBeacon = [this](OVTContextManager&, const BeaconRecord& record) {
    add(fmt::format("emergency {} {}", uuidOf(record), record->status()));
  };
  delegate.contextManagerDidByteArray = [this](OVTContextManager&, const std::vector<std::string>& bytes) {
    {
      // As above, the bytes are in place before the event line that announces them, and the lock
      // is free again for add().
      std::lock_guard lock(mutex_);
      lastBytes_ = bytes;
    }
    add(fmt::format("bytes {}", bytes.size()));
  };
  delegate.contextManagerDidRangeBeaconSensors = [this](OVTContextManager&, const std::vector<BeaconRecord>& list) {
    add(fmt::format("ranged {}", list.size()));
  };
}

std::vector<std::string> RecordingDelegate::events() const {
  std::lock_guard lock(mutex_);
  return events_;
}

std::vector<std::string> RecordingDelegate::takeEvents() {
  std::lock_guard lock(mutex_);
  // Taking the lines and leaving an empty list happen under one lock, so an event added by another
  // thread meanwhile falls into this call or the next, never both or neither.
  return std::exchange(events_, {});
}

std::vector<BeaconRecord> RecordingDelegate::reported() const {
  std::lock_guard lock(mutex_);
  return reported_;
}

std::vector<std::string> RecordingDelegate::lastBytes() const {
  std::lock_guard lock(mutex_);
  return lastBytes_;
}

void RecordingDelegate::add(std::string event) {
  std::lock_guard lock(mutex_);
  events_.push_back(std::move(event));
}

std::vector<std::uint8_t> Reading::bytes() const {
  // Counting from 0, the replaceable bytes are txPower at 4, emergency at 6 and idByte at 12; the
  // other 19 are fixed.
  return {0x29, 0x09, 0xD7, 0x11, txPower, 0x64, emergency, 0x00, 0x1A, 0x2B, 0x3C,
          0x4D, idByte, 0xFF, 0x38, 0x00, 0x10, 0x03, 0xE8, 0x01, 0x02, 0x0A};
}

Advertisement sensorAdvertisement(const std::string& serviceUuid, Reading reading, long rssi) {
  Advertisement advertisement;
  advertisement.manufacturerData = reading.bytes();
  advertisement.serviceUuids = {serviceUuid};
  advertisement.rssi = rssi;
  return advertisement;
}

QueueGate::QueueGate(DispatchQueue& queue) {
  // The task blocks its queue's thread until open_ is set. A shared future can be copied along
  // with the lambda, and it keeps the shared state alive by itself, even after the gate is gone.
  queue.async([gate = open_.get_future().share()] { gate.wait(); });
}

void QueueGate::release() {
  // A second set_value() would throw, and the destructor releases again after an explicit
  // release(), so repeated calls must do nothing.
  if (std::exchange(released_, true)) return;
  open_.set_value();
}

EngineTest::EngineTest() {
  env.platform.makeCentral = bluetooth.factory();
  env.platform.makeLocationManager = locationServices.factory();
  env.platform.storeDurability = StoreDurability::Normal;
  env.install();
}

// The shared instance outlives the test: it must not call a delegate that is gone.
EngineTest::~EngineTest() {
  if (bluetooth.central()) OVTContextManager::setDelegate(nullptr);
}

OVTContextManager& EngineTest::engine() {
  auto manager = OVTContextManager::shareInstance();
  // ADD_FAILURE records the failure and goes on; a fatal ASSERT cannot be used in a function that
  // returns a value.
  if (!central().waitUntilIdle()) ADD_FAILURE() << "the operations queue did not settle";
  return *manager;
}

SimulatedCentral& EngineTest::central() {
  auto central = bluetooth.central();
  // The central is made through the factory when the engine starts, so the first caller creates
  // the shared instance and then looks again.
  if (!central) {
    OVTContextManager::shareInstance();
    central = bluetooth.central();
  }
  return *central;
}

SimulatedLocationManager& EngineTest::location() {
  auto manager = locationServices.manager();
  if (!manager) {
    OVTContextManager::shareInstance();
    manager = locationServices.manager();
  }
  return *manager;
}

void EngineTest::settle() {
  central();  // the engine and its backends exist
  if (!waitUntilQuiet(bluetooth, locationServices)) ADD_FAILURE() << "the engine's queues did not settle";
}

void EngineTest::record() { OVTContextManager::setDelegate(&recorder.delegate); }

void EngineTest::startSensorScan() {
  // Going through engine() first lets the central's first report be handled before the scan is
  // requested.
  engine();
  OVTContextManager::setBeaconType(1);
  OVTContextManager::startLeScan();
  settle();
}

void EngineTest::hear(const std::string& uuid, Reading reading, long rssi) {
  central().inject(sensorAdvertisement(uuid, reading, rssi));
  settle();
}

std::size_t EngineTest::logCount() {
  std::size_t count = 0;
  bool called = false;
  // The block writes to local variables by reference, so it must run before this call returns. If
  // it has not, the test fails and the count returned is 0.
  OVTContextManager::selectBeaconLogAllCountWithCompletionBlock([&](std::size_t n) {
    count = n;
    called = true;
  });
  EXPECT_TRUE(called) << "the count calls back before it returns";
  return count;
}

}  // namespace ovt::testing
