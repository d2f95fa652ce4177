/*
 * Writes readings as rows of the sensor log and reads the log back as records or JSON text, in one
 * piece or streamed. The reads meet in readLog: the context fills a fixed set of reusable batches,
 * and the caller's take function passes a filled batch on and clears it. A row count taken first
 * decides through sensorLogReading whether reader threads are used. The read functions do not take
 * the context's exclusive use themselves, so the public methods hold it from that count to the end
 * of the read. One-piece reads give nothing after a failure, while streamed ones report how they
 * ended.
 */
#include <algorithm>
#include <deque>
#include <iterator>
#include <limits>
#include <sched.h>
#include <thread>

#include "orvelant/OVTCoreDataManager.h"
#include "orvelant/OVTDataManager.h"
#include "orvelant/SensorLog.h"
#include "orvelant/platform/Platform.h"
#include "records/date_text.h"
#include "records/record_fields.h"
#include "store/json_array_writer.h"
#include "store/managed_object_context.h"
#include "store/sensor_log_fields.h"
#include "store/sensor_log_reading.h"
#include "store/store_health.h"

namespace ovt {
namespace {

using detail::AttributeKind;
using detail::AttributeValue;
using detail::EntityDescription;

constexpr const char* kRecordDatePattern = "%Y-%m-%d %H:%M:%S";  // yyyy-MM-dd HH:mm:ss
constexpr const char* kJsonDatePattern = "%Y%m%d%H%M%S";         // yyyyMMddHHmmss

// A value worked out from a date's whole second, remembered for the next row: rows
// logged in the same second follow each other, so most of them spare the time-zone work.
template <typename T>
class PerSecond {
 public:
  // The compute function runs when the whole second differs from that of the call before, so its
  // result must depend on nothing finer: after 10:00:00.200, a call for 10:00:00.900 returns the
  // value worked out for the first. The reference points into this object and holds until the next
  // call.
  template <typename Compute>
  const T& operator()(Date date, Compute compute) {
    // Rounding down keeps the seconds on both sides of the clock's epoch apart: half a second
    // before it gives -1, where a truncating cast would give 0, the same as half a second after.
    const auto second = std::chrono::floor<std::chrono::seconds>(date).time_since_epoch().count();
    if (second != second_) {
      second_ = second;
      value_ = compute(date);
    }
    return value_;
  }

 private:
  std::int64_t second_ = std::numeric_limits<std::int64_t>::min();
  T value_{};
};

// Log rows as records, a batch of them: each built straight from its row's values.
class RecordBatch {
 public:
  explicit RecordBatch(const EntityDescription& entity) : entity_(entity) {
    for (const auto& attribute : entity.attributes) fieldOf_.push_back(detail::recordFieldIndex(attribute.name));
  }

  void add(ManagedObjectContext::Values values) {
    detail::RecordFields fields;  // absent unless the row has a value
    for (std::size_t i = 0; i < values.size(); ++i) {
      if (fieldOf_[i]) fields[*fieldOf_[i]] = fieldValue(entity_.attributes[i].kind, values[i]);
    }
    records_.push_back(detail::RecordBuilder::make(fields));
  }
  std::vector<BeaconRecord>& records() { return records_; }

 private:
  // A column without a value gives no field, as does a date whose local text would not
  // read back.
  detail::RecordFieldValue fieldValue(AttributeKind kind, const AttributeValue& value) {
    // The row holds its integers as signed 64-bit values. The cast gives an unsigned attribute its
    // upper half back: a stored -1 becomes 18446744073709551615.
    if (const auto* number = std::get_if<std::int64_t>(&value)) {
      if (kind == AttributeKind::Unsigned) return static_cast<std::uint64_t>(*number);
      return *number;
    }
    if (const auto* text = std::get_if<std::string_view>(&value)) return *text;
    if (const auto* saved = std::get_if<Date>(&value)) {
      if (const auto& date = readBack(*saved)) return *date;
    }
    return std::monostate{};
  }

  // A record built from the row's "yyyy-MM-dd HH:mm:ss" local text would read it back
  // as a date (none when it cannot): it is given that date directly.
  const std::optional<Date>& readBack(Date date) {
    // The round trip through text drops what the pattern does not show: 12:00:00.750 comes back as
    // 12:00:00. An empty result is remembered for its second too.
    return readBack_(date,
                     [](Date d) { return detail::parseLocalDate(detail::formatLocalDate(d, kRecordDatePattern)); });
  }

  const EntityDescription& entity_;
  std::vector<std::optional<std::size_t>> fieldOf_;  // by attribute: the record field it fills
  PerSecond<std::optional<Date>> readBack_;
  std::vector<BeaconRecord> records_;
};

// The member names of a log row's JSON object, by attribute.
class JsonKeys {
 public:
  explicit JsonKeys(const EntityDescription& entity) : entity(entity) {
    for (const auto& attribute : entity.attributes) keys.emplace_back(attribute.name);
  }
  const EntityDescription& entity;
  std::vector<detail::JsonArrayWriter::Key> keys;
};

// Log rows as JSON objects with 14-digit local dates, a batch of them.
class JsonBatch {
 public:
  explicit JsonBatch(const JsonKeys& keys) : keys_(keys) {}

  // The values must come in the order of the entity's attributes, which is also that of the keys.
  // A column without a value adds no member, so the objects of one log can differ in their
  // members.
  void add(ManagedObjectContext::Values values) {
    json_.beginObject();
    for (std::size_t i = 0; i < values.size(); ++i) {
      const auto& key = keys_.keys[i];
      if (const auto* number = std::get_if<std::int64_t>(&values[i])) {
        if (keys_.entity.attributes[i].kind == AttributeKind::Unsigned) {
          json_.member(key, static_cast<std::uint64_t>(*number));
        } else {
          json_.member(key, *number);
        }
      } else if (const auto* text = std::get_if<std::string_view>(&values[i])) {
        json_.member(key, *text);
      } else if (const auto* date = std::get_if<Date>(&values[i])) {
        json_.member(key, dateText_(*date, [](Date d) { return detail::formatLocalDate(d, kJsonDatePattern); }));
      }
    }
    json_.endObject();
    ++rows_;
  }
  detail::JsonArrayWriter& json() { return json_; }
  // Rows since the last clear().
  std::size_t rows() const { return rows_; }
  void clear() {
    json_.clear();
    rows_ = 0;
  }

 private:
  const JsonKeys& keys_;
  detail::JsonArrayWriter json_;
  PerSecond<std::string> dateText_;
  std::size_t rows_ = 0;
};

// Reads the log in `context` in batches, one Batch(made) per slot, filled by add(values);
// take(batch) hands a full one over and clears it.
template <typename Batch, typename Made, typename Take>
ManagedObjectContext::ReadEnd readLog(ManagedObjectContext& context, const detail::SensorLogReading& reading,
                                      const Made& made, Take take) {
  std::deque<Batch> batches;  // they stay where they are made
  const std::size_t slots = reading.readers + 2;  // a batch ahead for each reader, two at hand
  for (std::size_t slot = 0; slot < slots; ++slot) batches.emplace_back(made);
  return context.readInBatches(
      context.model().sensorLog(),
      {.readers = reading.readers,
       .batchIds = reading.batchRows,
       .slots = slots,
       .add = [&](std::size_t slot, ManagedObjectContext::Values values) { batches[slot].add(values); },
       .take = [&](std::size_t slot) { return take(batches[slot]); }});
}

// The completion is copied into the block because it runs later on the main queue, when the
// caller's reference may be gone. A result, by contrast, is handed over by logRecords and logJSON
// directly on the calling thread.
template <typename Completion>
void postNull(const Completion& completion) {
  if (completion) Platform::current().mainQueue->async([completion] { completion(nullptr); });
}

OVTDataManager::LogReadEnd publicEnd(ManagedObjectContext::ReadEnd end) {
  switch (end) {
    case ManagedObjectContext::ReadEnd::Complete: return OVTDataManager::LogReadEnd::Complete;
    case ManagedObjectContext::ReadEnd::Stopped: return OVTDataManager::LogReadEnd::Stopped;
    case ManagedObjectContext::ReadEnd::Failed: break;
  }
  return OVTDataManager::LogReadEnd::Failed;
}

// Runs read(context, reading) on the store's context, held; without a store the log
// reads as empty.
template <typename Read>
OVTDataManager::LogReadEnd streamLog(OVTCoreDataManager& store, Read read) {
  auto context = store.managedObjectContext();
  if (!context) return OVTDataManager::LogReadEnd::Complete;
  // Held until read returns, so a slow consumer keeps other users who want exclusive use waiting
  // for that long.
  auto use = context->exclusiveUse();
  const std::size_t rows = context->count(context->model().sensorLog()).value_or(0);
  return publicEnd(read(*context, detail::sensorLogReading(rows)));
}

}  // namespace

detail::SensorLogReading detail::sensorLogReading(std::size_t rows) {
  constexpr std::size_t kMostReaders = 4;
  if (rows <= kRowsReadInParallel) return {};
  cpu_set_t processors;
  // The affinity mask counts the processors this process may use, which can be fewer than the
  // machine has: pinned to 2 of 8, it gets 2 readers. hardware_concurrency steps in when the mask
  // cannot be read.
  const std::size_t usable = sched_getaffinity(0, sizeof processors, &processors) == 0
                                 ? static_cast<std::size_t>(CPU_COUNT(&processors))
                                 : std::thread::hardware_concurrency();
  // hardware_concurrency may return 0 when it does not know, hence the lower bound: 0 gives 1
  // reader, 8 give 4. batchRows keeps its default.
  return {.readers = std::clamp<std::size_t>(usable, 1, kMostReaders)};
}

ManagedObjectContext::ReadEnd detail::sensorLogJSONChunks(ManagedObjectContext& context,
                                                          const SensorLogReading& reading, const JSONChunkSink& sink) {
  const JsonKeys keys(context.model().sensorLog());
  bool begun = false;
  auto end = readLog<JsonBatch>(
      context, reading, keys,
      [&](JsonBatch& batch) {
        // Each batch has a writer of its own that knows nothing of the others, so from the second
        // batch on it must be told that its text continues an array already begun.
        if (begun) batch.json().continueArray();
        begun = true;
        // The text belongs to the batch and is cleared right after, so the sink must use or copy
        // the bytes before it returns.
        const bool more = sink(batch.json().text());
        batch.clear();
        return more;
      });
  // A stopped or failed read gets no closing piece, so its text stays visibly incomplete. An empty
  // log has begun no array and must not close one. A log of three batches makes four calls of
  // sink.
  if (end == ManagedObjectContext::ReadEnd::Complete && begun) {
    const auto close = JsonArrayWriter::kArrayEnd;
    if (!sink({reinterpret_cast<const std::uint8_t*>(close.data()), close.size()})) {
      end = ManagedObjectContext::ReadEnd::Stopped;
    }
  }
  return end;
}

ManagedObjectContext::ReadEnd detail::sensorLogRecordBatches(ManagedObjectContext& context,
                                                             const SensorLogReading& reading,
                                                             const RecordBatchSink& sink) {
  const auto& entity = context.model().sensorLog();
  return readLog<RecordBatch>(
      context, reading, entity,
      [&](RecordBatch& batch) {
        const bool more = sink(batch.records());
        batch.records().clear();
        return more;
      });
}

std::optional<OVTDataManager::Bytes> detail::sensorLogJSON(ManagedObjectContext& context,
                                                           const SensorLogReading& reading) {
  // The count serves to size the text, not to bound it. If the first batch holds 2048 rows in
  // 614400 bytes, a row takes 300; for 100000 rows that is 30000000 bytes, and 21 / 20 adds a
  // twentieth: 31500000. The division needs a taken batch to hold at least one row.
  const std::size_t rows = context.count(context.model().sensorLog()).value_or(0);
  const JsonKeys keys(context.model().sensorLog());
  JsonArrayWriter whole;
  const auto end = readLog<JsonBatch>(
      context, reading, keys,
      [&](JsonBatch& batch) {
        // Sized for the whole log from its first batch.
        if (whole.empty()) whole.expect(batch.json().size() / batch.rows() * rows * 21 / 20);
        whole.append(batch.json());
        batch.clear();
        return true;
      });
  // Text gathered before a failure is dropped here, so a caller cannot take part of the log for
  // the whole.
  if (end != ManagedObjectContext::ReadEnd::Complete || whole.empty()) return std::nullopt;
  return whole.finish();
}

std::vector<BeaconRecord> detail::sensorLogRecords(ManagedObjectContext& context, const SensorLogReading& reading) {
  const auto& entity = context.model().sensorLog();
  std::vector<BeaconRecord> records;
  records.reserve(context.count(entity).value_or(0));
  const auto end = readLog<RecordBatch>(
      context, reading, entity,
      [&](RecordBatch& batch) {
        records.insert(records.end(), std::make_move_iterator(batch.records().begin()),
                       std::make_move_iterator(batch.records().end()));
        batch.records().clear();
        return true;
      });
  if (end != ManagedObjectContext::ReadEnd::Complete) records.clear();
  return records;
}

void detail::setSensorLogFields(SensorLog& log, const OVTBeaconDataModel& record) {
  // The field's index arrives as a compile-time constant in the type of i, which std::get needs.
  // It picks the setter by position, so kSensorLogAccessors must follow the order of
  // kRecordFields; the static_assert beside that table compares just the sizes.
  RecordBuilder::forEachField(record, [&](auto i, const auto& value) {
    (log.*std::get<i>(kSensorLogAccessors).second)(value);
  });
}

void OVTDataManager::loggingForSensor(const OVTBeaconDataModel& record) {
  auto context = coreDataManager_->managedObjectContext();
  if (!context) return detail::StoreHealthMonitor::shared().logRowsLost(1);
  // Covers the insert, the fields and the save, so another holder of exclusive use does not meet a
  // half-filled row.
  auto use = context->exclusiveUse();
  auto log = std::static_pointer_cast<SensorLog>(context->insertNewObject(context->model().sensorLog()));
  detail::setSensorLogFields(*log, record);
  // After a failed save, not on every reading: the retry waits for its time.
  context->saveWhenDue();
}

void OVTDataManager::logRecords(const RecordsCompletion& completion) {
  std::vector<BeaconRecord> records;
  if (auto context = coreDataManager_->managedObjectContext()) {
    // Ends with this block, before the completion runs, so the completion does not hold up other
    // users of the context.
    auto use = context->exclusiveUse();
    const std::size_t rows = context->count(context->model().sensorLog()).value_or(0);
    records = detail::sensorLogRecords(*context, detail::sensorLogReading(rows));
  }
  // No store, a failed read and an empty log look alike to the caller: null, later, on the main
  // queue.
  if (records.empty()) return postNull(completion);
  if (completion) completion(&records);
}

void OVTDataManager::logJSON(const JSONCompletion& completion) {
  std::optional<Bytes> text;
  if (auto context = coreDataManager_->managedObjectContext()) {
    auto use = context->exclusiveUse();
    const std::size_t rows = context->count(context->model().sensorLog()).value_or(0);
    text = detail::sensorLogJSON(*context, detail::sensorLogReading(rows));
  }
  if (!text) return postNull(completion);
  if (completion) completion(&*text);
}

// Unlike logRecords, this tells a failed read from an empty log by its return value; batches
// handed over before the failure stay with the consumer.
OVTDataManager::LogReadEnd OVTDataManager::logRecordBatches(const RecordBatchConsumer& consume) {
  return streamLog(*coreDataManager_, [&](ManagedObjectContext& context, const detail::SensorLogReading& reading) {
    return detail::sensorLogRecordBatches(context, reading, consume);
  });
}

OVTDataManager::LogReadEnd OVTDataManager::logJSONChunks(const JSONChunkConsumer& consume) {
  return streamLog(*coreDataManager_, [&](ManagedObjectContext& context, const detail::SensorLogReading& reading) {
    return detail::sensorLogJSONChunks(context, reading, consume);
  });
}

void OVTDataManager::logCount(const CountCompletion& completion) {
  std::size_t count = 0;
  if (auto context = coreDataManager_->managedObjectContext()) {
    count = context->count(context->model().sensorLog()).value_or(0);
  }
  if (completion) completion(count);
}

void OVTDataManager::deleteLog() {
  auto context = coreDataManager_->managedObjectContext();
  if (!context) return;
  // Held across both the delete and the save, so no row logged under exclusive use comes between
  // them.
  auto use = context->exclusiveUse();
  context->deleteAll(context->model().sensorLog());
  coreDataManager_->saveContext();
}

}  // namespace ovt
