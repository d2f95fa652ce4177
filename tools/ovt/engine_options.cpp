/*
 * Turns the command line's scan options into a source of advertisements and a configured, running
 * scan. makeSource() and startScan() both pass through the same check of the UUID, so they agree
 * on what is valid. The mode decides the kind of simulated devices, the beacon type and how the
 * UUID is read.
 */
#include "engine_options.h"

#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include "command.h"
#include "orvelant/OVTContextManager.h"
#include "orvelant/platform/Uuid.h"

namespace ovt::tool {
namespace {

// The proximity UUID (iBeacon mode) or service filter (sensor mode) to scan with.
std::optional<std::string> scanUuid(const EngineOptions& options) {
  // Without --uuid, sensor mode scans unfiltered, and iBeacon mode has a default only for a
  // simulated source.
  if (!options.uuid) {
    if (!options.iBeacons()) return std::nullopt;
    const bool simulated = options.source.source.starts_with("simulate");
    if (!simulated) throw UsageError("--mode ibeacon needs --uuid (the proximity UUID of the beacons)");
    return std::string(SimulatedFleet::kIBeaconUuid);
  }
  // The two modes accept different texts: a proximity UUID must parse as a full Uuid, a service
  // filter must be one that serviceUuidString() takes.
  if (options.iBeacons() ? !Uuid::parse(*options.uuid) : !serviceUuidString(*options.uuid)) {
    throw UsageError(fmt::format("--uuid: not a UUID: \"{}\"", *options.uuid));
  }
  return options.uuid;
}

}  // namespace

void EngineOptions::addTo(CLI::App& command) {
  command.add_option("--mode", mode, "sensor (advertisements of sensors) or ibeacon (ranged iBeacons)")
      ->check(CLI::IsMember({"sensor", "ibeacon"}));
  command.add_option("--uuid", uuid,
                     "Sensor mode: only sensors advertising this service UUID; iBeacon mode: the proximity UUID "
                     "(default with --source simulate: the simulated beacons')");
  command.add_option("--major", major, "iBeacon mode: the major of the region (with --group 1 or 2)");
  command.add_option("--minor", minor, "iBeacon mode: the minor of the region (with --group 2)");
  command.add_option("--group", group, "iBeacon mode: 0 region by UUID, 1 by UUID and major, 2 by UUID, major and minor")
      ->check(CLI::Range(0, 2));
  command.add_option("--exit-time", exitTime,
                     "Seconds a sensor may stay unheard before it counts as lost (default 5; kept in the home)")
      ->check(CLI::PositiveNumber);
  command.add_flag("--log", log, "Write readings to the sensor log");
  source.addTo(command);
}

ScanSource EngineOptions::makeSource() const {
  // Called for its exception alone; startScan() works the value out again.
  scanUuid(*this);  // a bad --uuid is a usage error before anything starts
  return ScanSource(source, iBeacons() ? SimulatedFleet::Kind::IBeacons : SimulatedFleet::Kind::Sensors);
}

void EngineOptions::startScan(OVTContextManagerDelegate& delegate) const {
  const auto scan = scanUuid(*this);
  OVTContextManager::setDelegate(&delegate);
  OVTContextManager::setBeaconType(iBeacons() ? 2 : 1);
  // Skipped when there is no UUID, which happens only in sensor mode.
  if (scan) OVTContextManager::ovtWithProximityUUID(scan, major, minor);
  OVTContextManager::setBeaconGroupType(group);
  // Without --exit-time the setter is not called, so the value already in force stays.
  if (exitTime) OVTContextManager::setBeaconExitTime(*exitTime);
  if (log) OVTContextManager::shareInstance()->setIsLogSave(true);
  // Comes last, so that the delegate, type, region and logging are in place before the first
  // advertisement is handled.
  OVTContextManager::startLeScan();
}

}  // namespace ovt::tool
