#pragma once

#include <cstddef>
#include <vector>

#include "orvelant/SensorLogSeries.h"
#include "store/managed_object_context.h"

namespace ovt::detail {

// The log in `context` as time series (see readSensorLogSeries), read in `parts` (see
// forEachValuesInParts); the result does not depend on `parts`. The caller holds the
// context's exclusive use.
std::vector<SensorLogSeries> sensorLogSeries(ManagedObjectContext& context, std::size_t parts);

}  // namespace ovt::detail
