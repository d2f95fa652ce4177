// SPDX-License-Identifier: Apache-2.0
// A scan run: the engine run as an application runs it, for ovt scan, serve and gateway.
#include <CLI/CLI.hpp>
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>

#include "command.h"
#include "history_run.h"
#include "interrupt.h"
#include "log_retention.h"
#include "number_check.h"
#include "orvelant/OVTContextManager.h"
#include "orvelant/OVTCoreDataManager.h"
#include "orvelant/platform/Uuid.h"
#include "scan_run.h"

#include "history_run.h"
#include "store_check.h"
#include "tool_platform.h"

namespace ovt::tool {
namespace {

constexpr double kRangingInterval = 1;  // seconds between the location service's ranging reports

// A UUID in the undashed form captures show (32 hexadecimal digits) in the standard
// one; any other text as it is.
std::string withDashes(const std::string& text) {
  if (text.size() != 32 || !std::all_of(text.begin(), text.end(), [](unsigned char c) { return std::isxdigit(c); })) {
    return text;
  }
  return fmt::format("{}-{}-{}-{}-{}", text.substr(0, 8), text.substr(8, 4), text.substr(12, 4), text.substr(16, 4),
                     text.substr(20));
}

// The proximity UUID (iBeacon mode) or service filter (sensor mode) to scan with.
std::optional<std::string> scanUuid(const ScanOptions& options) {
  const bool iBeacons = options.mode == "ibeacon";
  if (!options.uuid) {
    if (!iBeacons) return std::nullopt;
    const bool simulated = options.source.source.starts_with("simulate");
    if (!simulated) throw UsageError("--mode ibeacon needs --uuid (the proximity UUID of the beacons)");
    return std::string(SimulatedFleet::kIBeaconUuid);
  }
  const std::string uuid = withDashes(*options.uuid);
  if (iBeacons ? !Uuid::parse(uuid) : !serviceUuidString(uuid)) {
    throw UsageError(fmt::format("--uuid: not a UUID: \"{}\"", *options.uuid));
  }
  return uuid;
}


// Warns on stderr when saving the sensor log starts failing during the scan.
StoreHealthObserver warnOfFailingSaves() {
  return [](const StoreHealth& health) {
    if (health.state != StoreHealth::State::SaveFailing) return;
    std::fprintf(stderr, "ovt scan: warning: the sensor log cannot be saved (%s); readings are kept and retried\n",
                 health.error.c_str());
  };
}

// After the scan: one last save of what waits, then a failure counting the readings
// that were not stored.
void checkLogStored() {
  const StoreHealth before = OVTCoreDataManager::health();
  OVTCoreDataManager::save();
  const StoreHealth after = OVTCoreDataManager::health();
  const std::uint64_t notStored = after.lostLogRows + after.unsavedLogRows;
  if (notStored == 0) return;
  const std::string& cause = after.error.empty() ? before.error : after.error;
  throw Failure(fmt::format("{} readings were not stored in the sensor log{}{}", notStored, cause.empty() ? "" : ": ",
                            cause.empty() ? "some were dropped while saving failed" : cause));
}

// After a fleet scan: what its central missed or refused, a warning each; a failure
// when its gateways' times lay long before the scan's time 0 (their events all came at 0).
void checkFleet(const ScanSource& source) {
  const FleetBluetooth* fleet = source.fleet();
  if (!fleet) return;
  const FleetCentralStatus status = fleet->status();
  auto warn = [](std::uint64_t count, const char* what) {
    if (count > 0) std::fprintf(stderr, "ovt scan: warning: %llu %s\n", static_cast<unsigned long long>(count), what);
  };
  warn(status.missedBatches, "batches of the gateways never arrived (the broker dropped them)");
  warn(status.ignoredMessages, "messages of gateways not listened to (see --gateway) were ignored");
  warn(status.droppedReports, "reports were dropped: too many sensors of one gateway, or too many held back");
  warn(status.gatewaysSetAside, "gateways were set aside for not vouching for time (see --gateway-timeout)");
  if (status.reportsBeforeStart > 0) {
    throw Failure(fmt::format("{} reports of the gateways came long before the scan's time 0 and were all played at 0: "
                              "give the scan the gateways' --start-time",
                              status.reportsBeforeStart));
  }
}

}  // namespace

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

ScanSource makeScanSource(const ScanOptions& options) {
  scanUuid(options);  // a bad --uuid is a usage error before anything starts
  return ScanSource(options.source, options.iBeacons() ? SimulatedFleet::Kind::IBeacons : SimulatedFleet::Kind::Sensors);
}

void startEngineScan(const ScanOptions& options, OVTContextManagerDelegate& delegate) {
  const auto uuid = scanUuid(options);
  if (options.logRetention) keepLogRetention(delegate, *options.logRetention);
  OVTContextManager::setDelegate(&delegate);
  OVTContextManager::setBeaconType(options.iBeacons() ? 2 : 1);
  if (uuid) OVTContextManager::ovtWithProximityUUID(uuid, options.major, options.minor);
  OVTContextManager::setBeaconGroupType(options.group);
  if (options.exitTime) OVTContextManager::setBeaconExitTime(*options.exitTime);
  if (options.log) OVTContextManager::shareInstance()->setIsLogSave(true);
  OVTContextManager::startLeScan();
}

int runScan(const GlobalOptions& global, const ScanOptions& options, bool withBytes, const MakeScanOutput& makeOutput) {
  InterruptWatcher interrupt;
  const bool iBeacons = options.iBeacons();
  ScanSource source = makeScanSource(options);
  auto distances = std::make_shared<DistanceTracker>(options.distance.model);
  std::optional<FormatScan> formats;
  // Ranged iBeacons' distances need their measured power, which only the advertisement has.
  if (!options.formats.formats.empty() || options.distance.show) {
    formats.emplace(options.formats, distances, [&source] { return source.elapsed(); },
                    [] { return Platform::current().clock->monotonicNow(); });
  }
  Platform platform;
  source.configure(platform);
  if (options.log) platform.storeHealthObserver = warnOfFailingSaves();
  installPlatform(global, std::move(platform), formats ? [&formats](CentralFactory inner) { return formats->tap(std::move(inner)); }
                                                       : CentralTap{});
  // A log that cannot be kept at all is known before the scan starts.
  if (options.log) checkStore("cannot log the readings", false);
  source.checkAdapter();

  std::unique_ptr<History> history = options.history ? openHistory() : nullptr;
  RecordDistances recordDistanceLookups;
  if (options.distance.show) {
    if (const FleetBluetooth* fleet = source.fleet()) {
      recordDistanceLookups.fleet = fleetDistances(distances, *fleet);
      recordDistanceLookups.record = [fleet = recordDistanceLookups.fleet](const OVTBeaconDataModel& record) {
        return fleet(record).best;
      };
    } else {
      recordDistanceLookups.record = recordDistances(distances);
    }
  }
  std::unique_ptr<ScanOutput> output = makeOutput(source, recordDistanceLookups, history.get());
  OVTContextManagerDelegate delegate = delegateFor(*output, source, withBytes);
  if (formats) formats->setSink([&output](double t, const FormatSighting& sighting) { output->formatReading(t, sighting); });
  if (history) feedHistory(delegate, *history);

  startEngineScan(options, delegate);
  {
    auto handling = interrupt.handleWith([&source] { source.stop(); });
    source.run();
    // The interval of ranging in progress at the end of a replay is reported before the
    // scan stops: the location service reports ranging once a second.
    if (iBeacons) source.runOn(kRangingInterval);
  }
  output->stopping();
  OVTContextManager::stopLeScan();
  OVTContextManager::setDelegate(nullptr);
  if (formats) formats->setSink({});
  output->finish();
  if (history) closeHistory(*history);
  if (options.log) checkLogStored();
  checkFleet(source);
  return 0;
}

void ScanOptions::addTo(CLI::App& command, bool withTls) {
  command.add_option("--mode", mode, "sensor (advertisements of sensors) or ibeacon (ranged iBeacons)")
      ->check(CLI::IsMember({"sensor", "ibeacon"}))
      ->capture_default_str();
  command.add_option("--uuid", uuid,
                     "Sensor mode: only sensors advertising this service UUID; iBeacon mode: the proximity UUID "
                     "(dashed or as 32 hexadecimal digits; default with --source simulate: the simulated beacons')");
  command.add_option("--major", major, "iBeacon mode: the major of the region (with --group 1 or 2)");
  command.add_option("--minor", minor, "iBeacon mode: the minor of the region (with --group 2)");
  command.add_option("--group", group, "iBeacon mode: 0 region by UUID, 1 by UUID and major, 2 by UUID, major and minor")
      ->check(CLI::Range(0, 2));
  command.add_option("--exit-time", exitTime,
                     "Seconds a sensor may stay unheard before it counts as lost (default 5; kept in the home)")
      ->check(numberAboveAtMost(0, kLongestSeconds));
  command.add_flag("--log", log, "Write readings to the sensor log");
  auto* retention = command.add_option("--log-retention", logRetention,
                                       "With --log: DAYS of readings the sensor log keeps, older rows are deleted "
                                       "(default: all are kept)")
                        ->check(numberAboveAtMost(0, kLongestSeconds / 86400));
  retention->needs(command.get_option("--log"));
  command.add_flag("--history,!--no-history", history,
                   "Keep every device's readings in the home's History.sqlite (see ovt history)")
      ->capture_default_str();
  source.addTo(command, withTls);
}

}  // namespace ovt::tool
