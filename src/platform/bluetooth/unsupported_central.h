// SPDX-License-Identifier: Apache-2.0
#pragma once

#include "orvelant/export.h"

#include <atomic>
#include <memory>

#include "orvelant/platform/BleCentral.h"
#include "orvelant/platform/DispatchQueue.h"

namespace ovt::detail {

// A central for a machine without Bluetooth LE: it reports Unsupported once and
// never delivers an advertisement. Destroying it before that report ran cancels it
// (waiting for it when it is running on another thread).
class OVT_EXPORT UnsupportedCentral final : public BleCentral {
 public:
  UnsupportedCentral(BleCentralDelegate& delegate, std::shared_ptr<DispatchQueue> queue);
  ~UnsupportedCentral() override;
  CentralState state() const override { return CentralState::Unsupported; }
  void scanForPeripheralsWithServices(std::optional<std::vector<std::string>>, bool) override {}
  void stopScan() override {}
  bool isScanning() const override { return false; }

 private:
  std::shared_ptr<DispatchQueue> queue_;
  std::shared_ptr<std::atomic<bool>> alive_ = std::make_shared<std::atomic<bool>>(true);
};

}  // namespace ovt::detail
