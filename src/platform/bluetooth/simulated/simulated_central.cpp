#include <algorithm>
#include <mutex>
#include <unordered_set>

#include "orvelant/platform/DispatchQueue.h"
#include "orvelant/platform/SimulatedCentral.h"
#include "orvelant/platform/Uuid.h"
#include "platform/queue_idle.h"

namespace ovt {
namespace {

// Scan filters compare in the form the phone OS gives service UUIDs; text that is no UUID as it is.
std::string comparable(const std::string& text) { return serviceUuidString(text).value_or(text); }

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

// What the queued reports need: they may run after the central object has gone.
struct SimulatedCentral::Shared {
  std::shared_ptr<DispatchQueue> queue;
  BleCentral* central;

  mutable std::mutex mutex;
  BleCentralDelegate* delegate;  // null once detached
  CentralState state;
  bool scanning = false;
  std::optional<std::vector<std::string>> filter;  // comparable forms
  bool allowDuplicates = false;
  std::unordered_set<std::string> deliveredAddresses;  // of this scan, without duplicates
  std::vector<CentralCall> calls;

  // Whether the running scan receives `advertisement`; records its address when it does.
  bool accepts(const Advertisement& advertisement) {
    if (!scanning) return false;
    if (filter) {
      const bool listed = std::any_of(
          advertisement.serviceUuids.begin(), advertisement.serviceUuids.end(),
          [&](const std::string& uuid) { return std::find(filter->begin(), filter->end(), uuid) != filter->end(); });
      if (!listed) return false;
    }
    if (!allowDuplicates && !advertisement.address.empty()) {
      return deliveredAddresses.insert(advertisement.address).second;
    }
    return true;
  }
};

SimulatedCentral::SimulatedCentral(BleCentralDelegate& delegate, std::shared_ptr<DispatchQueue> queue,
                                   CentralState initialState)
    : shared_(std::make_shared<Shared>()) {
  shared_->queue = std::move(queue);
  shared_->central = this;
  shared_->delegate = &delegate;
  shared_->state = initialState;
  setState(initialState);
}

SimulatedCentral::~SimulatedCentral() { detach(); }

CentralState SimulatedCentral::state() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->state;
}

void SimulatedCentral::scanForPeripheralsWithServices(std::optional<std::vector<std::string>> services,
                                                      bool allowDuplicates) {
  std::lock_guard lock(shared_->mutex);
  shared_->calls.push_back(CentralCall{CentralCall::Kind::Scan, services, allowDuplicates});
  if (shared_->state != CentralState::PoweredOn) return;
  if (services) {
    for (auto& uuid : *services) uuid = comparable(uuid);
  }
  shared_->scanning = true;
  shared_->filter = std::move(services);
  shared_->allowDuplicates = allowDuplicates;
  shared_->deliveredAddresses.clear();
}

void SimulatedCentral::stopScan() {
  std::lock_guard lock(shared_->mutex);
  shared_->calls.push_back(CentralCall{CentralCall::Kind::StopScan, std::nullopt, false});
  shared_->scanning = false;
}

bool SimulatedCentral::isScanning() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->scanning;
}

void SimulatedCentral::setState(CentralState state) {
  {
    std::lock_guard lock(shared_->mutex);
    shared_->state = state;
    if (state != CentralState::PoweredOn) shared_->scanning = false;
  }
  shared_->queue->async([shared = shared_] {
    BleCentralDelegate* delegate;
    {
      std::lock_guard lock(shared->mutex);
      delegate = shared->delegate;
    }
    if (delegate) delegate->centralManagerDidUpdateState(*shared->central);
  });
}

void SimulatedCentral::inject(Advertisement advertisement) {
  normaliseServiceUuids(advertisement.serviceUuids);
  // Received or not when its turn on the queue comes: after a scan start posted before it.
  shared_->queue->async([shared = shared_, advertisement = std::move(advertisement)] {
    BleCentralDelegate* delegate;
    {
      std::lock_guard lock(shared->mutex);
      delegate = shared->delegate;
      if (!delegate || !shared->accepts(advertisement)) return;
    }
    delegate->centralManagerDidDiscoverPeripheral(*shared->central, advertisement);
  });
}

std::vector<CentralCall> SimulatedCentral::calls() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->calls;
}

bool SimulatedCentral::waitUntilIdle(std::chrono::milliseconds timeout) const {
  return detail::waitUntilIdle(shared_->queue, timeout);
}

const std::shared_ptr<DispatchQueue>& SimulatedCentral::queue() const { return shared_->queue; }

void SimulatedCentral::detach() {
  std::lock_guard lock(shared_->mutex);
  shared_->delegate = nullptr;
}

}  // namespace ovt
