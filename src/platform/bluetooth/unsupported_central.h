#pragma once

#include <memory>

#include "orvelant/platform/BleCentral.h"
#include "orvelant/platform/DispatchQueue.h"

namespace ovt::detail {

// A central for a machine without Bluetooth LE: it reports Unsupported once and
// never delivers an advertisement.
class UnsupportedCentral final : public BleCentral {
 public:
  UnsupportedCentral(BleCentralDelegate& delegate, std::shared_ptr<DispatchQueue> queue);
  CentralState state() const override { return CentralState::Unsupported; }
  void scanForPeripheralsWithServices(std::optional<std::vector<std::string>>, bool) override {}
  void stopScan() override {}
  bool isScanning() const override { return false; }
};

}  // namespace ovt::detail
