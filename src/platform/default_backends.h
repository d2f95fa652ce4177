// SPDX-License-Identifier: Apache-2.0
#pragma once

#include "orvelant/platform/BleCentral.h"
#include "orvelant/platform/LocationManager.h"

namespace ovt::detail {

// The real Bluetooth LE central of this machine, as Platform's default.
CentralFactory defaultCentralFactory();
// The real location service of this machine, as Platform's default; it takes its
// central from `centrals`.
LocationManagerFactory defaultLocationManagerFactory(CentralFactory centrals);

}  // namespace ovt::detail
