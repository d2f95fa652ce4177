// SPDX-License-Identifier: Apache-2.0
// ovt scan: runs the engine as an application does and shows what its delegate hears.
#include <CLI/CLI.hpp>
#include <fmt/format.h>
#include <unistd.h>

#include <cstdio>

#include "command.h"
#include "interrupt.h"
#include "number_check.h"
#include "orvelant/OVTContextManager.h"
#include "orvelant/OVTCoreDataManager.h"
#include "orvelant/platform/Uuid.h"
#include "scan_run.h"
#include "store_check.h"
#include "tool_platform.h"

namespace ovt::tool {
namespace {

int scan(const GlobalOptions& global, const ScanOptions& options, const std::string& format) {
  const bool terminal = isatty(STDOUT_FILENO);
  // An explicit --format wins over the terminal check. The table is still redrawn live only on a
  // terminal, so --format table into a pipe prints once, at the end.
  const bool table = format.empty() ? terminal : format == "table";
  // Byte lists are asked for only with JSON lines, so with a table the delegate's byte callback
  // stays unset.
  return runScan(global, options, !table,
                 [&](const ScanSource& source, const RecordDistances& distances, History*) -> std::unique_ptr<ScanOutput> {
    GatewayLookup gateway;
    if (const FleetBluetooth* fleet = source.fleet()) {
      // The pointer is copied, but the fleet belongs to the source. runScan() declares the source
      // before the output, so it outlives this lookup and the clock lambda below.
      gateway = [fleet](const OVTBeaconDataModel& record) -> std::optional<std::string> {
        auto presence = fleet->presence(record.uuid().value_or(""));
        return presence ? std::optional(presence->gateway) : std::nullopt;
      };
    }
    if (table) {
      return makeTableOutput(stdout, terminal, fmt::format("ovt scan · {} mode · {}", options.mode, source.name()),
                             [&source] { return source.now(); }, source.start(), gateway, distances.record);
    }
    return makeJsonLinesOutput(stdout, !source.virtualTime(), gateway, distances);
  });
}

}  // namespace

void addScanCommand(CLI::App& app, const GlobalOptions& global, CommandRun& run) {
  auto* command = app.add_subcommand("scan", "Scan for sensors or iBeacons and print what the delegate hears");
  // Shared with the lambdas below, because parsing fills these values and the scan reads them
  // after this function has returned.
  auto options = std::make_shared<ScanOptions>();
  auto format = std::make_shared<std::string>();  // empty: a table on a terminal, JSON lines otherwise
  options->addTo(*command);
  options->formats.addTo(*command);
  options->distance.addTo(*command);
  command->add_option("--format", *format,
                      "table (a live table; the default on a terminal) or jsonl (one JSON object per callback)")
      ->check(CLI::IsMember({"table", "jsonl"}));
  // Parsing only stores the run, and the scan starts when the stored function is called. `global`
  // and `run` are held by reference and must live until then.
  command->callback([&run, &global, options, format] {
    run = [&global, options, format] { return scan(global, *options, *format); };
  });
}

}  // namespace ovt::tool
