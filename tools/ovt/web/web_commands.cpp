// SPDX-License-Identifier: Apache-2.0
// ovt serve and ovt log plot: the web view of a scan and of the sensor log.
#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include <cstdio>
#include <filesystem>

#include "command.h"
#include "history_run.h"
#include "orvelant/platform/Platform.h"
#include "orvelant/SensorLogSeries.h"
#include "scan_run.h"
#include "store_check.h"
#include "tool_platform.h"
#include "web/plot_report.h"
#include "web/web_view.h"

namespace ovt::tool {
namespace {

// Pairs what a scan needs with what the web view needs, so that one shared object holds every
// option of the command until it runs.
struct ServeOptions {
  ScanOptions scan;
  web::HttpOptions http;
};

// Gives runScan a function that builds the view instead of a finished view, because the title and
// clock come from the source and the stored points from the history, which runScan passes in.
int serve(const GlobalOptions& global, const ServeOptions& options) {
  const web::HttpEndpoint endpoint = web::resolveEndpoint(options.http);
  return runScan(global, options.scan, false, [&](const ScanSource& source, const RecordDistances&, History* history) {
    checkStore("cannot read the sensor log to plot", false);
    // The clock lambda holds source by reference, so the source must outlive the view.
    auto view = std::make_unique<web::WebView>(endpoint,
                                               fmt::format("ovt serve · {} mode · {}", options.scan.mode, source.name()),
                                               options.scan.mode, [&source] { return source.now(); }, history);
    std::printf("serving %s\n", view->url().c_str());
    // Output to a pipe or file is usually fully buffered: without the flush, a program waiting for
    // the address might not see it while the scan runs.
    std::fflush(stdout);
    return view;
  });
}

struct PlotOptions {
  std::string out;
  std::size_t width = 1000;
  std::string title = "Sensor log";
};

int plot(const GlobalOptions& global, const PlotOptions& options) {
  installPlatformToRead(global);
  checkStore("cannot read the sensor log to plot", false);
  auto log = readSensorLogSeries();
  // Counted before log is moved into the store, since the closing message needs both totals.
  std::size_t readings = 0;
  for (const auto& device : log) readings += device.points.size();
  const std::size_t devices = log.size();
  // The history when the home has one (a report does not start one).
  std::unique_ptr<History> history;
  if (std::filesystem::exists(Platform::current().documentsDirectory / History::kFileName)) history = openHistory(true);
  // The pointer is null when no history file exists. The history is declared before the store and
  // so outlives it.
  web::SeriesStore series(history.get());
  series.load(std::move(log));
  const std::string html = web::plotReport(series, options.title, options.width);
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> out(std::fopen(options.out.c_str(), "wb"), &std::fclose);
  // A failed write may show only when fclose flushes the buffer, so its result counts too.
  // release() keeps the deleter from closing the file twice; if fwrite falls short, the deleter
  // closes it during the throw.
  if (!out || std::fwrite(html.data(), 1, html.size(), out.get()) != html.size() ||
      std::fclose(out.release()) != 0) {
    throw Failure(fmt::format("cannot write {}", options.out));
  }
  std::printf("wrote %s: %zu %s, %zu %s\n", options.out.c_str(), devices, devices == 1 ? "device" : "devices",
              readings, readings == 1 ? "reading" : "readings");
  return 0;
}

}  // namespace

void addServeCommand(CLI::App& app, const GlobalOptions& global, CommandRun& run) {
  auto* command = app.add_subcommand(
      "serve", "Scan as ovt scan does and show it in a browser: the live table and plots of the sensor log");
  auto options = std::make_shared<ServeOptions>();
  options->scan.history = true;  // the plots survive a restart
  options->scan.addTo(*command);
  options->scan.formats.addTo(*command);
  options->scan.distance.addModelTo(*command);
  options->http.addTo(*command);
  // Parsing only fills run; the work starts when run is called. Both lambdas copy the shared
  // pointer because the options must outlive this function, while run and global are held by
  // reference and must outlive the parse.
  command->callback([&run, &global, options] { run = [&global, options] { return serve(global, *options); }; });
}

void addLogPlotCommand(CLI::App& log, const GlobalOptions& global, CommandRun& run) {
  auto* command = log.add_subcommand("plot", "Write one HTML file that plots the log and the history: it needs no server or network");
  auto options = std::make_shared<PlotOptions>();
  command->add_option("--out", options->out, "The HTML file to write")->required();
  command->add_option("--width", options->width, "Pixel columns each series is downsampled to")
      ->check(CLI::Range(10, 10000))
      ->capture_default_str();
  command->add_option("--title", options->title, "The report's title")->capture_default_str();
  command->callback([&run, &global, options] { run = [&global, options] { return plot(global, *options); }; });
}

}  // namespace ovt::tool
