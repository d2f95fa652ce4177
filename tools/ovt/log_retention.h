// SPDX-License-Identifier: Apache-2.0
#pragma once

#include "orvelant/OVTContextManagerDelegate.h"

namespace ovt::tool {

// Keeps the sensor log to `days` of readings: deletes the older rows now (Failure when
// that fails), then once an hour of the platform clock from `delegate`'s callbacks, a
// failure there being a warning on stderr. The delegate's callbacks must outlive nothing
// but the scan.
void keepLogRetention(OVTContextManagerDelegate& delegate, double days);

}  // namespace ovt::tool
