// ovt serve and ovt log plot: the web view of a scan and of the sensor log.
#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include <cstdio>

#include "command.h"
#include "orvelant/SensorLogSeries.h"
#include "scan_run.h"
#include "store_check.h"
#include "tool_platform.h"
#include "web/plot_report.h"
#include "web/web_view.h"

namespace ovt::tool {
namespace {

struct ServeOptions {
  ScanOptions scan;
  web::HttpOptions http;
};

int serve(const GlobalOptions& global, const ServeOptions& options) {
  const web::HttpEndpoint endpoint = web::resolveEndpoint(options.http);
  return runScan(global, options.scan, false, [&](const ScanSource& source, const DistanceLookup&) {
    checkStore("cannot read the sensor log to plot", false);
    auto view = std::make_unique<web::WebView>(endpoint,
                                               fmt::format("ovt serve · {} mode · {}", options.scan.mode, source.name()),
                                               options.scan.mode, [&source] { return source.now(); });
    std::printf("serving %s\n", view->url().c_str());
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
  installPlatform(global);
  checkStore("cannot read the sensor log to plot", false);
  web::SeriesStore series;
  series.load(readSensorLogSeries());
  const std::string html = web::plotReport(series, options.title, options.width);
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> out(std::fopen(options.out.c_str(), "wb"), &std::fclose);
  if (!out || std::fwrite(html.data(), 1, html.size(), out.get()) != html.size() ||
      std::fclose(out.release()) != 0) {
    throw Failure(fmt::format("cannot write {}", options.out));
  }
  return 0;
}

}  // namespace

void addServeCommand(CLI::App& app, const GlobalOptions& global, CommandRun& run) {
  auto* command = app.add_subcommand(
      "serve", "Scan as ovt scan does and show it in a browser: the live table and plots of the sensor log");
  auto options = std::make_shared<ServeOptions>();
  options->scan.addTo(*command);
  options->scan.formats.addTo(*command);
  options->scan.distance.addModelTo(*command);
  options->http.addTo(*command);
  command->callback([&run, &global, options] { run = [&global, options] { return serve(global, *options); }; });
}

void addLogPlotCommand(CLI::App& log, const GlobalOptions& global, CommandRun& run) {
  auto* command = log.add_subcommand("plot", "Write one HTML file that plots the log: it needs no server or network");
  auto options = std::make_shared<PlotOptions>();
  command->add_option("--out", options->out, "The HTML file to write")->required();
  command->add_option("--width", options->width, "Pixel columns each series is downsampled to")
      ->check(CLI::Range(10, 10000))
      ->capture_default_str();
  command->add_option("--title", options->title, "The report's title")->capture_default_str();
  command->callback([&run, &global, options] { run = [&global, options] { return plot(global, *options); }; });
}

}  // namespace ovt::tool
