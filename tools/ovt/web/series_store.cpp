// SPDX-License-Identifier: Apache-2.0
#include "web/series_store.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <map>
#include <numeric>
#include <span>

#include "json_writer.h"
#include "web/downsample.h"

namespace ovt::tool::web {
namespace {

// Stands for a missing value, so that every metric column stays as long as the times.
constexpr float kNone = std::numeric_limits<float>::quiet_NaN();

// Ranged iBeacons carry no battery level: their battery is not plotted.
float battery(std::uint64_t beaconType, std::int64_t level) {
  return beaconType == 2 ? kNone : static_cast<float>(level);
}

double seconds(Date date) { return std::chrono::duration<double>(date.time_since_epoch()).count(); }

// The whole text must be a number: "21.5" gives 21.5, while "21.5C", an empty text or none gives
// kNone.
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

// Belongs before any live reading is taken in: everything a device holds at the end counts as
// loaded, and trimLive() spares that many readings.
void SeriesStore::load(std::vector<SensorLogSeries> log) {
  std::unique_lock lock(mutex_);
  for (SensorLogSeries& series : log) {
    Device& d = device(deviceKey(series.uuid, series.beaconType, series.major, series.minor), series.beaconType);
    d.uniqueId = std::move(series.uniqueId);
    // A log written while the clock was set back is not in time order: plot it in time order.
    std::vector<std::size_t> order(series.points.size());
    // Sorts indices, not points. With the order settled here, add() can append to a new device's
    // columns instead of shifting them for each late point; the stable sort keeps the log's order
    // at equal times.
    std::iota(order.begin(), order.end(), 0);
    auto earlier = [&](std::size_t a, std::size_t b) { return series.points[a].time < series.points[b].time; };
    if (!std::is_sorted(order.begin(), order.end(), earlier)) std::stable_sort(order.begin(), order.end(), earlier);
    for (const std::size_t i : order) {
      const SensorLogPoint& p = series.points[i];
      add(d, seconds(p.time),
          {p.temperature, p.humidity, battery(series.beaconType, p.battery), static_cast<float>(p.rssi)});
    }
    d.loaded = d.times.size();
  }
}

void SeriesStore::append(const OVTBeaconDataModel& record) {
  // A reading needs a time to be placed on the plot, so a record without an update date is skipped
  // as well.
  if (record.status() != 1 || !record.statusUpdatedDate()) return;
  Reading reading{deviceKey(record.uuid().value_or(""), record.beaconType(), record.major(), record.minor()),
                  record.uniqueId().value_or(""),
                  record.beaconType(),
                  seconds(*record.statusUpdatedDate()),
                  {decimal(record.temperature()), decimal(record.humidity()), battery(record.beaconType(), record.battery()),
                   static_cast<float>(record.rssi())}};
  std::size_t waiting = 0;
  {
    std::lock_guard lock(pendingMutex_);
    pending_.push_back(std::move(reading));
    waiting = pending_.size();
  }
  // With no page asking, the readings are taken in (and trimmed) now and then; never
  // waiting for a read in progress, which takes them itself.
  if (waiting < kMaxPending) return;
  // pendingMutex_ is already released here, as takePending() locks it again. If the try fails, the
  // readings stay queued and the next append() tries again, the count still being past the limit.
  std::unique_lock lock(mutex_, std::try_to_lock);
  if (lock) takePending();
}

// Finds or creates the entry for `key`; `beaconType` matters only on creation. devices_ is a deque
// that only grows at its end, so references to entries stay valid. Call with mutex_ held.
SeriesStore::Device& SeriesStore::device(const std::string& key, std::uint64_t beaconType) {
  auto [at, added] = index_.try_emplace(key, devices_.size());
  if (added) {
    Device& d = devices_.emplace_back();
    d.key = key;
    d.beaconType = beaconType;
  }
  return devices_[at->second];
}

// Inserts at one index in the times and in every value column, which keeps them aligned. Equal
// times keep arrival order: adding 20 to 10, 20, 30 puts it at index 2, after the 20 already
// there.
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
    // The swap keeps pendingMutex_ held only briefly, so append() does not wait while the readings
    // are sorted into their devices.
    readings.swap(pending_);
  }
  for (Reading& r : readings) {
    Device& d = device(r.key, r.beaconType);
    // A reading without an id must not wipe one learnt earlier.
    if (!r.uniqueId.empty()) d.uniqueId = std::move(r.uniqueId);
    add(d, r.time, r.values);
    trimLive(d);
  }
}

void SeriesStore::trimLive(Device& d) {
  const std::size_t live = d.times.size() - d.loaded;
  // Waiting for twice the limit spreads the cost of erasing from the middle of the vectors. With
  // 500 loaded and 2001 live readings, indices 500 to 1500 go and the newest 1000 live ones stay.
  if (live <= 2 * kLiveReadings) return;
  const auto from = static_cast<std::ptrdiff_t>(d.loaded);
  const auto to = static_cast<std::ptrdiff_t>(d.loaded + live - kLiveReadings);
  d.times.erase(d.times.begin() + from, d.times.begin() + to);
  for (auto& values : d.values) values.erase(values.begin() + from, values.begin() + to);
}

// An entry made here has no times, so its first() and last() come from the history's range. For a
// device already in memory the range is refreshed, and its id is filled in only if empty.
void SeriesStore::addHistoryDevices() {
  if (!history_) return;
  for (const HistoryDevice& h : history_->devices()) {
    Device& d = device(h.key, h.beaconType);
    if (d.uniqueId.empty()) d.uniqueId = h.uniqueId;
    d.historyFirst = seconds(h.first);
    d.historyLast = seconds(h.last);
  }
}

SeriesStore::Columns SeriesStore::historyColumns(const std::string& key, double from, double to, std::size_t columns) {
  Columns out;
  // Written as a negation so that NaN bounds, which a device without any readings has, also give
  // an empty result.
  if (!history_ || !(from <= to)) return out;
  const auto date = [](double t) { return Date(std::chrono::duration_cast<Date::duration>(std::chrono::duration<double>(t))); };
  const HistoryTier tier = history_->tierFor(date(from), date(to), columns);
  std::array<std::vector<HistoryPoint>, kMetrics.size()> points;
  for (std::size_t m = 0; m < kMetrics.size(); ++m) {
    // The loop after the read drops points at or after `to`, so where `to` is the start of the
    // live readings, a history point at that very time gives way to the live one.
    points[m] = history_->read(key, static_cast<HistoryMetric>(m), tier, date(from), date(to));
    while (!points[m].empty() && seconds(points[m].back().time) >= to) points[m].pop_back();
  }
  // A reading gives every metric at once, so the metrics' times are mostly the same; a
  // metric a device does not send has none.
  std::size_t longest = 0;
  for (std::size_t m = 1; m < kMetrics.size(); ++m) {
    if (points[m].size() > points[longest].size()) longest = m;
  }
  // A metric without points passes as well: its column is filled with kNone below. Only metrics
  // that have points at differing times need the slower merge by row.
  const auto sameTimes = [&](const std::vector<HistoryPoint>& metric) {
    return metric.empty() || (metric.size() == points[longest].size() &&
                              std::equal(metric.begin(), metric.end(), points[longest].begin(),
                                         [](const HistoryPoint& a, const HistoryPoint& b) { return a.time == b.time; }));
  };
  if (std::all_of(points.begin(), points.end(), sameTimes)) {
    for (const HistoryPoint& p : points[longest]) out.times.push_back(seconds(p.time));
    for (std::size_t m = 0; m < kMetrics.size(); ++m) {
      out.values[m].assign(out.times.size(), kNone);
      for (std::size_t i = 0; i < points[m].size(); ++i) out.values[m][i] = static_cast<float>(points[m][i].value);
    }
    return out;
  }
  // The map joins the metrics by time and sorts them. Temperature at 10 and 20 with humidity at 20
  // and 30 gives rows 10, 20 and 30, with humidity missing in the first and temperature in the
  // last.
  std::map<double, std::array<float, kMetrics.size()>> rows;
  for (std::size_t m = 0; m < kMetrics.size(); ++m) {
    for (const HistoryPoint& p : points[m]) {
      auto [at, added] = rows.try_emplace(seconds(p.time));
      // A new array starts as zeros, which would plot as real readings.
      if (added) at->second.fill(kNone);
      at->second[m] = static_cast<float>(p.value);
    }
  }
  for (const auto& [t, values] : rows) {
    out.times.push_back(t);
    for (std::size_t m = 0; m < kMetrics.size(); ++m) out.values[m].push_back(values[m]);
  }
  return out;
}

std::string SeriesStore::devicesJson() {
  std::unique_lock lock(mutex_);
  // Before the history's devices, so that a device first heard live is listed ahead of those that
  // only the history adds.
  takePending();
  addHistoryDevices();
  std::string out;
  {
    JsonWriter json(out);
    json.beginArray();
    for (const Device& d : devices_) {
      json.beginObject().key("key").value(d.key).key("uniqueId").value(d.uniqueId);
      json.key("beaconType").value(d.beaconType).key("rows").value(static_cast<std::uint64_t>(d.times.size()));
      // fmin and fmax ignore a NaN operand, so a device missing from either memory or history gets
      // the range of the other.
      json.key("first").value(d.first()).key("last").value(d.last()).endObject();
    }
    json.endArray();
  }
  return out;
}

std::optional<std::string> SeriesStore::seriesJson(const std::string& key, std::optional<double> from,
                                                   std::optional<double> to, std::size_t columns) {
  std::unique_lock lock(mutex_);
  takePending();
  // The history is asked for its devices only when the key is unknown; one it knows then has an
  // entry for the lookup below to find.
  if (!index_.contains(key)) addHistoryDevices();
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
    // Each writeSeries() call starts its own JsonWriter on `out`, so the commas between devices
    // are written here.
    if (i > 0) out += ',';
    writeSeries(out, devices_[i], std::nullopt, std::nullopt, columns);
  }
  out += "]}";
  return out;
}

// Joins history and memory if the history has points in the range, then writes counts, statistics
// and downsampled columns. The spans point into `d` or `merged` without copying, so mutex_ must
// stay held throughout.
void SeriesStore::writeSeries(std::string& out, const Device& d, std::optional<double> from, std::optional<double> to,
                              std::size_t columns) {
  const double first = from.value_or(d.first());
  const double last = to.value_or(d.last());
  // The history's points before the live readings held here, merged with the log's.
  const double liveFrom = d.times.size() > d.loaded ? d.times[d.loaded] : std::numeric_limits<double>::infinity();
  Columns merged = historyColumns(d.key, first, std::min(last, liveFrom), columns);
  std::span<const double> times = d.times;
  std::array<std::span<const float>, kMetrics.size()> values;
  for (std::size_t m = 0; m < kMetrics.size(); ++m) values[m] = d.values[m];
  if (!merged.times.empty()) {
    const auto begin = std::lower_bound(d.times.begin(), d.times.end(), first) - d.times.begin();
    const auto end = std::upper_bound(d.times.begin(), d.times.end(), last) - d.times.begin();
    if (begin < end) {
      // Both in time order: merged by index, the history's first at equal times.
      Columns both;
      std::size_t h = 0;
      auto i = static_cast<std::size_t>(begin);
      while (h < merged.times.size() || i < static_cast<std::size_t>(end)) {
        // The end test comes first so that d.times[i] is not read past the range. History 10, 20
        // and memory 20, 30 give 10, 20 from the history, 20 from memory, then 30.
        const bool fromHistory = i == static_cast<std::size_t>(end) ||
                                 (h < merged.times.size() && merged.times[h] <= d.times[i]);
        both.times.push_back(fromHistory ? merged.times[h] : d.times[i]);
        for (std::size_t m = 0; m < kMetrics.size(); ++m) {
          both.values[m].push_back(fromHistory ? merged.values[m][h] : d.values[m][i]);
        }
        fromHistory ? ++h : ++i;
      }
      merged = std::move(both);
    }
    // Taken only after the move, since `both` is gone by now while `merged` lives until the
    // function returns.
    times = merged.times;
    for (std::size_t m = 0; m < kMetrics.size(); ++m) values[m] = merged.values[m];
  }
  const auto inRangeFrom = std::lower_bound(times.begin(), times.end(), first) - times.begin();
  const auto inRangeTo = std::upper_bound(times.begin(), times.end(), last) - times.begin();
  const auto rows = inRangeTo - inRangeFrom;
  JsonWriter json(out);
  json.beginObject().key("key").value(d.key).key("uniqueId").value(d.uniqueId);
  json.key("beaconType").value(d.beaconType);
  // With `from` after `to` the difference can be negative, for example 2 - 5; it is reported as 0
  // and the loop over the range does not run.
  json.key("rows").value(static_cast<std::int64_t>(std::max<std::ptrdiff_t>(rows, 0)));
  json.key("from").value(first).key("to").value(last);
  // Each metric's lowest, mean and highest value over the range, before downsampling
  // (the history's aggregates count as their means); null without values.
  json.key("stats").beginObject();
  for (std::size_t m = 0; m < kMetrics.size(); ++m) {
    // The infinities make the first value replace both bounds. Values 20, missing and 23 give 20,
    // 21.5 and 23: the missing one is left out of the count too, as a NaN would spoil the total.
    double low = std::numeric_limits<double>::infinity(), high = -low, total = 0;
    std::size_t n = 0;
    for (auto i = inRangeFrom; i < inRangeTo; ++i) {
      const float v = values[m][static_cast<std::size_t>(i)];
      if (std::isnan(v)) continue;
      low = std::min<double>(low, v);
      high = std::max<double>(high, v);
      total += v;
      ++n;
    }
    json.key(kMetrics[m]);
    if (n == 0) {
      json.null();
    } else {
      json.beginArray().value(low).value(total / static_cast<double>(n)).value(high).endArray();
    }
  }
  json.endObject().key("metrics").beginObject();
  for (std::size_t m = 0; m < kMetrics.size(); ++m) {
    // Each metric is reduced on its own and may keep different readings, so each writes its own
    // times. Both loops below walk the same indices, which pairs the nth time with the nth value.
    const auto kept = minMaxPerColumn(times, values[m], first, last, columns);
    json.key(kMetrics[m]).beginArray().beginArray();
    for (const std::size_t i : kept) json.value(times[i]);
    json.endArray().beginArray();
    for (const std::size_t i : kept) appendFloat(json, values[m][i]);
    json.endArray().endArray();
  }
  json.endObject().endObject();
}

}  // namespace ovt::tool::web
