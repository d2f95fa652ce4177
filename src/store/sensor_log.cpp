#include <algorithm>
#include <deque>
#include <iterator>
#include <limits>
#include <thread>

#include "orvelant/OVTCoreDataManager.h"
#include "orvelant/OVTDataManager.h"
#include "orvelant/SensorLog.h"
#include "orvelant/platform/Platform.h"
#include "records/date_text.h"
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
// The JSON buffer is sized for the whole log from the length of its first rows.
constexpr std::size_t kJsonSampleRows = 64;

// A value worked out from a date's whole second, remembered for the next row: rows
// logged in the same second follow each other, so most of them spare the time-zone work.
template <typename T>
class PerSecond {
 public:
  template <typename Compute>
  const T& operator()(Date date, Compute compute) {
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

// The dictionary form of log rows, for records: one dictionary refilled row after row,
// its entries kept by attribute, so that nodes and texts are reused and nothing is
// looked up.
class RecordDictionary {
 public:
  explicit RecordDictionary(const EntityDescription& entity)
      : entity_(entity), entries_(entity.attributes.size(), dictionary_.end()) {}

  const SensorDictionary& fill(ManagedObjectContext::Values values) {
    for (std::size_t i = 0; i < values.size(); ++i) {
      auto& entry = entries_[i];
      std::optional<Date> date;
      if (const auto* saved = std::get_if<Date>(&values[i])) date = readBack(*saved);
      if (std::holds_alternative<std::monostate>(values[i]) || (std::holds_alternative<Date>(values[i]) && !date)) {
        if (entry != dictionary_.end()) dictionary_.erase(std::exchange(entry, dictionary_.end()));  // no entry
        continue;
      }
      if (entry == dictionary_.end()) entry = dictionary_.try_emplace(std::string(entity_.attributes[i].name)).first;
      SensorValue& slot = entry->second;
      if (const auto* number = std::get_if<std::int64_t>(&values[i])) {
        if (entity_.attributes[i].kind == AttributeKind::Unsigned) {
          slot = static_cast<std::uint64_t>(*number);
        } else {
          slot = *number;
        }
      } else if (const auto* text = std::get_if<std::string_view>(&values[i])) {
        assignText(slot, *text);
      } else if (date) {
        slot = *date;
      }
    }
    return dictionary_;
  }

 private:
  // The record's construction would read the "yyyy-MM-dd HH:mm:ss" local text back as a
  // date (none when it cannot): it is given that date directly.
  const std::optional<Date>& readBack(Date date) {
    return readBack_(date, [](Date d) { return detail::parseLocalDate(detail::formatLocalDate(d, kRecordDatePattern)); });
  }

  static void assignText(SensorValue& slot, std::string_view text) {
    if (auto* held = std::get_if<std::string>(&slot)) {
      held->assign(text);
    } else {
      slot = std::string(text);
    }
  }

  const EntityDescription& entity_;
  SensorDictionary dictionary_;
  std::vector<SensorDictionary::iterator> entries_;  // by attribute; end(): no entry
  PerSecond<std::optional<Date>> readBack_;
};

// Log rows as records.
class RecordRun {
 public:
  RecordRun(const EntityDescription& entity, std::size_t expectedRows) : dictionary_(entity) {
    records_.reserve(expectedRows);
  }

  void add(ManagedObjectContext::Values values) {
    records_.push_back(OVTBeaconDataModel::initWithDictionary(dictionary_.fill(values)));
  }

  // Adds the records `later` took after this one's; `later` is spent.
  void append(RecordRun&& later) {
    records_.insert(records_.end(), std::make_move_iterator(later.records_.begin()),
                    std::make_move_iterator(later.records_.end()));
    later.records_ = {};
  }

  std::vector<BeaconRecord> finish() { return std::move(records_); }

 private:
  RecordDictionary dictionary_;
  std::vector<BeaconRecord> records_;
};

// Log rows as JSON objects, with 14-digit local dates.
class JsonRows {
 public:
  JsonRows(const EntityDescription& entity, std::size_t expectedRows)
      : entity_(entity), expectedRows_(expectedRows) {
    for (const auto& attribute : entity.attributes) keys_.emplace_back(attribute.name);
  }

  void add(ManagedObjectContext::Values values) {
    json_.beginObject();
    for (std::size_t i = 0; i < values.size(); ++i) {
      const auto& key = keys_[i];
      if (const auto* number = std::get_if<std::int64_t>(&values[i])) {
        if (entity_.attributes[i].kind == AttributeKind::Unsigned) {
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
    if (++rows_ == kJsonSampleRows) json_.expect(json_.size() / rows_ * expectedRows_ * 21 / 20);
  }

  // Adds the rows `later` took after this one's; `later` is spent.
  void append(JsonRows&& later) {
    json_.append(std::move(later.json_));
    rows_ += std::exchange(later.rows_, 0);
  }

  // The text, or none when there were no rows.
  std::optional<OVTDataManager::Bytes> finish() {
    if (rows_ == 0) return std::nullopt;
    return json_.finish();
  }

 private:
  const EntityDescription& entity_;
  std::size_t expectedRows_;
  detail::JsonArrayWriter json_;
  std::vector<detail::JsonArrayWriter::Key> keys_;
  PerSecond<std::string> dateText_;
  std::size_t rows_ = 0;
};

// The log in `context` read in `parts` (see forEachValuesInParts): each part's rows go
// to a Part of its own, made from the entity and the rows it may expect, by add(values);
// the parts are joined into the first, which is sized for them all, by append(Part&&),
// and the first's finish() is the result.
template <typename Part>
auto readInParts(ManagedObjectContext& context, std::size_t parts) {
  const auto& entity = context.model().sensorLog();
  const std::size_t rows = context.count(entity).value_or(0);
  std::deque<Part> read;  // the parts stay where they are made
  for (std::size_t part = 0; part < parts; ++part) read.emplace_back(entity, part == 0 ? rows : rows / parts + 1);
  context.forEachValuesInParts(entity, parts,
                               [&](std::size_t part, ManagedObjectContext::Values values) { read[part].add(values); });
  for (std::size_t part = 1; part < parts; ++part) read[0].append(std::move(read[part]));
  return read[0].finish();
}

template <typename Completion>
void postNull(const Completion& completion) {
  if (completion) Platform::current().mainQueue->async([completion] { completion(nullptr); });
}

}  // namespace

std::size_t detail::sensorLogReadingParts(std::size_t rows) {
  constexpr std::size_t kMostParts = 4;
  if (rows <= kRowsReadInParts) return 1;
  return std::clamp<std::size_t>(std::thread::hardware_concurrency(), 1, kMostParts);
}

std::vector<BeaconRecord> detail::sensorLogRecords(ManagedObjectContext& context, std::size_t parts) {
  return readInParts<RecordRun>(context, parts);
}

std::optional<OVTDataManager::Bytes> detail::sensorLogJSON(ManagedObjectContext& context, std::size_t parts) {
  return readInParts<JsonRows>(context, parts);
}

void detail::setSensorLogFields(SensorLog& log, const OVTBeaconDataModel& record) {
  log.setBeaconType(record.beaconType());
  log.setBeaconId(record.beaconId());
  log.setUuid(record.uuid());
  log.setMajor(record.major());
  log.setMinor(record.minor());
  log.setRssi(record.rssi());
  log.setTxPower(record.txPower());
  log.setStatus(record.status());
  log.setStatusUpdatedDate(record.statusUpdatedDate());
  log.setEmergency(record.emergency());
  log.setBattery(record.battery());
  log.setTemperature(record.temperature());
  log.setHumidity(record.humidity());
  log.setUniqueId(record.uniqueId());
  log.setTbd(record.tbd());
  log.setXAccel(record.xAccel());
  log.setYAccel(record.yAccel());
  log.setZAccel(record.zAccel());
}

void OVTDataManager::loggingForSensor(const OVTBeaconDataModel& record) {
  auto context = coreDataManager_->managedObjectContext();
  if (!context) return detail::StoreHealthMonitor::shared().logRowsLost(1);
  auto use = context->exclusiveUse();
  auto log = std::static_pointer_cast<SensorLog>(context->insertNewObject(context->model().sensorLog()));
  detail::setSensorLogFields(*log, record);
  // After a failed save, not on every reading: the retry waits for its time.
  context->saveWhenDue();
}

void OVTDataManager::logRecords(const RecordsCompletion& completion) {
  std::vector<BeaconRecord> records;
  if (auto context = coreDataManager_->managedObjectContext()) {
    auto use = context->exclusiveUse();
    const std::size_t rows = context->count(context->model().sensorLog()).value_or(0);
    records = detail::sensorLogRecords(*context, detail::sensorLogReadingParts(rows));
  }
  if (records.empty()) return postNull(completion);
  if (completion) completion(&records);
}

void OVTDataManager::logJSON(const JSONCompletion& completion) {
  std::optional<Bytes> text;
  if (auto context = coreDataManager_->managedObjectContext()) {
    auto use = context->exclusiveUse();
    const std::size_t rows = context->count(context->model().sensorLog()).value_or(0);
    text = detail::sensorLogJSON(*context, detail::sensorLogReadingParts(rows));
  }
  if (!text) return postNull(completion);
  if (completion) completion(&*text);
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
  auto use = context->exclusiveUse();
  context->deleteAll(context->model().sensorLog());
  coreDataManager_->saveContext();
}

}  // namespace ovt
