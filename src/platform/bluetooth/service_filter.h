// SPDX-License-Identifier: Apache-2.0
#pragma once

#include "orvelant/export.h"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "orvelant/platform/BleCentral.h"

namespace ovt::detail {

// A scan's service filter: service UUIDs in serviceUuidString() form; nullopt: none.
using ServiceFilter = std::optional<std::vector<std::string>>;

// `services` as a filter: each text in serviceUuidString() form, texts that are no
// UUID left out (they can match nothing).
OVT_EXPORT ServiceFilter makeServiceFilter(const std::optional<std::vector<std::string>>& services);

// Whether `advertisement` lists one of the filter's services.
OVT_EXPORT bool passes(const Advertisement& advertisement, const ServiceFilter& filter);

// The UUID filter to ask BlueZ for when several scans share one discovery session:
// the union of their filters, only when every scan has one (BlueZ's UUID filter
// would hide the devices that the others want). nullopt: no UUID filter.
OVT_EXPORT ServiceFilter combinedFilter(const std::vector<ServiceFilter>& scans);

// The form BlueZ takes and gives: 128-bit, lower case ("0000ffe0-0000-1000-8000-00805f9b34fb").
OVT_EXPORT std::string bluezUuidText(std::string_view serviceUuid);

}  // namespace ovt::detail
