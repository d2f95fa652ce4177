#include <algorithm>

#include "orvelant/capture/ReplayCentral.h"
#include "orvelant/platform/Uuid.h"
#include "platform/bluetooth/replay/replay_listener.h"

namespace ovt {
namespace detail {

bool ReplayListener::hearing() const {
  std::lock_guard lock(mutex);
  return central && scanRequested && state.load() == CentralState::PoweredOn;
}

void ReplayListener::deliver(const Advertisement& report, double t) {
  const Advertisement& advertisement = mergeScanResponses ? scanResponses.merge(report, t) : report;
  BleCentral* to = nullptr;
  {
    std::lock_guard lock(mutex);
    if (!central || !scanRequested || state.load() != CentralState::PoweredOn) return;
    if (services && std::none_of(services->begin(), services->end(), [&](const std::string& wanted) {
          return std::find(advertisement.serviceUuids.begin(), advertisement.serviceUuids.end(), wanted) !=
                 advertisement.serviceUuids.end();
        })) {
      return;
    }
    to = central;
  }
  delegate.centralManagerDidDiscoverPeripheral(*to, advertisement);
}

void ReplayListener::power(bool on) {
  BleCentral* to = nullptr;
  {
    std::lock_guard lock(mutex);
    if (!central) return;
    state = on ? CentralState::PoweredOn : CentralState::PoweredOff;
    to = central;
  }
  delegate.centralManagerDidUpdateState(*to);
}

}  // namespace detail

ReplayCentral::ReplayCentral(std::shared_ptr<detail::ReplayListener> listener) : listener_(std::move(listener)) {
  {
    std::lock_guard lock(listener_->mutex);
    listener_->central = this;
  }
  listener_->queue->async([listener = listener_] {
    BleCentral* central = nullptr;
    {
      std::lock_guard lock(listener->mutex);
      central = listener->central;
    }
    if (central) listener->delegate.centralManagerDidUpdateState(*central);
  });
}

ReplayCentral::~ReplayCentral() {
  {
    std::lock_guard lock(listener_->mutex);
    listener_->central = nullptr;
  }
  if (!listener_->queue->isCurrent()) listener_->queue->drain();
}

CentralState ReplayCentral::state() const { return listener_->state.load(); }

void ReplayCentral::scanForPeripheralsWithServices(std::optional<std::vector<std::string>> services, bool) {
  // Filters compare in the form the advertisements carry.
  if (services) {
    for (auto& uuid : *services) uuid = serviceUuidString(uuid).value_or(uuid);
  }
  std::lock_guard lock(listener_->mutex);
  listener_->services = std::move(services);
  listener_->scanRequested = true;
}

void ReplayCentral::stopScan() {
  std::lock_guard lock(listener_->mutex);
  listener_->scanRequested = false;
}

bool ReplayCentral::isScanning() const { return listener_->hearing(); }

}  // namespace ovt
