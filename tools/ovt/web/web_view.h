#pragma once

#include <functional>
#include <memory>
#include <string>

#include "scan_output.h"
#include "web/http_options.h"
#include "web/live_table.h"
#include "web/series_store.h"
#include "web/web_server.h"

namespace ovt::tool::web {

// The web view as the output of a scan: a long-running command hands it what its
// delegate hears, and it serves the live table and the plots of the sensor log (read
// at construction, then appended live) until it is destroyed.
class WebView final : public ScanOutput {
 public:
  // Reads the sensor log (the platform must be installed) and starts serving at
  // `endpoint` (Failure when it cannot). `mode`: "sensor" or "ibeacon"; `now` reads
  // the scan's clock.
  WebView(const HttpEndpoint& endpoint, std::string title, std::string mode, std::function<Date()> now);

  std::string url() const { return server_.url(); }

  void beacon(double t, const OVTBeaconDataModel& record) override { table_.beacon(t, record); }
  void emergency(double t, const OVTBeaconDataModel& record) override { table_.emergency(t, record); }
  void bytes(double, const std::vector<std::string>&) override {}
  void ranged(double t, const std::vector<BeaconRecord>& records) override { table_.ranged(t, records); }
  void formatReading(double t, const FormatSighting& sighting) override { table_.formatReading(t, sighting); }
  void stopping() override { table_.stopping(); }
  void finish() override { table_.finish(); }

 private:
  SeriesStore series_;
  LiveTable table_;
  WebServer server_;  // last: it stops before what it serves goes
};

}  // namespace ovt::tool::web
