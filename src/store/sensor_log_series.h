// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <cstddef>
#include <vector>

#include "orvelant/SensorLogSeries.h"
#include "store/managed_object_context.h"
#include "store/sensor_log_reading.h"

namespace ovt::detail {

// The log in `context` as time series (see readSensorLogSeries), read as `reading`
// says; the result does not depend on it. A store that fails reads as an empty log. The
// caller holds the context's exclusive use.
std::vector<SensorLogSeries> sensorLogSeries(ManagedObjectContext& context, const SensorLogReading& reading);

}  // namespace ovt::detail
