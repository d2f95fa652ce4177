// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <future>
#include <mutex>
#include <string>
#include <vector>

#include "orvelant/OVTContextManager.h"
#include "orvelant/platform/SimulatedCentral.h"
#include "orvelant/platform/SimulatedLocationManager.h"
#include "orvelant/platform/Simulation.h"
#include "support/test_platform.h"

namespace ovt::testing {

// A delegate with all four callbacks, each written down as one event line:
// "forBeacon <uuid> <status>", "emergency <uuid> <status>", "bytes <count>",
// "ranged <count>". Callbacks run under the engine's lock; the lines have a lock of their own
// so that the test thread may read them at any time.
class RecordingDelegate {
 public:
  RecordingDelegate();
  OVTContextManagerDelegate delegate;

  std::vector<std::string> events() const;
  // The events since the last call.
  std::vector<std::string> takeEvents();
  // The records handed to contextManagerForBeacon, in order.
  std::vector<BeaconRecord> reported() const;
  // The last byte list.
  std::vector<std::string> lastBytes() const;
  void add(std::string event);

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> events_;
  std::vector<BeaconRecord> reported_;
  std::vector<std::string> lastBytes_;
};

// A 22-byte sensor payload: the bytes 29 09 D7 11 C5 64 00 00 1A 2B 3C 4D 5E FF 38 00 10
// 03 E8 01 02 0A with the emergency, transmit power and last identifier bytes replaced.
struct Reading {
  std::uint8_t emergency = 0;
  std::uint8_t txPower = 0xC5;
  std::uint8_t idByte = 0x5E;
  std::vector<std::uint8_t> bytes() const;
};

Advertisement sensorAdvertisement(const std::string& serviceUuid, Reading reading = {}, long rssi = -60);

// Holds a threaded queue until release() (or the gate's end): what is posted meanwhile
// waits, so that a test can look at the state before the queue's reports arrive.
class QueueGate {
 public:
  explicit QueueGate(DispatchQueue& queue);
  ~QueueGate() { release(); }
  QueueGate(const QueueGate&) = delete;
  QueueGate& operator=(const QueueGate&) = delete;
  void release();

 private:
  std::promise<void> open_;
  bool released_ = false;
};

// The engine on a test platform with simulated Bluetooth (powered on unless the test says
// otherwise before engine()) and simulated location services.
class EngineTest : public ::testing::Test {
 protected:
  EngineTest();
  ~EngineTest() override;

  // The shared context manager, made on first call, with the central's first report
  // handled.
  OVTContextManager& engine();
  SimulatedCentral& central();
  SimulatedLocationManager& location();
  // Waits until the engine's queues and the simulated backends have nothing left to do.
  void settle();
  // The delegate records from now on.
  void record();
  // Sensor mode, scanning.
  void startSensorScan();
  // `reading` of the sensor `uuid` arrives and is handled.
  void hear(const std::string& uuid, Reading reading = {}, long rssi = -60);
  // The log's row count, through the store.
  std::size_t logCount();
  std::vector<std::string> logLines() const { return env.log->lines(); }

  TestPlatform env;
  SimulatedBluetooth bluetooth;
  SimulatedLocation locationServices;
  RecordingDelegate recorder;
};

}  // namespace ovt::testing
