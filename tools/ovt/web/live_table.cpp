/*
 * Turns the scan's callbacks into numbered row changes that readers fetch as JSON. Device
 * callbacks go through update(), open-format sightings through formatReading(); both overwrite a
 * row in place under mutex_, stamp it with the next version_ and wake the waiters. A reader waits
 * in waitForChange(), then calls changesSince() with the version it was last given and gets the
 * rows stamped later. Rows are never removed, so a row's index can serve as its id. After
 * stopping() updates are dropped, but finish() still raises the version.
 */
#include "web/live_table.h"

#include <cstdio>

#include "json_writer.h"

namespace ovt::tool::web {
namespace {

double seconds(Date date) { return std::chrono::duration<double>(date.time_since_epoch()).count(); }

}  // namespace

LiveTable::LiveTable(std::string title, std::string mode, std::function<Date()> now, SeriesStore* series)
    : title_(std::move(title)), mode_(std::move(mode)), now_(std::move(now)), series_(series) {}

void LiveTable::beacon(double, const OVTBeaconDataModel& record) { update(record); }

void LiveTable::emergency(double, const OVTBeaconDataModel& record) { update(record); }

void LiveTable::ranged(double, const std::vector<BeaconRecord>& records) {
  for (const auto& record : records) update(*record);
}

void LiveTable::formatReading(double, const FormatSighting& sighting) {
  std::string reading;
  for (const ReadingField& field : sighting.reading.fieldList()) {
    if (!reading.empty()) reading += ' ';
    reading += std::string(field.name) + "=" + fieldText(sighting.reading, field) + std::string(field.unit);
  }
  if (sighting.status != DecodeStatus::kOk) reading += (reading.empty() ? "(" : " (") + std::string(statusText(sighting.status)) + ")";
  {
    std::lock_guard lock(mutex_);
    if (stopped_) return;
    const std::string format(formatName(sighting.reading.format));
    // The size before emplace_back() is the new row's index; a known address and format pair keeps
    // its old one.
    auto [at, added] = formatIndex_.try_emplace({sighting.address, format}, formatRows_.size());
    if (added) formatRows_.emplace_back();
    FormatRow& row = formatRows_[at->second];
    row.address = sighting.address;
    row.format = format;
    row.reading = std::move(reading);
    row.rssi = sighting.rssi;
    // The row is reused, so a sighting without a distance must clear the text of the one before.
    row.distance.reset();
    if (sighting.distance.metres) {
      char text[48];
      std::snprintf(text, sizeof text, "%.1f m %s", *sighting.distance.metres,
                    std::string(proximityName(sighting.distance.proximity)).c_str());
      row.distance = text;
    }
    row.heardAt = now_();
    row.version = ++version_;
  }
  changed_.notify_all();
}

// What the stop itself reports (every present device lost) is left out, as in the
// terminal table.
void LiveTable::stopping() {
  std::lock_guard lock(mutex_);
  stopped_ = true;
}

void LiveTable::finish() {
  {
    std::lock_guard lock(mutex_);
    finished_ = true;
    // No row carries this number: a reader that was up to date gets empty arrays with "finished"
    // true.
    ++version_;
  }
  changed_.notify_all();
}

void LiveTable::update(const OVTBeaconDataModel& record) {
  {
    std::lock_guard lock(mutex_);
    if (stopped_) return;
    // Keyed by the record's address in memory, so a record keeps its row only while it stays at
    // that address.
    auto [at, added] = index_.try_emplace(&record, rows_.size());
    if (added) rows_.emplace_back();
    Row& row = rows_[at->second];
    row.copy(record);
    row.version = ++version_;
  }
  changed_.notify_all();
  // Outside mutex_, so the store's own locking never holds up readers of the table.
  if (series_) series_->append(record);
}

std::string LiveTable::changesSince(std::uint64_t& version) {
  std::lock_guard lock(mutex_);
  std::string out;
  {
    JsonWriter json(out);
    json.beginObject().key("title").value(title_).key("mode").value(mode_);
    json.key("now").value(seconds(now_())).key("finished").raw(finished_ ? "true" : "false");
    json.key("rows").beginArray();
    for (std::size_t id = 0; id < rows_.size(); ++id) {
      const Row& row = rows_[id];
      // Stamps start at 1, so version 0 selects every row; with version 7, a row stamped 5 is
      // skipped and one stamped 8 is sent.
      if (row.version <= version) continue;
      json.beginObject().key("id").value(static_cast<std::uint64_t>(id)).key("key").value(row.key);
      json.key("uniqueId").value(row.uniqueId).key("temperature").value(row.temperature);
      json.key("humidity").value(row.humidity).key("battery").value(row.battery).key("rssi").value(row.rssi);
      json.key("status").value(row.status).key("emergency").value(row.emergency).key("heard");
      if (row.heardAt) {
        json.value(seconds(*row.heardAt));
      } else {
        json.null();
      }
      json.endObject();
    }
    json.endArray();
    json.key("readings").beginArray();
    for (std::size_t id = 0; id < formatRows_.size(); ++id) {
      const FormatRow& row = formatRows_[id];
      if (row.version <= version) continue;
      json.beginObject().key("id").value(static_cast<std::uint64_t>(id)).key("address").value(row.address);
      json.key("format").value(row.format).key("reading").value(row.reading);
      json.key("rssi").value(static_cast<std::int64_t>(row.rssi)).key("distance").value(row.distance);
      json.key("heard").value(seconds(row.heardAt)).endObject();
    }
    json.endArray().endObject();
  }
  // Read under the same lock as the rows, so a change made after this call has a higher number and
  // is not missed.
  version = version_;
  return out;
}

void LiveTable::waitForChange(std::uint64_t version, std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  // The predicate is tested before sleeping too, so a change made before the call returns at once,
  // as does any call after finish().
  changed_.wait_for(lock, timeout, [&] { return version_ > version || finished_; });
}

}  // namespace ovt::tool::web
