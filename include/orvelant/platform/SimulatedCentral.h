// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "orvelant/export.h"
#include "orvelant/platform/BleCentral.h"

namespace ovt {

/// One call made to a SimulatedCentral, as it was made.
struct CentralCall {
  enum class Kind { Scan, StopScan };
  Kind kind = Kind::Scan;
  /// Scan only: the service filter as given (nullopt: none) and the duplicates option.
  std::optional<std::vector<std::string>> services;
  bool allowDuplicates = false;
};

/// A scriptable Bluetooth LE central, for tests, demos and applications' own tests.
///
/// The central side keeps the BleCentral contract; the script drives the radio:
/// - Power: the central starts in the state it was made with and reports it once to its
///   delegate, on its queue, soon after creation. setState() changes the state and
///   reports the change on the queue. Leaving PoweredOn ends a running scan, as the phone
///   OS does; the scan has to be started again.
/// - Scanning: scanForPeripheralsWithServices() starts (or restarts, with new settings) a
///   scan while powered on; while not powered on the call is recorded and ignored.
///   stopScan() ends it.
/// - Advertisements: inject() hands one over. Its service UUIDs take the form every
///   backend gives them, serviceUuidString() ("fff0" becomes "FFF0"); texts that are no
///   UUID are left out. It goes through the queue, in injection order, and is received
///   when its turn comes (so after a scan start posted before it, such as the one of
///   startLeScan) only if a scan runs then, the advertisement passes the scan's filter (one
///   of its service UUIDs equals a filter entry, read as serviceUuidString() gives it) and,
///   for a scan without duplicates, no advertisement with the same address was received in
///   this scan yet (advertisements without an address always count as new). A received
///   advertisement is delivered to the delegate at once; every other one is dropped.
/// - Every scan and stopScan call is recorded, in order (calls()).
///
/// Thread-safe. No member function waits for the queue except waitUntilIdle(), and no lock
/// of the central is held while the delegate runs, so the delegate may call back into it.
class OVT_EXPORT SimulatedCentral final : public BleCentral {
 public:
  /// Reports to `delegate` on `queue` until detach(); the first report is posted here.
  SimulatedCentral(BleCentralDelegate& delegate, std::shared_ptr<DispatchQueue> queue, CentralState initialState);
  ~SimulatedCentral() override;
  SimulatedCentral(const SimulatedCentral&) = delete;
  SimulatedCentral& operator=(const SimulatedCentral&) = delete;

  CentralState state() const override;
  void scanForPeripheralsWithServices(std::optional<std::vector<std::string>> services,
                                      bool allowDuplicates) override;
  void stopScan() override;
  bool isScanning() const override;

  /// The script: the adapter's power state changes to `state` (reported even when equal).
  void setState(CentralState state);
  /// The script: `advertisement` is on the air (received or dropped on the queue, see above).
  void inject(Advertisement advertisement);
  /// The calls made so far, oldest first.
  std::vector<CentralCall> calls() const;
  /// Waits until the queue has run every task posted to it, also tasks posted by those
  /// tasks; false when that did not happen within `timeout`. Must not be called on the queue.
  bool waitUntilIdle(std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
  /// The queue on which the delegate hears from this central.
  const std::shared_ptr<DispatchQueue>& queue() const;
  /// No report reaches the delegate after this returns, except one already running.
  /// For an owner whose delegate goes away before the central does.
  void detach();

 private:
  struct Shared;
  std::shared_ptr<Shared> shared_;
};

/// The simulated Bluetooth of a test or demo: its factory() goes into Platform::makeCentral,
/// and it keeps every central that factory made, so the script can reach the central the
/// engine created. Copies share the same environment; the factory keeps it alive.
class OVT_EXPORT SimulatedBluetooth {
 public:
  /// Centrals made from now on start in `initialState`.
  explicit SimulatedBluetooth(CentralState initialState = CentralState::PoweredOn);

  /// Makes SimulatedCentrals; when the engine drops one, it is detached from its delegate.
  CentralFactory factory() const;
  void setInitialState(CentralState state);
  /// Every central made so far, oldest first.
  std::vector<std::shared_ptr<SimulatedCentral>> centrals() const;
  /// The most recent central; null before the first.
  std::shared_ptr<SimulatedCentral> central() const;

 private:
  struct Shared;
  std::shared_ptr<Shared> shared_;
};

}  // namespace ovt
