#include <mutex>

#include "orvelant/platform/DispatchQueue.h"
#include "orvelant/platform/SimulatedCentral.h"
#include "orvelant/platform/Uuid.h"
#include "platform/bluetooth/central_link.h"
#include "platform/queue_idle.h"

namespace ovt {
namespace {

// The service UUIDs of an advertisement in the form every backend hands them over
// (serviceUuidString: "fff0" becomes "FFF0"), so that a device has the same sensor key on
// every backend; a text that is no UUID is left out, as no radio carries one.
void normaliseServiceUuids(std::vector<std::string>& uuids) {
  std::vector<std::string> normal;
  normal.reserve(uuids.size());
  for (const auto& text : uuids) {
    if (auto uuid = serviceUuidString(text)) normal.push_back(std::move(*uuid));
  }
  uuids = std::move(normal);
}

}  // namespace

// The link the queued reports go through, and the calls made so far.
struct SimulatedCentral::Shared {
  std::shared_ptr<detail::CentralLink> link;
  mutable std::mutex mutex;  // guards calls
  std::vector<CentralCall> calls;

  void record(CentralCall call) {
    std::lock_guard lock(mutex);
    calls.push_back(std::move(call));
  }
};

SimulatedCentral::SimulatedCentral(BleCentralDelegate& delegate, std::shared_ptr<DispatchQueue> queue,
                                   CentralState initialState)
    : shared_(std::make_shared<Shared>()) {
  shared_->link =
      std::make_shared<detail::CentralLink>(delegate, std::move(queue), initialState, detail::PowerLoss::EndsScan);
  shared_->link->attach(*this);
  shared_->link->postState();
}

SimulatedCentral::~SimulatedCentral() { detach(); }

CentralState SimulatedCentral::state() const { return shared_->link->state(); }

void SimulatedCentral::scanForPeripheralsWithServices(std::optional<std::vector<std::string>> services,
                                                      bool allowDuplicates) {
  shared_->record(CentralCall{CentralCall::Kind::Scan, services, allowDuplicates});
  shared_->link->startScan(detail::makeServiceFilter(services), allowDuplicates);
}

void SimulatedCentral::stopScan() {
  shared_->record(CentralCall{CentralCall::Kind::StopScan, std::nullopt, false});
  shared_->link->stopScan();
}

bool SimulatedCentral::isScanning() const { return shared_->link->scanRequested(); }

void SimulatedCentral::setState(CentralState state) {
  shared_->link->setState(state);
  shared_->link->postState();
}

void SimulatedCentral::inject(Advertisement advertisement) {
  normaliseServiceUuids(advertisement.serviceUuids);
  // Received or not when its turn on the queue comes: after a scan start posted before it.
  shared_->link->queue()->async(
      [link = shared_->link, advertisement = std::move(advertisement)] { link->deliver(advertisement); });
}

std::vector<CentralCall> SimulatedCentral::calls() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->calls;
}

bool SimulatedCentral::waitUntilIdle(std::chrono::milliseconds timeout) const {
  return detail::waitUntilIdle(shared_->link->queue(), timeout);
}

const std::shared_ptr<DispatchQueue>& SimulatedCentral::queue() const { return shared_->link->queue(); }

void SimulatedCentral::detach() { shared_->link->detach(); }

}  // namespace ovt
