#include "platform/bluetooth/unsupported_central.h"

namespace ovt::detail {

UnsupportedCentral::UnsupportedCentral(BleCentralDelegate& delegate, std::shared_ptr<DispatchQueue> queue) {
  queue->async([&delegate, this] { delegate.centralManagerDidUpdateState(*this); });
}

}  // namespace ovt::detail
