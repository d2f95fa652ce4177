/*
 * Gates what reaches a central's delegate. Calls that change state or scan only update fields
 * under one mutex; the queued tasks read those fields when they run, so a detach or a stopped scan
 * also silences work already posted. Each delegate call is made after the lock is released,
 * because the callback may re-enter the link and the mutex is not recursive.
 */
#include "platform/bluetooth/central_link.h"

namespace ovt::detail {

CentralLink::CentralLink(BleCentralDelegate& delegate, std::shared_ptr<DispatchQueue> queue, CentralState state,
                         PowerLoss powerLoss)
    : delegate_(delegate), queue_(std::move(queue)), powerLoss_(powerLoss), state_(state) {}

void CentralLink::attach(BleCentral& central) {
  std::lock_guard lock(mutex_);
  central_ = &central;
}

void CentralLink::detach() {
  std::lock_guard lock(mutex_);
  central_ = nullptr;
}

bool CentralLink::attached() const {
  std::lock_guard lock(mutex_);
  return central_ != nullptr;
}

CentralState CentralLink::state() const {
  std::lock_guard lock(mutex_);
  return state_;
}

bool CentralLink::setState(CentralState state) {
  std::lock_guard lock(mutex_);
  // Runs before the equality check and leaves the generation alone; regained power does not set
  // scanning_ again, so a new startScan() is needed.
  if (powerLoss_ == PowerLoss::EndsScan && state != CentralState::PoweredOn) scanning_ = false;
  if (state_ == state) return false;
  state_ = state;
  return true;
}

void CentralLink::postState() {
  queue_->async([self = shared_from_this()] { self->tellState(); });
}

void CentralLink::tellState() {
  BleCentral* central;
  {
    std::lock_guard lock(mutex_);
    central = central_;
  }
  if (central) delegate_.centralManagerDidUpdateState(*central);
}

std::uint64_t CentralLink::startScan(ServiceFilter services, bool allowDuplicates) {
  std::lock_guard lock(mutex_);
  if (powerLoss_ == PowerLoss::EndsScan && state_ != CentralState::PoweredOn) return generation_;
  scanning_ = true;
  services_ = std::move(services);
  allowDuplicates_ = allowDuplicates;
  seen_.clear();
  return ++generation_;
}

void CentralLink::stopScan() {
  std::lock_guard lock(mutex_);
  scanning_ = false;
  // Outdates batches still queued: start gives 1, stop makes it 2, a restart gives 3, and an
  // advertisement tagged 1 is refused.
  ++generation_;
}

bool CentralLink::scanRequested() const {
  std::lock_guard lock(mutex_);
  return scanning_;
}

bool CentralLink::hearing() const {
  std::lock_guard lock(mutex_);
  return hearingLocked();
}

// The caller must hold mutex_.
bool CentralLink::hearingLocked() const { return central_ && scanning_ && state_ == CentralState::PoweredOn; }

bool CentralLink::deliver(const Advertisement& advertisement, std::optional<std::uint64_t> generation) {
  BleCentral* central;
  {
    std::lock_guard lock(mutex_);
    if (!hearingLocked() || (generation && *generation != generation_)) return false;
    // Filtering precedes the seen_ insert, so a rejected advertisement does not use up its address
    // and a later matching one is still reported.
    if (!passes(advertisement, services_)) return true;
    if (!allowDuplicates_ && !advertisement.address.empty() && !seen_.insert(advertisement.address).second) {
      return true;
    }
    central = central_;
  }
  delegate_.centralManagerDidDiscoverPeripheral(*central, advertisement);
  return true;
}

}  // namespace ovt::detail
