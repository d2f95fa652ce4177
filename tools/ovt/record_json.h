// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <string>

#include "json_writer.h"
#include "orvelant/OVTBeaconDataModel.h"

namespace ovt::tool {

// The record as a JSON object: its 18 fields under their names, in declaration order,
// null for a text or date that is none, the status date in ISO 8601 local time with
// its offset.
void writeRecord(JsonWriter& json, const OVTBeaconDataModel& record);

// Appends "2026-03-14T09:05:07.250+09:00": local time to the millisecond, with the offset.
void appendIsoDate(std::string& out, Date date);

}  // namespace ovt::tool
