// ovt scan: runs the engine as an application does and shows what its delegate hears.
#include <CLI/CLI.hpp>
#include <fmt/format.h>
#include <unistd.h>

#include <cstdio>

#include "command.h"
#include "interrupt.h"
#include "number_check.h"
#include "orvelant/OVTContextManager.h"
#include "orvelant/platform/Uuid.h"
#include "scan_output.h"
#include "scan_source.h"
#include "tool_platform.h"

namespace ovt::tool {
namespace {

struct ScanOptions {
  std::string mode = "sensor";
  std::optional<std::string> uuid;
  std::uint16_t major = 0;
  std::uint16_t minor = 0;
  std::int64_t group = 0;
  std::optional<double> exitTime;
  bool log = false;
  std::string format;  // empty: a table on a terminal, JSON lines otherwise
  SourceOptions source;
};

// The proximity UUID (iBeacon mode) or service filter (sensor mode) to scan with.
std::optional<std::string> scanUuid(const ScanOptions& options) {
  const bool iBeacons = options.mode == "ibeacon";
  if (!options.uuid) {
    if (!iBeacons) return std::nullopt;
    const bool simulated = options.source.source.starts_with("simulate");
    if (!simulated) throw UsageError("--mode ibeacon needs --uuid (the proximity UUID of the beacons)");
    return std::string(SimulatedFleet::kIBeaconUuid);
  }
  if (iBeacons ? !Uuid::parse(*options.uuid) : !serviceUuidString(*options.uuid)) {
    throw UsageError(fmt::format("--uuid: not a UUID: \"{}\"", *options.uuid));
  }
  return options.uuid;
}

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
  const bool iBeacons = options.mode == "ibeacon";
  const auto uuid = scanUuid(options);
  ScanSource source(options.source, iBeacons ? SimulatedFleet::Kind::IBeacons : SimulatedFleet::Kind::Sensors);
  Platform platform;
  source.configure(platform);
  installPlatform(global, std::move(platform));
  source.checkAdapter();

  const bool terminal = isatty(STDOUT_FILENO);
  const bool table = options.format.empty() ? terminal : options.format == "table";
  std::unique_ptr<ScanOutput> output;
  if (table) {
    output = makeTableOutput(
        stdout, terminal, fmt::format("ovt scan · {} mode · {}", options.mode, source.name()),
        [&source] { return source.now(); }, source.start());
  } else {
    output = makeJsonLinesOutput(stdout, !source.virtualTime());
  }
  OVTContextManagerDelegate delegate = delegateFor(*output, source, !table);

  OVTContextManager::setDelegate(&delegate);
  OVTContextManager::setBeaconType(iBeacons ? 2 : 1);
  if (uuid) OVTContextManager::ovtWithProximityUUID(uuid, options.major, options.minor);
  OVTContextManager::setBeaconGroupType(options.group);
  if (options.exitTime) OVTContextManager::setBeaconExitTime(*options.exitTime);
  if (options.log) OVTContextManager::shareInstance()->setIsLogSave(true);

  OVTContextManager::startLeScan();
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
  command->add_option("--mode", options->mode, "sensor (advertisements of sensors) or ibeacon (ranged iBeacons)")
      ->check(CLI::IsMember({"sensor", "ibeacon"}));
  command->add_option("--uuid", options->uuid,
                      "Sensor mode: only sensors advertising this service UUID; iBeacon mode: the proximity UUID "
                      "(default with --source simulate: the simulated beacons')");
  command->add_option("--major", options->major, "iBeacon mode: the major of the region (with --group 1 or 2)");
  command->add_option("--minor", options->minor, "iBeacon mode: the minor of the region (with --group 2)");
  command->add_option("--group", options->group,
                      "iBeacon mode: 0 region by UUID, 1 by UUID and major, 2 by UUID, major and minor")
      ->check(CLI::Range(0, 2));
  command->add_option("--exit-time", options->exitTime,
                      "Seconds a sensor may stay unheard before it counts as lost (default 5; kept in the home)")
      ->check(numberAboveAtMost(0, kLongestSeconds));
  command->add_flag("--log", options->log, "Write readings to the sensor log");
  command->add_option("--format", options->format,
                      "table (a live table; the default on a terminal) or jsonl (one JSON object per callback)")
      ->check(CLI::IsMember({"table", "jsonl"}));
  options->source.addTo(*command);
  command->callback([&run, &global, options] { run = [&global, options] { return scan(global, *options); }; });
}

}  // namespace ovt::tool
