// SPDX-License-Identifier: Apache-2.0
#include "platform/bluetooth/unsupported_central.h"

namespace ovt::detail {

UnsupportedCentral::UnsupportedCentral(BleCentralDelegate& delegate, std::shared_ptr<DispatchQueue> queue)
    : queue_(std::move(queue)) {
  // The task holds its own reference to the flag, which it may read after the object is gone;
  // `this` is used only while the flag is true.
  queue_->async([&delegate, this, alive = alive_] {
    if (*alive) delegate.centralManagerDidUpdateState(*this);
  });
}

UnsupportedCentral::~UnsupportedCentral() {
  *alive_ = false;
  if (!queue_->isCurrent()) queue_->sync([] {});
}

}  // namespace ovt::detail
