// SPDX-License-Identifier: Apache-2.0
#include "web/series_store.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <numeric>

#include "json_writer.h"
#include "web/downsample.h"

namespace ovt::tool::web {
namespace {

constexpr float kNone = std::numeric_limits<float>::quiet_NaN();

// Ranged iBeacons carry no battery level: their battery is not plotted.
float battery(std::uint64_t beaconType, std::int64_t level) {
  return beaconType == 2 ? kNone : static_cast<float>(level);
}

double seconds(Date date) { return std::chrono::duration<double>(date.time_since_epoch()).count(); }

float decimal(const std::optional<std::string>& text) {
  float parsed = 0;
  if (!text || text->empty()) return kNone;
  const auto [end, error] = std::from_chars(text->data(), text->data() + text->size(), parsed);
  return error == std::errc{} && end == text->data() + text->size() ? parsed : kNone;
}

// The shortest text that reads back as the same float.
void appendFloat(JsonWriter& json, float value) {
  char text[32];
  const auto end = std::to_chars(text, text + sizeof text, value).ptr;
  json.raw(std::string_view(text, static_cast<std::size_t>(end - text)));
}

}  // namespace

void SeriesStore::load(std::vector<SensorLogSeries> log) {
  std::unique_lock lock(mutex_);
  for (SensorLogSeries& series : log) {
    Device& d = device(deviceKey(series.uuid, series.beaconType, series.major, series.minor), series.beaconType);
    d.uniqueId = std::move(series.uniqueId);
    // A log written while the clock was set back is not in time order: plot it in time order.
    std::vector<std::size_t> order(series.points.size());
    std::iota(order.begin(), order.end(), 0);
    auto earlier = [&](std::size_t a, std::size_t b) { return series.points[a].time < series.points[b].time; };
    if (!std::is_sorted(order.begin(), order.end(), earlier)) std::stable_sort(order.begin(), order.end(), earlier);
    for (const std::size_t i : order) {
      const SensorLogPoint& p = series.points[i];
      add(d, seconds(p.time),
          {p.temperature, p.humidity, battery(series.beaconType, p.battery), static_cast<float>(p.rssi)});
    }
  }
}

void SeriesStore::append(const OVTBeaconDataModel& record) {
  if (record.status() != 1 || !record.statusUpdatedDate()) return;
  Reading reading{deviceKey(record.uuid().value_or(""), record.beaconType(), record.major(), record.minor()),
                  record.uniqueId().value_or(""),
                  record.beaconType(),
                  seconds(*record.statusUpdatedDate()),
                  {decimal(record.temperature()), decimal(record.humidity()), battery(record.beaconType(), record.battery()),
                   static_cast<float>(record.rssi())}};
  std::lock_guard lock(pendingMutex_);
  pending_.push_back(std::move(reading));
}

SeriesStore::Device& SeriesStore::device(const std::string& key, std::uint64_t beaconType) {
  auto [at, added] = index_.try_emplace(key, devices_.size());
  if (added) {
    Device& d = devices_.emplace_back();
    d.key = key;
    d.beaconType = beaconType;
  }
  return devices_[at->second];
}

void SeriesStore::add(Device& d, double time, const std::array<float, kMetrics.size()>& values) {
  // Readings come in time order but for a clock set back: those go where they belong.
  const auto at = d.times.empty() || d.times.back() <= time
                      ? d.times.size()
                      : static_cast<std::size_t>(std::upper_bound(d.times.begin(), d.times.end(), time) - d.times.begin());
  d.times.insert(d.times.begin() + static_cast<std::ptrdiff_t>(at), time);
  for (std::size_t m = 0; m < values.size(); ++m) {
    d.values[m].insert(d.values[m].begin() + static_cast<std::ptrdiff_t>(at), values[m]);
  }
}

void SeriesStore::takePending() {
  std::vector<Reading> readings;
  {
    std::lock_guard lock(pendingMutex_);
    readings.swap(pending_);
  }
  for (Reading& r : readings) {
    Device& d = device(r.key, r.beaconType);
    if (!r.uniqueId.empty()) d.uniqueId = std::move(r.uniqueId);
    add(d, r.time, r.values);
  }
}

std::string SeriesStore::devicesJson() {
  std::unique_lock lock(mutex_);
  takePending();
  std::string out;
  {
    JsonWriter json(out);
    json.beginArray();
    for (const Device& d : devices_) {
      json.beginObject().key("key").value(d.key).key("uniqueId").value(d.uniqueId);
      json.key("beaconType").value(d.beaconType).key("rows").value(static_cast<std::uint64_t>(d.times.size()));
      json.key("first").value(d.times.front()).key("last").value(d.times.back()).endObject();
    }
    json.endArray();
  }
  return out;
}

std::optional<std::string> SeriesStore::seriesJson(const std::string& key, std::optional<double> from,
                                                   std::optional<double> to, std::size_t columns) {
  std::unique_lock lock(mutex_);
  takePending();
  const auto at = index_.find(key);
  if (at == index_.end()) return std::nullopt;
  std::string out;
  writeSeries(out, devices_[at->second], from, to, columns);
  return out;
}

std::string SeriesStore::allSeriesJson(std::size_t columns) {
  std::unique_lock lock(mutex_);
  takePending();
  std::string out = "{\"devices\":[";
  for (std::size_t i = 0; i < devices_.size(); ++i) {
    if (i > 0) out += ',';
    writeSeries(out, devices_[i], std::nullopt, std::nullopt, columns);
  }
  out += "]}";
  return out;
}

void SeriesStore::writeSeries(std::string& out, const Device& d, std::optional<double> from, std::optional<double> to,
                              std::size_t columns) const {
  const double first = from.value_or(d.times.front());
  const double last = to.value_or(d.times.back());
  const auto rows = std::upper_bound(d.times.begin(), d.times.end(), last) -
                    std::lower_bound(d.times.begin(), d.times.end(), first);
  JsonWriter json(out);
  json.beginObject().key("key").value(d.key).key("uniqueId").value(d.uniqueId);
  json.key("beaconType").value(d.beaconType);
  json.key("rows").value(static_cast<std::int64_t>(std::max<std::ptrdiff_t>(rows, 0)));
  json.key("from").value(first).key("to").value(last).key("metrics").beginObject();
  for (std::size_t m = 0; m < kMetrics.size(); ++m) {
    const auto kept = minMaxPerColumn(d.times, d.values[m], first, last, columns);
    json.key(kMetrics[m]).beginArray().beginArray();
    for (const std::size_t i : kept) json.value(d.times[i]);
    json.endArray().beginArray();
    for (const std::size_t i : kept) appendFloat(json, d.values[m][i]);
    json.endArray().endArray();
  }
  json.endObject().endObject();
}

}  // namespace ovt::tool::web
