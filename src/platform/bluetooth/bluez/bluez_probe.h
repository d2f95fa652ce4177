// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <optional>
#include <string>

namespace ovt::detail::bluez {

// Why this machine's system bus offers no bluetoothd (org.bluez neither running nor
// activatable, or no system bus at all); nullopt when it does.
std::optional<std::string> bluezUnavailable();

}  // namespace ovt::detail::bluez
