// SPDX-License-Identifier: Apache-2.0
#include "orvelant/SensorLogSeries.h"

#include <charconv>
#include <cmath>
#include <deque>
#include <limits>
#include <string_view>
#include <unordered_map>

#include "orvelant/OVTCoreDataManager.h"
#include "orvelant/OVTDataManager.h"
#include "store/managed_object_context.h"
#include "store/sensor_log_reading.h"
#include "store/sensor_log_series.h"

namespace ovt {
namespace {

using detail::AttributeValue;
using Values = ManagedObjectContext::Values;

// Where the columns a plot needs are among the entity's attributes.
struct Columns {
  // The names are looked up once per read, so rows are then accessed by position. Each lookup is
  // dereferenced unchecked: the entity must have all ten attributes.
  explicit Columns(const detail::EntityDescription& entity)
      : beaconType(*entity.attributeIndex("beaconType")),
        uuid(*entity.attributeIndex("uuid")),
        major(*entity.attributeIndex("major")),
        minor(*entity.attributeIndex("minor")),
        rssi(*entity.attributeIndex("rssi")),
        date(*entity.attributeIndex("statusUpdatedDate")),
        battery(*entity.attributeIndex("battery")),
        temperature(*entity.attributeIndex("temperature")),
        humidity(*entity.attributeIndex("humidity")),
        uniqueId(*entity.attributeIndex("uniqueId")) {}
  std::size_t beaconType, uuid, major, minor, rssi, date, battery, temperature, humidity, uniqueId;
};

// A missing value reads as 0, so a row without a major falls into the same series as one whose
// major is 0.
std::int64_t number(const AttributeValue& value) {
  const auto* n = std::get_if<std::int64_t>(&value);
  return n ? *n : 0;
}

std::string_view text(const AttributeValue& value) {
  const auto* t = std::get_if<std::string_view>(&value);
  return t ? *t : std::string_view{};
}

// The whole text must be a number: "21.5" gives 21.5, while "21.5C", " 21.5" and an empty text
// give NaN, which keeps a missing reading apart from a real 0. from_chars ignores the locale, so
// the decimal sign is a point everywhere.
float decimal(const AttributeValue& value) {
  const std::string_view t = text(value);
  float parsed = 0;
  const auto [end, error] = std::from_chars(t.data(), t.data() + t.size(), parsed);
  if (t.empty() || error != std::errc{} || end != t.data() + t.size()) return std::numeric_limits<float>::quiet_NaN();
  return parsed;
}

std::int32_t clamped(std::int64_t n) {
  return static_cast<std::int32_t>(
      std::clamp<std::int64_t>(n, std::numeric_limits<std::int32_t>::min(), std::numeric_limits<std::int32_t>::max()));
}

// The series of a batch of consecutive rows, by device, or of every batch so far.
class SeriesRun {
 public:
  explicit SeriesRun(const Columns& columns) : columns_(columns) {}

  // A row without a date is left out before find runs, so it cannot create a series that has no
  // points.
  void add(Values values) {
    const auto* date = std::get_if<Date>(&values[columns_.date]);
    if (!date) return;
    SensorLogSeries& series = find(text(values[columns_.uuid]), number(values[columns_.major]),
                                   number(values[columns_.minor]), static_cast<std::uint64_t>(number(values[columns_.beaconType])));
    // The latest id that is not empty wins; a row without one leaves the earlier id in place.
    if (const std::string_view id = text(values[columns_.uniqueId]); !id.empty()) series.uniqueId.assign(id);
    series.points.push_back({*date, decimal(values[columns_.temperature]), decimal(values[columns_.humidity]),
                             clamped(number(values[columns_.battery])), clamped(number(values[columns_.rssi]))});
  }

  // Adds the series of `later`, whose rows came after this one's; `later` is left empty.
  void append(SeriesRun&& later) {
    // Points are joined in the order of the calls, not sorted by date, so batches must be appended
    // in row order.
    for (SensorLogSeries& next : later.series_) {
      SensorLogSeries& series = find(next.uuid, next.major, next.minor, next.beaconType);
      // add gives a series its first point as soon as it creates it, so one without points was
      // created by find just now. It takes over the batch's series whole, sparing a copy of the
      // points.
      if (series.points.empty()) {
        series = std::move(next);
        continue;
      }
      if (!next.uniqueId.empty()) series.uniqueId = std::move(next.uniqueId);
      series.points.insert(series.points.end(), next.points.begin(), next.points.end());
    }
    // Both go together: index_ holds positions in series_, and an entry left behind would point
    // past the end when the batch is filled again.
    later.series_.clear();
    later.index_.clear();
  }

  std::vector<SensorLogSeries> finish() { return {std::make_move_iterator(series_.begin()), std::make_move_iterator(series_.end())}; }

 private:
  // A device is its uuid, major and minor; the beacon type is not in the key, so the first row's
  // type stays. The separators keep numbers apart: 1 and 23 give "1/23", 12 and 3 give "12/3",
  // where both would otherwise be "123".
  SensorLogSeries& find(std::string_view uuid, std::int64_t major, std::int64_t minor, std::uint64_t beaconType) {
    key_.assign(uuid).append(1, '\0').append(std::to_string(major)).append(1, '/').append(std::to_string(minor));
    // The size before the new series is added is the position it will get. Series therefore come
    // out in the order in which their devices first appear.
    auto [at, added] = index_.try_emplace(key_, series_.size());
    if (added) {
      SensorLogSeries& series = series_.emplace_back();
      series.uuid.assign(uuid);
      series.major = major;
      series.minor = minor;
      series.beaconType = beaconType;
    }
    return series_[at->second];
  }

  const Columns& columns_;
  std::deque<SensorLogSeries> series_;
  std::unordered_map<std::string, std::size_t> index_;
  std::string key_;
};

}  // namespace

std::vector<SensorLogSeries> detail::sensorLogSeries(ManagedObjectContext& context, const SensorLogReading& reading) {
  const auto& entity = context.model().sensorLog();
  const Columns columns(entity);
  SeriesRun all(columns);
  std::deque<SeriesRun> batches;  // they stay where they are made
  const std::size_t slots = reading.readers + 2;  // a batch ahead for each reader, two at hand
  for (std::size_t slot = 0; slot < slots; ++slot) batches.emplace_back(columns);
  const auto end = context.readInBatches(
      entity, {.readers = reading.readers,
               .batchIds = reading.batchRows,
               .slots = slots,
               .add = [&](std::size_t slot, Values values) { batches[slot].add(values); },
               .take = [&](std::size_t slot) {
                 // append leaves the batch empty, which makes its slot ready for reuse.
                 all.append(std::move(batches[slot]));
                 return true;
               }});
  // A store that fails reads as an empty log, never as part of one.
  if (end == ManagedObjectContext::ReadEnd::Failed) return {};
  return all.finish();
}

std::vector<SensorLogSeries> readSensorLogSeries() {
  auto context = OVTDataManager::shareInstance()->coreDataManager()->managedObjectContext();
  if (!context) return {};
  // Taken before the count and held through the read, as sensorLogSeries does not take it itself.
  auto use = context->exclusiveUse();
  const std::size_t rows = context->count(context->model().sensorLog()).value_or(0);
  return detail::sensorLogSeries(*context, detail::sensorLogReading(rows));
}

}  // namespace ovt
