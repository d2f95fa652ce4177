// SPDX-License-Identifier: Apache-2.0
#include <mutex>

#include "orvelant/platform/SimulatedCentral.h"

namespace ovt {
namespace {

// What the engine owns: its central goes quiet when the engine lets go of it, while the
// script may still hold the central itself.
class CentralHandle final : public BleCentral {
 public:
  explicit CentralHandle(std::shared_ptr<SimulatedCentral> central) : central_(std::move(central)) {}
  // The list in SimulatedBluetooth holds the central too, so dropping this reference alone would
  // not destroy it; detach() is called here instead of leaving it to the central's destructor.
  ~CentralHandle() override { central_->detach(); }
  CentralHandle(const CentralHandle&) = delete;
  CentralHandle& operator=(const CentralHandle&) = delete;

  CentralState state() const override { return central_->state(); }
  void scanForPeripheralsWithServices(std::optional<std::vector<std::string>> services,
                                      bool allowDuplicates) override {
    central_->scanForPeripheralsWithServices(std::move(services), allowDuplicates);
  }
  void stopScan() override { central_->stopScan(); }
  bool isScanning() const override { return central_->isScanning(); }

 private:
  std::shared_ptr<SimulatedCentral> central_;
};

}  // namespace

// Held by the SimulatedBluetooth and by each factory it hands out, so a factory goes on working
// after the SimulatedBluetooth is gone. The mutex guards the state and the list.
struct SimulatedBluetooth::Shared {
  mutable std::mutex mutex;
  CentralState initialState;
  std::vector<std::shared_ptr<SimulatedCentral>> centrals;
};

SimulatedBluetooth::SimulatedBluetooth(CentralState initialState) : shared_(std::make_shared<Shared>()) {
  shared_->initialState = initialState;
}

CentralFactory SimulatedBluetooth::factory() const {
  return [shared = shared_](BleCentralDelegate& delegate,
                            std::shared_ptr<DispatchQueue> queue) -> std::unique_ptr<BleCentral> {
    std::lock_guard lock(shared->mutex);
    // The initial state is read when the factory is called, not when it was made, so
    // setInitialState() reaches the centrals made later and leaves existing ones alone.
    auto central = std::make_shared<SimulatedCentral>(delegate, std::move(queue), shared->initialState);
    shared->centrals.push_back(central);
    return std::make_unique<CentralHandle>(std::move(central));
  };
}

void SimulatedBluetooth::setInitialState(CentralState state) {
  std::lock_guard lock(shared_->mutex);
  shared_->initialState = state;
}

std::vector<std::shared_ptr<SimulatedCentral>> SimulatedBluetooth::centrals() const {
  std::lock_guard lock(shared_->mutex);
  // A copy, so the caller can walk it without the lock while the factory adds more.
  return shared_->centrals;
}

std::shared_ptr<SimulatedCentral> SimulatedBluetooth::central() const {
  std::lock_guard lock(shared_->mutex);
  // The one made last; null until the factory has made one.
  return shared_->centrals.empty() ? nullptr : shared_->centrals.back();
}

}  // namespace ovt
