// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <memory>

#include "orvelant/platform/BleCentral.h"
#include "orvelant/platform/DispatchQueue.h"
#include "platform/bluetooth/bluez/bluez_session.h"

namespace ovt::detail::bluez {

// A Bluetooth LE central over bluetoothd, one of several that may share the
// process's BluezSession: each keeps its own scan and filter, and reports to its
// delegate on its own queue. The state is the one last reported to the delegate, as
// the phone OS updates it just before the callback.
class BluezCentral final : public BleCentral {
 public:
  BluezCentral(BleCentralDelegate& delegate, std::shared_ptr<DispatchQueue> queue,
               std::shared_ptr<BluezSession> session);
  // Waits for a report already running on the queue (unless called on the queue),
  // so must not be called while holding what a delegate callback waits for.
  ~BluezCentral() override;
  BluezCentral(const BluezCentral&) = delete;
  BluezCentral& operator=(const BluezCentral&) = delete;

  CentralState state() const override;
  // Scanning starts once the adapter is powered on, and again each time it comes
  // back; bluetoothd is always asked for duplicates, and `allowDuplicates` false
  // keeps only the first advertisement of each device per scan.
  void scanForPeripheralsWithServices(std::optional<std::vector<std::string>> services,
                                      bool allowDuplicates) override;
  void stopScan() override;
  bool isScanning() const override;

 private:
  class Listener;
  std::shared_ptr<BluezSession> session_;
  std::shared_ptr<DispatchQueue> queue_;
  std::shared_ptr<Listener> listener_;
};

}  // namespace ovt::detail::bluez
