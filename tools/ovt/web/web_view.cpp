// SPDX-License-Identifier: Apache-2.0
#include "web/web_view.h"

#include "orvelant/SensorLogSeries.h"

namespace ovt::tool::web {
namespace {

// Lets the initializer list below fill the store before the server's constructor starts serving,
// so the first request already finds the log. Returns the same store, not a copy.
SeriesStore& loaded(SeriesStore& series) {
  series.load(readSensorLogSeries());
  return series;
}

}  // namespace

WebView::WebView(const HttpEndpoint& endpoint, std::string title, std::string mode, std::function<Date()> now,
                 History* history)
    : series_(history),
      table_(std::move(title), std::move(mode), std::move(now), &series_),
      server_(endpoint, table_, loaded(series_)) {}

}  // namespace ovt::tool::web
