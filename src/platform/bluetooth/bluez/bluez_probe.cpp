// SPDX-License-Identifier: Apache-2.0
#include "platform/bluetooth/bluez/bluez_probe.h"

#include <algorithm>
#include <sdbus-c++/sdbus-c++.h>
#include <vector>

#include "platform/bluetooth/bluez/bluez_messages.h"

namespace ovt::detail::bluez {

// Asks the bus daemon, over a connection of its own, whether org.bluez has an owner now and, if
// not, whether it could be started on demand. Either answer gives nullopt. Each call waits at most
// two seconds, and any D-Bus error becomes the returned text.
std::optional<std::string> bluezUnavailable() {
  constexpr std::uint64_t kTimeoutUs = 2'000'000;
  try {
    auto bus = sdbus::createSystemBusConnection();
    auto driver = sdbus::createProxy(*bus, "org.freedesktop.DBus", "/org/freedesktop/DBus");
    auto hasOwner = driver->createMethodCall("org.freedesktop.DBus", "NameHasOwner");
    hasOwner << std::string(kService);
    bool running = false;
    hasOwner.send(kTimeoutUs) >> running;
    if (running) return std::nullopt;
    std::vector<std::string> activatable;
    auto names = driver->createMethodCall("org.freedesktop.DBus", "ListActivatableNames").send(kTimeoutUs);
    names >> activatable;
    // An activatable name counts as present, since the bus starts its service when a message is
    // first sent to it.
    if (std::ranges::find(activatable, kService) != activatable.end()) return std::nullopt;
    return "bluetoothd (org.bluez) is not on the system bus";
  } catch (const sdbus::Error& e) {
    return std::string("no system bus: ") + e.what();
  }
}

}  // namespace ovt::detail::bluez
