/*
 * Presents a replay's listener as a BleCentral: calls go to the listener's link, which the
 * constructor attaches to this central before posting the state.
 */
#include "orvelant/capture/ReplayCentral.h"
#include "platform/bluetooth/replay/replay_listener.h"

namespace ovt {

ReplayCentral::ReplayCentral(std::shared_ptr<detail::ReplayListener> listener) : listener_(std::move(listener)) {
  listener_->link->attach(*this);
  listener_->link->postState();
}

ReplayCentral::~ReplayCentral() {
  listener_->link->detach();
  // Drained only from outside the queue: a task that waited for its own queue would be waiting for
  // itself.
  if (!listener_->link->queue()->isCurrent()) listener_->link->queue()->drain();
}

CentralState ReplayCentral::state() const { return listener_->link->state(); }

// Every repeat is delivered, as a capture holds them.
void ReplayCentral::scanForPeripheralsWithServices(std::optional<std::vector<std::string>> services, bool) {
  listener_->link->startScan(detail::makeServiceFilter(services), true);
}

void ReplayCentral::stopScan() { listener_->link->stopScan(); }

bool ReplayCentral::isScanning() const { return listener_->link->hearing(); }

}  // namespace ovt
