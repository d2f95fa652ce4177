// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "orvelant/OVTBeaconDataModel.h"

namespace ovt {

class OVTContextManager;

/// What the context manager tells the application. Every callback is optional: an empty
/// slot is a callback the delegate does not implement, and the engine tests the slot
/// before every call (whether the byte list is built, and whether a lost record is logged,
/// depend on it).
///
/// Each callback gets the context manager first. It runs on the thread of the event that
/// caused it (the operations queue for advertisements and Bluetooth power, the main queue
/// for lost timers, the location service's thread for region and ranging reports, the
/// calling thread for stopLeScan), with the engine's lock held, and the engine waits for
/// it to return. Inside a callback the delegate may call any class-level operation of
/// OVTContextManager (stopLeScan, startLeScan, setDelegate, the log reads, ...) and may read
/// the records it is given; it must not add records to or remove records from the list.
///
/// The engine does not own the delegate: the application keeps it alive while it is set.
struct OVTContextManagerDelegate {
  /// One record: just created, a sensor record just updated by an advertisement, or a
  /// record whose presence status has just changed.
  std::function<void(OVTContextManager& manager, const BeaconRecord& record)> contextManagerForBeacon;
  /// Every known record (the engine's live list, valid during the call), after a ranging
  /// report that held at least one beacon.
  std::function<void(OVTContextManager& manager, const std::vector<BeaconRecord>& sensors)>
      contextManagerDidRangeBeaconSensors;
  /// The manufacturer data of one accepted advertisement: one "%02X" text per byte, in order.
  std::function<void(OVTContextManager& manager, const std::vector<std::string>& bytes)> contextManagerDidByteArray;
  /// A present sensor, or a new one, reporting an emergency value of 1 or more.
  std::function<void(OVTContextManager& manager, const BeaconRecord& record)> emergencyCallbackForBeacon;
};

}  // namespace ovt
