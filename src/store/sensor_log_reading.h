#pragma once

#include <cstddef>
#include <optional>

#include "orvelant/OVTDataManager.h"
#include "store/managed_object_context.h"

namespace ovt::detail {

// Logs of more rows than this are read in parts at the same time; shorter ones are read
// on the calling thread alone, where threads and connections would cost more than
// they save.
inline constexpr std::size_t kRowsReadInParts = 50000;

// How many parts a log of `rows` is read in.
std::size_t sensorLogReadingParts(std::size_t rows);

// The log in `context` as records, read in `parts` (see forEachValuesInParts). The
// caller holds the context's exclusive use.
std::vector<BeaconRecord> sensorLogRecords(ManagedObjectContext& context, std::size_t parts);

// The log in `context` as JSON text, read in `parts` (see forEachValuesInParts); none
// when the log is empty. The text does not depend on `parts`. The caller holds the
// context's exclusive use.
std::optional<OVTDataManager::Bytes> sensorLogJSON(ManagedObjectContext& context, std::size_t parts);

}  // namespace ovt::detail
