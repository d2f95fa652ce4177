#include <limits>

#include "orvelant/OVTCoreDataManager.h"
#include "orvelant/OVTDataManager.h"
#include "orvelant/SensorLog.h"
#include "orvelant/platform/Platform.h"
#include "records/date_text.h"
#include "store/json_array_writer.h"
#include "store/managed_object_context.h"

namespace ovt {
namespace {

using detail::AttributeKind;
using detail::AttributeValue;
using detail::EntityDescription;

constexpr const char* kRecordDatePattern = "%Y-%m-%d %H:%M:%S";  // yyyy-MM-dd HH:mm:ss
constexpr const char* kJsonDatePattern = "%Y%m%d%H%M%S";         // yyyyMMddHHmmss
// A pretty-printed log row in JSON is about this long; the buffer grows once if not.
constexpr std::size_t kJsonBytesPerRow = 640;

// Local-time text of dates with one pattern. Rows logged in the same second follow each
// other, so one remembered second spares most of the time-zone work.
class LocalDateText {
 public:
  explicit LocalDateText(const char* pattern) : pattern_(pattern) {}

  const std::string& operator()(Date date) {
    const auto second = std::chrono::floor<std::chrono::seconds>(date).time_since_epoch().count();
    if (second != second_) {
      second_ = second;
      text_ = detail::formatLocalDate(date, pattern_);
    }
    return text_;
  }

 private:
  const char* pattern_;
  std::int64_t second_ = std::numeric_limits<std::int64_t>::min();
  std::string text_;
};

// The dictionary form of log rows, for records: one dictionary refilled row after row,
// so that its nodes and texts are reused.
class RecordDictionary {
 public:
  explicit RecordDictionary(const EntityDescription& entity) : entity_(entity) {}

  const SensorDictionary& fill(ManagedObjectContext::Values values) {
    for (std::size_t i = 0; i < values.size(); ++i) {
      const AttributeDescription& attribute = entity_.attributes[i];
      const auto it = dictionary_.find(attribute.name);
      if (std::holds_alternative<std::monostate>(values[i])) {
        if (it != dictionary_.end()) dictionary_.erase(it);  // no value: no entry
        continue;
      }
      SensorValue& slot = it != dictionary_.end() ? it->second : dictionary_[std::string(attribute.name)];
      set(slot, attribute.kind, values[i]);
    }
    return dictionary_;
  }

 private:
  using AttributeDescription = detail::AttributeDescription;

  void set(SensorValue& slot, AttributeKind kind, const AttributeValue& value) {
    if (const auto* number = std::get_if<std::int64_t>(&value)) {
      if (kind == AttributeKind::Unsigned) {
        slot = static_cast<std::uint64_t>(*number);
      } else {
        slot = *number;
      }
    } else if (const auto* text = std::get_if<std::string_view>(&value)) {
      assignText(slot, *text);
    } else if (const auto* date = std::get_if<Date>(&value)) {
      assignText(slot, dateText_(*date));
    }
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
  LocalDateText dateText_{kRecordDatePattern};
};

// One JSON object per log row, with the 14-digit local date.
void writeJsonRow(detail::JsonArrayWriter& json, const EntityDescription& entity, ManagedObjectContext::Values values,
                  LocalDateText& dateText) {
  json.beginObject();
  for (std::size_t i = 0; i < values.size(); ++i) {
    const auto& attribute = entity.attributes[i];
    if (const auto* number = std::get_if<std::int64_t>(&values[i])) {
      if (attribute.kind == AttributeKind::Unsigned) {
        json.member(attribute.name, static_cast<std::uint64_t>(*number));
      } else {
        json.member(attribute.name, *number);
      }
    } else if (const auto* text = std::get_if<std::string_view>(&values[i])) {
      json.member(attribute.name, *text);
    } else if (const auto* date = std::get_if<Date>(&values[i])) {
      json.member(attribute.name, std::string_view(dateText(*date)));
    }
  }
  json.endObject();
}

template <typename Completion>
void postNull(const Completion& completion) {
  if (completion) Platform::current().mainQueue->async([completion] { completion(nullptr); });
}

}  // namespace

void OVTDataManager::loggingForSensor(const OVTBeaconDataModel& record) {
  auto context = coreDataManager_->managedObjectContext();
  if (!context) return;
  auto use = context->exclusiveUse();
  auto log = std::static_pointer_cast<SensorLog>(context->insertNewObject(context->model().sensorLog()));
  log->setBeaconType(record.beaconType());
  log->setBeaconId(record.beaconId());
  log->setUuid(record.uuid());
  log->setMajor(record.major());
  log->setMinor(record.minor());
  log->setRssi(record.rssi());
  log->setTxPower(record.txPower());
  log->setStatus(record.status());
  log->setStatusUpdatedDate(record.statusUpdatedDate());
  log->setEmergency(record.emergency());
  log->setBattery(record.battery());
  log->setTemperature(record.temperature());
  log->setHumidity(record.humidity());
  log->setUniqueId(record.uniqueId());
  log->setTbd(record.tbd());
  log->setXAccel(record.xAccel());
  log->setYAccel(record.yAccel());
  log->setZAccel(record.zAccel());
  coreDataManager_->saveContext();
}

void OVTDataManager::logRecords(const RecordsCompletion& completion) {
  std::vector<BeaconRecord> records;
  if (auto context = coreDataManager_->managedObjectContext()) {
    auto use = context->exclusiveUse();
    const auto& entity = context->model().sensorLog();
    records.reserve(context->count(entity).value_or(0));
    RecordDictionary dictionary(entity);
    context->forEachValues(entity, [&](ManagedObjectContext::Values values) {
      records.push_back(OVTBeaconDataModel::initWithDictionary(dictionary.fill(values)));
    });
  }
  if (records.empty()) return postNull(completion);
  if (completion) completion(&records);
}

void OVTDataManager::logJSON(const JSONCompletion& completion) {
  std::optional<Bytes> text;
  if (auto context = coreDataManager_->managedObjectContext()) {
    auto use = context->exclusiveUse();
    const auto& entity = context->model().sensorLog();
    detail::JsonArrayWriter json(context->count(entity).value_or(0) * kJsonBytesPerRow);
    LocalDateText dateText(kJsonDatePattern);
    std::size_t rows = 0;
    context->forEachValues(entity, [&](ManagedObjectContext::Values values) {
      writeJsonRow(json, entity, values, dateText);
      ++rows;
    });
    if (rows > 0) text = json.finish();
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
