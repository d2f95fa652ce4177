#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "device_row.h"
#include "scan_output.h"
#include "web/series_store.h"

namespace ovt::tool::web {

// The devices a scan knows, as the live page shows them, fed by the scan's delegate:
// each record's latest state, numbered by change so that a page is sent only what
// changed since it last looked. Live readings also go to the series store. Thread-safe.
class LiveTable final : public ScanOutput {
 public:
  // `mode`: "sensor" or "ibeacon"; `now` reads the scan's clock; `series` may be null.
  LiveTable(std::string title, std::string mode, std::function<Date()> now, SeriesStore* series);

  void beacon(double t, const OVTBeaconDataModel& record) override;
  void emergency(double t, const OVTBeaconDataModel& record) override;
  void bytes(double, const std::vector<std::string>&) override {}
  void ranged(double t, const std::vector<BeaconRecord>& records) override;
  void formatReading(double t, const FormatSighting& sighting) override;
  void stopping() override;
  void finish() override;

  // {"title", "mode", "now", "finished", "rows": [...], "readings": [...]}: the rows
  // changed after `version` (all of them for 0), each {"id", "key", "uniqueId",
  // "temperature", "humidity", "battery", "rssi", "status", "emergency", "heard"}, and the
  // senders of open formats (ovt serve --formats) whose reading changed, each {"id",
  // "address", "format", "reading" (its fields as text), "rssi", "distance" (text or
  // null), "heard"}; times in seconds since the Unix epoch on the scan's clock. Sets
  // `version` to the latest change.
  std::string changesSince(std::uint64_t& version);
  // The latest change's number.
  std::uint64_t version() {
    std::lock_guard lock(mutex_);
    return version_;
  }
  // Waits until there is a change after `version`, the scan finished or `timeout` passed.
  void waitForChange(std::uint64_t version, std::chrono::milliseconds timeout);

 private:
  struct Row : DeviceRow {
    std::uint64_t version = 0;
  };

  struct FormatRow {
    std::string address;
    std::string format;
    std::string reading;
    std::optional<std::string> distance;
    long rssi = 0;
    Date heardAt;
    std::uint64_t version = 0;
  };

  void update(const OVTBeaconDataModel& record);

  const std::string title_;
  const std::string mode_;
  const std::function<Date()> now_;
  SeriesStore* const series_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::uint64_t version_ = 0;
  bool stopped_ = false;
  bool finished_ = false;
  std::map<const OVTBeaconDataModel*, std::size_t> index_;
  std::vector<Row> rows_;
  std::map<std::pair<std::string, std::string>, std::size_t> formatIndex_;  // by address and format
  std::vector<FormatRow> formatRows_;
};

}  // namespace ovt::tool::web
