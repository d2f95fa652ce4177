// SPDX-License-Identifier: Apache-2.0
#include "platform/default_backends.h"

#include <dlfcn.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <variant>

#include "orvelant/platform/LinuxBackends.h"
#include "platform/bluetooth/unsupported_central.h"
#include "platform/location/beacon/beacon_location_manager.h"
#include "platform/log.h"

namespace ovt {
namespace {

// A variable set to an empty text counts as unset.
std::optional<std::string> environment(const char* name) {
  const char* value = std::getenv(name);
  if (!value || !*value) return std::nullopt;
  return std::string(value);
}

void ignored(const char* name, const std::string& value, const char* expected) {
  detail::logf("Bluetooth: ignored %s=%s (expected %s)", name, value, expected);
}

using BluezFactoryEntry = CentralFactory* (*)(const LinuxBackendOptions*);

// The BlueZ component's factory, when it is installed beside this library. Core does not
// link it, so that an application of core alone needs neither sd-bus nor bluetoothd's
// libraries; the component is loaded at run time, as a plug-in, instead. The reason it
// cannot be had otherwise.
std::variant<CentralFactory, std::string> bluezComponent(const LinuxBackendOptions& options) {
#if OVT_SHARED_COMPONENTS
  if (std::string_view(OVT_BLUEZ_LIBRARY).empty()) return std::string("this build has no BlueZ backend");
  Dl_info self{};
  // Finds the file that holds this very function, so the component is looked up beside the library
  // in use and not on the loader's search path.
  if (!dladdr(reinterpret_cast<void*>(&bluezComponent), &self) || !self.dli_fname) {
    return std::string("cannot locate the library");
  }
  const auto path = std::filesystem::path(self.dli_fname).parent_path() / OVT_BLUEZ_LIBRARY;
  // RTLD_NOW resolves the component's functions here, so one with missing symbols fails now, with
  // a reason, and not at a later call. RTLD_LOCAL keeps its symbols from libraries loaded
  // afterwards.
  void* library = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);  // never closed: its centrals may outlive any caller
  if (!library) return std::string("the BlueZ component is not installed (") + dlerror() + ")";
  auto entry = reinterpret_cast<BluezFactoryEntry>(dlsym(library, "ovt_bluez_central_factory"));
  if (!entry) return std::string("the BlueZ component has no central factory");
  // The entry returns a factory on the heap that this side owns; its content is moved out and the
  // shell deleted.
  std::unique_ptr<CentralFactory> factory(entry(&options));
  return std::move(*factory);
#else
  (void)options;
  return std::string("a static build takes its BlueZ central from linuxCentralFactory (orvelant/bluez/LinuxCentral.h)");
#endif
}

}  // namespace

// Starts from the defaults of LinuxBackendOptions and overwrites a field only when its variable
// holds an accepted value; a refused value is logged and the default stays.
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
    // The whole text must be a number: "30s" stops at the "s" and is refused, as are "0", "-5" and
    // "nan", which are not above 0.
    if (*end == '\0' && seconds > 0) {
      options.regionExitDelay = seconds;
    } else {
      ignored("OVT_REGION_EXIT_DELAY", *delay, "seconds above 0");
    }
  }
  if (auto status = environment("OVT_LOCATION_AUTHORIZATION")) {
    // One digit is cast straight to the enum, "3" to the value 3, so the enum's numbers are part
    // of this variable's meaning. "10" fails on its length.
    if (status->size() == 1 && (*status)[0] >= '0' && (*status)[0] <= '4') {
      options.authorization = static_cast<AuthorizationStatus>((*status)[0] - '0');
    } else {
      ignored("OVT_LOCATION_AUTHORIZATION", *status, "0 to 4");
    }
  }
  return options;
}

LocationManagerFactory beaconLocationManagerFactory(CentralFactory centrals, LinuxBackendOptions options) {
  // Keeps its own copies of the central factory and the options, as it may be called for several
  // managers; hence `centrals` is passed on and not moved.
  return [centrals = std::move(centrals), options](LocationManagerDelegate& delegate) -> std::unique_ptr<LocationManager> {
    detail::BeaconLocationSettings settings;
    settings.regionExitDelay = std::chrono::duration<double>(options.regionExitDelay);
    settings.authorization = options.authorization;
    return std::make_unique<detail::BeaconLocationManager>(delegate, centrals, std::move(settings));
  };
}

namespace detail {
namespace {
// Read when the first component is made, not when the platform is: reading may log,
// and the log belongs to the platform being made.
const LinuxBackendOptions& environmentOptions() {
  // Read once for the process; changes to the environment after the first use are not seen.
  static const LinuxBackendOptions options = LinuxBackendOptions::fromEnvironment();
  return options;
}
}  // namespace

CentralFactory defaultCentralFactory() {
  return [](BleCentralDelegate& delegate, std::shared_ptr<DispatchQueue> queue) -> std::unique_ptr<BleCentral> {
    // Loaded on the first call and kept, a failure included: a component installed while the
    // process runs is not picked up. Calls from other threads wait for the one that loads.
    static const auto component = bluezComponent(environmentOptions());
    if (const auto* factory = std::get_if<CentralFactory>(&component)) return (*factory)(delegate, std::move(queue));
    static std::atomic<bool> logged{false};
    // exchange() lets one caller see false, so the reason is logged once however many centrals are
    // made.
    if (!logged.exchange(true)) {
      logf("Bluetooth LE is unsupported on this machine: %s", std::get<std::string>(component));
    }
    return std::make_unique<UnsupportedCentral>(delegate, std::move(queue));
  };
}

LocationManagerFactory defaultLocationManagerFactory(CentralFactory centrals) {
  return [centrals = std::move(centrals)](LocationManagerDelegate& delegate) {
    return beaconLocationManagerFactory(centrals, environmentOptions())(delegate);
  };
}

}  // namespace detail
}  // namespace ovt
