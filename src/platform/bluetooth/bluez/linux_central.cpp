// SPDX-License-Identifier: Apache-2.0
#include "orvelant/bluez/LinuxCentral.h"

#include <atomic>

#include "platform/bluetooth/bluez/bluez_central.h"
#include "platform/bluetooth/bluez/bluez_probe.h"
#include "platform/bluetooth/unsupported_central.h"
#include "platform/log.h"

namespace ovt {

CentralFactory linuxCentralFactory(LinuxBackendOptions options) {
  return [options](BleCentralDelegate& delegate, std::shared_ptr<DispatchQueue> queue) -> std::unique_ptr<BleCentral> {
    if (auto why = detail::bluez::bluezUnavailable()) {
      static std::atomic<bool> logged{false};
      if (!logged.exchange(true)) detail::logf("Bluetooth LE is unsupported on this machine: %s", *why);
      return std::make_unique<detail::UnsupportedCentral>(delegate, std::move(queue));
    }
    return std::make_unique<detail::bluez::BluezCentral>(delegate, std::move(queue),
                                                         detail::bluez::BluezSession::shared(options.bluetoothSource));
  };
}

}  // namespace ovt

// What core's default central takes from this component when it finds it installed beside
// itself (see platform/default_backends.cpp): a C name, found with dlsym.
extern "C" OVT_EXPORT ovt::CentralFactory* ovt_bluez_central_factory(const ovt::LinuxBackendOptions* options) {
  return new ovt::CentralFactory(ovt::linuxCentralFactory(*options));
}
