// ovt scan: runs the engine as an application does and shows what its delegate hears.
#include <CLI/CLI.hpp>
#include <fmt/format.h>
#include <unistd.h>

#include <cstdio>

#include "command.h"
#include "engine_options.h"
#include "interrupt.h"
#include "orvelant/OVTContextManager.h"
#include "scan_output.h"
#include "scan_source.h"
#include "tool_platform.h"

namespace ovt::tool {
namespace {

struct ScanOptions {
  EngineOptions engine;
  std::string format;  // empty: a table on a terminal, JSON lines otherwise
};

// Sends each callback the delegate hears to the output, timed on the source's clock.
OVTContextManagerDelegate delegateFor(ScanOutput& output, const ScanSource& source, bool withBytes) {
  OVTContextManagerDelegate delegate;
  delegate.contextManagerForBeacon = [&](OVTContextManager&, const BeaconRecord& record) {
    output.beacon(source.elapsed(), *record);
  };
  delegate.emergencyCallbackForBeacon = [&](OVTContextManager&, const BeaconRecord& record) {
    output.emergency(source.elapsed(), *record);
  };
  delegate.contextManagerDidRangeBeaconSensors = [&](OVTContextManager&, const std::vector<BeaconRecord>& records) {
    output.ranged(source.elapsed(), records);
  };
  if (withBytes) {
    delegate.contextManagerDidByteArray = [&](OVTContextManager&, const std::vector<std::string>& bytes) {
      output.bytes(source.elapsed(), bytes);
    };
  }
  return delegate;
}

int scan(const GlobalOptions& global, const ScanOptions& options) {
  InterruptWatcher interrupt;
  ScanSource source = options.engine.makeSource();
  Platform platform;
  source.configure(platform);
  installPlatform(global, std::move(platform));
  source.checkAdapter();

  const bool terminal = isatty(STDOUT_FILENO);
  const bool table = options.format.empty() ? terminal : options.format == "table";
  GatewayLookup gateway;
  if (const FleetBluetooth* fleet = source.fleet()) {
    gateway = [fleet](const OVTBeaconDataModel& record) -> std::optional<std::string> {
      auto presence = fleet->presence(record.uuid().value_or(""));
      return presence ? std::optional(presence->gateway) : std::nullopt;
    };
  }
  std::unique_ptr<ScanOutput> output;
  if (table) {
    output = makeTableOutput(
        stdout, terminal, fmt::format("ovt scan · {} mode · {}", options.engine.mode, source.name()),
        [&source] { return source.now(); }, source.start(), gateway);
  } else {
    output = makeJsonLinesOutput(stdout, !source.virtualTime(), gateway);
  }
  OVTContextManagerDelegate delegate = delegateFor(*output, source, !table);

  options.engine.startScan(delegate);
  {
    auto handling = interrupt.handleWith([&source] { source.stop(); });
    source.run();
  }
  output->stopping();
  OVTContextManager::stopLeScan();
  OVTContextManager::setDelegate(nullptr);
  output->finish();
  return 0;
}

}  // namespace

void addScanCommand(CLI::App& app, const GlobalOptions& global, CommandRun& run) {
  auto* command = app.add_subcommand("scan", "Scan for sensors or iBeacons and print what the delegate hears");
  auto options = std::make_shared<ScanOptions>();
  command->add_option("--format", options->format,
                      "table (a live table; the default on a terminal) or jsonl (one JSON object per callback)")
      ->check(CLI::IsMember({"table", "jsonl"}));
  options->engine.addTo(*command);
  command->callback([&run, &global, options] { run = [&global, options] { return scan(global, *options); }; });
}

}  // namespace ovt::tool
