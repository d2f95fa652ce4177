#pragma once

#include "orvelant/OVTBeaconDataModel.h"
#include "orvelant/SensorLog.h"

namespace ovt::detail {

// Sets the 18 attributes of a log row from the record's fields of the same names, in
// the record's field order; a text that is none leaves its attribute empty.
void setSensorLogFields(SensorLog& log, const OVTBeaconDataModel& record);

}  // namespace ovt::detail
