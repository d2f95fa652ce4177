// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <cstdint>
#include <vector>

#include "orvelant/platform/BleCentral.h"

namespace ovt::detail::hci {

// The HCI event packets (event code, parameter length, parameters) a controller sends
// for `advertisement`, appended to `events`: its advertising data (service UUIDs as
// complete lists of 16-, 32- and 128-bit UUIDs, then the manufacturer data) in one LE
// Advertising Report when it fits in 31 bytes, otherwise in LE Extended Advertising
// Reports of at most 229 bytes each, the parts before the last marked "more data to
// come". Scan responses are marked as such; an address that is not "AA:BB:CC:DD:EE:FF"
// is sent as 00:00:00:00:00:00, an RSSI outside -127..126 dBm at the nearest end, a
// text that is no service UUID is left out, and manufacturer data keeps its first 254
// bytes. What an HciEventParser reads back is `advertisement`, but for these.
void appendAdvertisingReportEvents(const Advertisement& advertisement, std::vector<std::vector<std::uint8_t>>& events);

}  // namespace ovt::detail::hci
