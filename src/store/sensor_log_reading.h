// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <vector>

#include "orvelant/OVTDataManager.h"
#include "store/managed_object_context.h"

namespace ovt::detail {

// Logs of more rows than this are read by reader threads ahead of their use; shorter
// ones on the calling thread alone, where threads and connections would cost more than
// they save.
inline constexpr std::size_t kRowsReadInParallel = 50000;

// How the log is read: by how many readers, in batches of how many rows.
struct SensorLogReading {
  std::size_t readers = 0;
  std::int64_t batchRows = 2048;
};

// How a log of `rows` is read: without readers up to kRowsReadInParallel rows, else with
// one reader per processor this process may run on, at most four.
SensorLogReading sensorLogReading(std::size_t rows);

// The caller of each function below holds the context's exclusive use; none of them
// depends in its result on `reading`.

// The log in `context` as the JSON text of the one-text export, in pieces handed to
// `sink` in order (the pieces joined are that text); nothing at all for an empty log.
using JSONChunkSink = std::function<bool(std::span<const std::uint8_t> bytes)>;
ManagedObjectContext::ReadEnd sensorLogJSONChunks(ManagedObjectContext& context, const SensorLogReading& reading,
                                                  const JSONChunkSink& sink);
// The log in `context` as records, in batches handed to `sink` in order; none for an
// empty log.
using RecordBatchSink = std::function<bool(std::span<const BeaconRecord> records)>;
ManagedObjectContext::ReadEnd sensorLogRecordBatches(ManagedObjectContext& context, const SensorLogReading& reading,
                                                     const RecordBatchSink& sink);

// The same in one piece, as a fetch gives it: a store that fails reads as an empty log
// (logged). The JSON text, none when the log is empty; the records.
std::optional<OVTDataManager::Bytes> sensorLogJSON(ManagedObjectContext& context, const SensorLogReading& reading);
std::vector<BeaconRecord> sensorLogRecords(ManagedObjectContext& context, const SensorLogReading& reading);

}  // namespace ovt::detail
