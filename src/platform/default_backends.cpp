/*
 * Turns environment settings into the factories that make the platform's Bluetooth central and
 * location manager. fromEnvironment() starts from the default options and overrides a field just
 * when its variable holds an accepted value; a rejected value is logged and the default stays. The
 * default factories read these options once per process and pass them to the factories that take
 * explicit options. The location factory gets its central from a factory handed to it, so the two
 * can be combined freely.
 */
#include "platform/default_backends.h"

#include <atomic>
#include <cstdlib>
#include <string>

#include "orvelant/platform/LinuxBackends.h"
#include "platform/bluetooth/unsupported_central.h"
#include "platform/location/beacon/beacon_location_manager.h"
#include "platform/log.h"
#if OVT_WITH_BLUEZ
#include "platform/bluetooth/bluez/bluez_central.h"
#include "platform/bluetooth/bluez/bluez_probe.h"
#endif

namespace ovt {
namespace {

std::optional<std::string> environment(const char* name) {
  const char* value = std::getenv(name);
  // A variable that is set but empty counts as unset: the default stays and nothing is logged.
  if (!value || !*value) return std::nullopt;
  return std::string(value);
}

void ignored(const char* name, const std::string& value, const char* expected) {
  detail::logf("Bluetooth: ignored %s=%s (expected %s)", name, value, expected);
}

// Why no BlueZ central can be made here; nullopt when one can.
std::optional<std::string> bluezUnavailable() {
#if OVT_WITH_BLUEZ
  return detail::bluez::bluezUnavailable();
#else
  return std::string("this build has no BlueZ backend");
#endif
}

}  // namespace

LinuxBackendOptions LinuxBackendOptions::fromEnvironment() {
  LinuxBackendOptions options;
  if (auto source = environment("OVT_BLUETOOTH_SOURCE")) {
    if (*source == "hci-monitor") {
      options.bluetoothSource = BluetoothSource::HciMonitor;
    } else if (*source != "dbus") {
      ignored("OVT_BLUETOOTH_SOURCE", *source, "dbus or hci-monitor");
    }
  }
  if (auto delay = environment("OVT_REGION_EXIT_DELAY")) {
    char* end = nullptr;
    const double seconds = std::strtod(delay->c_str(), &end);
    // The whole text must be a number: "45" ends at the terminator and is taken, while "45s"
    // leaves end at the 's' and is ignored. Zero, negative values and NaN fail the comparison.
    if (*end == '\0' && seconds > 0) {
      options.regionExitDelay = seconds;
    } else {
      ignored("OVT_REGION_EXIT_DELAY", *delay, "seconds above 0");
    }
  }
  if (auto status = environment("OVT_LOCATION_AUTHORIZATION")) {
    // Exactly one digit is accepted, so the cast stays within 0 to 4: "3" gives '3' - '0' = 3,
    // while "03" and "5" are ignored.
    if (status->size() == 1 && (*status)[0] >= '0' && (*status)[0] <= '4') {
      options.authorization = static_cast<AuthorizationStatus>((*status)[0] - '0');
    } else {
      ignored("OVT_LOCATION_AUTHORIZATION", *status, "0 to 4");
    }
  }
  return options;
}

CentralFactory linuxCentralFactory(LinuxBackendOptions options) {
  return [options](BleCentralDelegate& delegate, std::shared_ptr<DispatchQueue> queue) -> std::unique_ptr<BleCentral> {
    if (auto why = bluezUnavailable()) {
      // Shared by all factories made here, so the reason is logged once per process; exchange()
      // lets one of several racing threads see false.
      static std::atomic<bool> logged{false};
      if (!logged.exchange(true)) detail::logf("Bluetooth LE is unsupported on this machine: %s", *why);
      // A working object instead of null, so the caller still gets a state report and needs no
      // check.
      return std::make_unique<detail::UnsupportedCentral>(delegate, std::move(queue));
    }
#if OVT_WITH_BLUEZ
    return std::make_unique<detail::bluez::BluezCentral>(delegate, std::move(queue),
                                                         detail::bluez::BluezSession::shared(options.bluetoothSource));
#else
    return nullptr;  // not reached: bluezUnavailable() always answers
#endif
  };
}

LocationManagerFactory beaconLocationManagerFactory(CentralFactory centrals, LinuxBackendOptions options) {
  return [centrals = std::move(centrals), options](LocationManagerDelegate& delegate) -> std::unique_ptr<LocationManager> {
    detail::BeaconLocationSettings settings;
    settings.regionExitDelay = std::chrono::duration<double>(options.regionExitDelay);
    settings.authorization = options.authorization;
    // settings.queue stays empty, so each manager creates a queue of its own.
    return std::make_unique<detail::BeaconLocationManager>(delegate, centrals, std::move(settings));
  };
}

namespace detail {
namespace {
// Read when the first component is made, not when the platform is: reading may log,
// and the log belongs to the platform being made.
const LinuxBackendOptions& environmentOptions() {
  // Later changes to the environment have no effect, as the options are built on the first call
  // and kept.
  static const LinuxBackendOptions options = LinuxBackendOptions::fromEnvironment();
  return options;
}
}  // namespace

CentralFactory defaultCentralFactory() {
  return [](BleCentralDelegate& delegate, std::shared_ptr<DispatchQueue> queue) {
    // The factory is built inside the call so that the environment is not read before a central is
    // asked for.
    return linuxCentralFactory(environmentOptions())(delegate, std::move(queue));
  };
}

LocationManagerFactory defaultLocationManagerFactory(CentralFactory centrals) {
  return [centrals = std::move(centrals)](LocationManagerDelegate& delegate) {
    return beaconLocationManagerFactory(centrals, environmentOptions())(delegate);
  };
}

}  // namespace detail
}  // namespace ovt
