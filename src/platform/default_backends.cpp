#include "platform/default_backends.h"

#include "platform/bluetooth/unsupported_central.h"
#include "platform/location/unavailable_location_manager.h"

namespace ovt::detail {

CentralFactory defaultCentralFactory() {
  return [](BleCentralDelegate& delegate, std::shared_ptr<DispatchQueue> queue) -> std::unique_ptr<BleCentral> {
    return std::make_unique<UnsupportedCentral>(delegate, std::move(queue));
  };
}

LocationManagerFactory defaultLocationManagerFactory(CentralFactory) {
  return [](LocationManagerDelegate&) -> std::unique_ptr<LocationManager> {
    return std::make_unique<UnavailableLocationManager>();
  };
}

}  // namespace ovt::detail
