// SPDX-License-Identifier: Apache-2.0
#include <gmock/gmock.h>
#include <gtest/gtest.h>


#include "orvelant/OVTContextManager.h"
#include "support/engine_fixture.h"

namespace ovt {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using testing::EngineTest;
using Kind = CentralCall::Kind;
using Services = std::optional<std::vector<std::string>>;

// Already in the upper-case full form. The iBeacon tests give it as the proximity UUID or as the
// beacon UUID.
constexpr char kUuid[] = "E2C56DB5-DFFB-48D2-B060-D0F5A71096E0";
// Compared as a whole log line, so a change of wording in the engine has to be made here too.
constexpr char kStarting[] = "Starting to scan for Eddystones";

// Drops the regions and keeps the order. Tests that care which region was meant index the calls
// themselves.
std::vector<std::string> callNames(const std::vector<LocationCall>& calls) {
  std::vector<std::string> names;
  for (const auto& call : calls) names.push_back(call.name);
  return names;
}

// The central's calls as "scan <filter> <duplicates>" and "stop".
std::vector<std::string> described(const std::vector<CentralCall>& calls) {
  // A scan for "FFE0" becomes "scan FFE0 duplicates", and several services are joined with commas.
  // No filter gives "all", while an empty list gives an empty place between two spaces, so the two
  // cannot be confused.
  std::vector<std::string> out;
  for (const auto& call : calls) {
    if (call.kind == Kind::StopScan) {
      out.push_back("stop");
      continue;
    }
    std::string filter = "all";
    if (call.services) {
      filter.clear();
      for (const auto& uuid : *call.services) filter += (filter.empty() ? "" : ",") + uuid;
    }
    out.push_back("scan " + filter + (call.allowDuplicates ? " duplicates" : " once"));
  }
  return out;
}

class ScanLifecycleTest : public EngineTest {};

TEST_F(ScanLifecycleTest, SensorModeStartsAScanWithDuplicatesOnTheOperationsQueue) {
  engine();
  OVTContextManager::setBeaconType(1);
  // Clears what the setup logged, so that the comparison below sees only the lines of the start.
  env.log->clear();
  OVTContextManager::startLeScan();
  // Checked before settle(): the flag is up as soon as startLeScan returns, while the scan itself
  // is a task on the operations queue and shows only after settling.
  EXPECT_TRUE(OVTContextManager::isLeScan());
  settle();
  EXPECT_THAT(described(central().calls()), ElementsAre("scan all duplicates"));
  EXPECT_THAT(logLines(), ElementsAre(kStarting));
  EXPECT_TRUE(central().isScanning());
  EXPECT_THAT(location().calls(), IsEmpty());
}

// One beacon UUID and the scan it must lead to. PrintTo makes a failure show the name instead of
// the raw bytes of the struct.
struct FilterCase {
  const char* name;
  std::optional<std::string> beaconUUID;
  const char* scan;
  friend void PrintTo(const FilterCase& c, std::ostream* out) { *out << c.name; }
};

class ScanFilterTest : public EngineTest, public ::testing::WithParamInterface<FilterCase> {};

// The UUID is set before the start, which is where the filter is derived from it.
TEST_P(ScanFilterTest, ComesFromTheBeaconUuid) {
  engine().setBeaconUUID(GetParam().beaconUUID);
  OVTContextManager::setBeaconType(1);
  OVTContextManager::startLeScan();
  settle();
  EXPECT_THAT(described(central().calls()), ElementsAre(GetParam().scan));
}

// Unset and empty both scan for everything. "ffe0" and its full form lead to the same short
// filter, and a custom UUID only changes to upper case. The names become part of the test names,
// so they must be unique and made of letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(
    BeaconUuid, ScanFilterTest,
    ::testing::Values(FilterCase{"Unset", std::nullopt, "scan all duplicates"},
                      FilterCase{"Empty", "", "scan all duplicates"},
                      FilterCase{"SixteenBitLowerCase", "ffe0", "scan FFE0 duplicates"},
                      FilterCase{"SixteenBitInFullForm", "0000ffe0-0000-1000-8000-00805f9b34fb", "scan FFE0 duplicates"},
                      FilterCase{"Custom", "e2c56db5-dffb-48d2-b060-d0f5a71096e0",
                                 "scan E2C56DB5-DFFB-48D2-B060-D0F5A71096E0 duplicates"}),
    [](const auto& info) { return std::string(info.param.name); });

// The start fails only when its task reads the UUID, after the flag has gone up. The engine
// therefore counts as started although the central got no call, and a caller cannot learn of the
// failure from isLeScan().
TEST_F(ScanLifecycleTest, UnreadableBeaconUuidInSensorModeIsLoggedAndStartsNoScan) {
  engine().setBeaconUUID("not a uuid");
  OVTContextManager::setBeaconType(1);
  env.log->clear();
  OVTContextManager::startLeScan();
  settle();
  EXPECT_THAT(central().calls(), IsEmpty());
  EXPECT_THAT(logLines(), ElementsAre("Cannot start scanning: beaconUUID \"not a uuid\" is not a service UUID (4, 8 or "
                                      "36 hexadecimal digits)"));
  EXPECT_TRUE(OVTContextManager::isLeScan());
}

// No beacon type is set, so the engine is still in mode 0. The "stop" is found without another
// settle(), so stopLeScan calls the central before it returns.
TEST_F(ScanLifecycleTest, ModeZeroStartsNothingButCountsAsStartedAndStopsAsUsual) {
  engine();
  OVTContextManager::startLeScan();
  settle();
  EXPECT_TRUE(OVTContextManager::isLeScan());
  EXPECT_THAT(central().calls(), IsEmpty());
  EXPECT_THAT(location().calls(), IsEmpty());
  OVTContextManager::stopLeScan();
  EXPECT_FALSE(OVTContextManager::isLeScan());
  EXPECT_THAT(described(central().calls()), ElementsAre("stop"));
}

// A start while started is a stop followed by a start, which is why "stop" stands between the two
// scans. Each present record is reported once with status 2, that is lost, and both stay in the
// list.
TEST_F(ScanLifecycleTest, SecondStartStopsFirstReportingEveryPresentRecordLostOnce) {
  startSensorScan();
  record();
  hear("FFE0");
  hear("FFE1");
  // Throws away the events of the two sightings, leaving only what the second start reports.
  recorder.takeEvents();
  OVTContextManager::startLeScan();
  settle();
  EXPECT_THAT(recorder.events(), ElementsAre("forBeacon FFE0 2", "forBeacon FFE1 2"));
  EXPECT_THAT(described(central().calls()), ElementsAre("scan all duplicates", "stop", "scan all duplicates"));
  EXPECT_EQ(engine().rangeBeaconSensors().size(), 2u);
}

// All three are heard at 0 s, and FFE0 and FFE2 again at 3 s. At 5 s FFE1 has been silent for 5 s
// and is lost, the others for only 2 s. The stop then reports just those two, while all three
// remain listed with status 2.
TEST_F(ScanLifecycleTest, StopReportsOnlyPresentRecordsAndKeepsTheList) {
  startSensorScan();
  hear("FFE0");
  hear("FFE1");
  hear("FFE2");
  env.clock->advance(3);
  hear("FFE0");
  hear("FFE2");
  env.clock->advance(2);  // FFE1 silent for 5 s: lost
  // Begins recording only after FFE1 was lost, so its own lost report is not among the events
  // compared.
  record();
  OVTContextManager::stopLeScan();
  EXPECT_THAT(recorder.events(), ElementsAre("forBeacon FFE0 2", "forBeacon FFE2 2"));
  const auto list = engine().rangeBeaconSensors();
  ASSERT_EQ(list.size(), 3u);
  for (const auto& record : list) EXPECT_EQ(record->status(), 2);
  EXPECT_FALSE(central().isScanning());
}

// A stop is not skipped when nothing was started. It also reaches regions that the application
// registered itself, first ending the ranging and then the monitoring.
TEST_F(ScanLifecycleTest, StopWhileStoppedStillStopsTheScanAndEveryMonitoredRegion) {
  auto own = std::make_shared<Region>("ApplicationRegion");
  engine().locationManager().startMonitoringForRegion(own);
  // Lets the state request that follows the registration arrive first, so that the order of the
  // calls is fixed before the stop.
  settle();
  OVTContextManager::stopLeScan();
  EXPECT_THAT(described(central().calls()), ElementsAre("stop"));
  const auto calls = location().calls();
  ASSERT_THAT(callNames(calls), ElementsAre("startMonitoringForRegion", "requestStateForRegion",
                                            "stopRangingBeaconsInRegion", "stopMonitoringForRegion"));
  EXPECT_EQ(calls[2].region, own);
  EXPECT_EQ(calls[3].region, own);
  EXPECT_THAT(engine().locationManager().monitoredRegions(), IsEmpty());
}

// The start finds state 0, logs it and leaves the central alone, but the flag stays up. The
// power-on report sees the flag and does a full restart, hence the "stop" before the first scan.
TEST_F(ScanLifecycleTest, StartBeforeBluetoothIsReadyWaitsForPoweredOn) {
  bluetooth.setInitialState(CentralState::Unknown);
  engine();
  OVTContextManager::setBeaconType(1);
  env.log->clear();
  OVTContextManager::startLeScan();
  settle();
  EXPECT_THAT(logLines(), ElementsAre("CBCentralManager state is 0, cannot start or stop scanning"));
  EXPECT_THAT(central().calls(), IsEmpty());
  central().setState(CentralState::PoweredOn);
  settle();
  EXPECT_THAT(described(central().calls()), ElementsAre("stop", "scan all duplicates"));
  EXPECT_TRUE(central().isScanning());
}

// Power-off touches neither the flag nor the records. FFE0 is reported lost only when the power
// returns and the scan restarts; the clock does not move in between, so its lost timer cannot be
// the cause.
TEST_F(ScanLifecycleTest, BluetoothOffAndOnAgainRestartsTheScanReportingPresentSensorsLost) {
  startSensorScan();
  record();
  hear("FFE0");
  central().setState(CentralState::PoweredOff);
  settle();
  hear("FFE0");  // not delivered: the radio is off
  recorder.takeEvents();
  EXPECT_TRUE(OVTContextManager::isLeScan()) << "leaving powered-on stops nothing";
  central().setState(CentralState::PoweredOn);
  settle();
  EXPECT_THAT(recorder.events(), ElementsAre("forBeacon FFE0 2"));
  EXPECT_THAT(described(central().calls()), ElementsAre("scan all duplicates", "stop", "scan all duplicates"));
}

// Both conditions for a scan at power-on are tried: first the engine is not started, then it is
// started but in mode 2.
TEST_F(ScanLifecycleTest, PowerReportsStartNothingWhenStoppedOrInIBeaconMode) {
  engine();
  central().setState(CentralState::PoweredOn);
  settle();
  OVTContextManager::setBeaconType(2);
  // Raises the flag alone, without the work and the calls of a real start.
  engine().setIsStart(true);
  central().setState(CentralState::PoweredOn);
  settle();
  EXPECT_THAT(central().calls(), IsEmpty());
}

TEST_F(ScanLifecycleTest, ScanStartThatFindsALaterStopStartsNothing) {
  engine();
  OVTContextManager::setBeaconType(1);
  // Hold the operations queue so that the stop lands before the posted scan start runs.
  testing::QueueGate gate(*central().queue());
  // The start only posts its scan while the stop calls the central at once, so "stop" is recorded
  // with the start still waiting behind the gate. Once released, the task finds the flag down and
  // does nothing. Without that check a scan would run although the engine counts as stopped.
  OVTContextManager::startLeScan();
  OVTContextManager::stopLeScan();
  gate.release();
  settle();
  EXPECT_THAT(described(central().calls()), ElementsAre("stop"));
  EXPECT_FALSE(central().isScanning());
}

// Stopping reports present records lost before it returns, so the delegate is entered again while
// its first call is still running. The engine must bear that without blocking or repeating a
// report.
TEST_F(ScanLifecycleTest, DelegateMayStopTheScanFromInsideACallback) {
  startSensorScan();
  OVTContextManagerDelegate stopper;
  std::vector<std::int64_t> statuses;
  stopper.contextManagerForBeacon = [&](OVTContextManager&, const BeaconRecord& record) {
    // Noted before the stop, because the nested call adds its 2 during the stop; the other way
    // round the list would read 2, 1. Testing for status 1 also keeps the nested call from
    // stopping again.
    statuses.push_back(record->status());
    if (record->status() == 1) OVTContextManager::stopLeScan();
  };
  // Heard before the delegate is set, so the record already exists and this sighting is not among
  // the statuses.
  hear("FFE0");
  OVTContextManager::setDelegate(&stopper);
  hear("FFE0");
  hear("FFE0");  // the central no longer delivers
  EXPECT_THAT(statuses, ElementsAre(1, 2)) << "the sighting, then the lost report from inside its callback";
  EXPECT_FALSE(OVTContextManager::isLeScan());
  EXPECT_THAT(described(central().calls()), ElementsAre("scan all duplicates", "stop"));
}

// Each present record has one pending timer, so two fewer remain. Advancing 60 s, far more than
// the 5 s after which a silent sensor is lost, then brings no event, and both records keep status
// 1.
TEST_F(ScanLifecycleTest, ClearRemainingTimersCancelsEveryLostTimer) {
  startSensorScan();
  record();
  hear("FFE0");
  hear("FFE1");
  recorder.takeEvents();
  const std::size_t pending = env.clock->pendingTimers();
  engine().clearRemainingTimers();
  EXPECT_EQ(env.clock->pendingTimers(), pending - 2);
  env.clock->advance(60);
  EXPECT_THAT(recorder.events(), IsEmpty());
  for (const auto& record : engine().rangeBeaconSensors()) EXPECT_EQ(record->status(), 1);
}

// iBeacon mode.

struct AuthorizationCase {
  const char* name;
  AuthorizationStatus status;
  // Whether the location manager has requestAlwaysAuthorization at all. If not, an undecided
  // status leads to startMonitoringSignificantLocationChanges instead.
  bool offersRequestAlways;
  // The log lines and the location calls made by the start itself, both compared in full and in
  // order.
  std::vector<std::string> lines;
  std::vector<std::string> calls;
  friend void PrintTo(const AuthorizationCase& c, std::ostream* out) { *out << c.name; }
};

class BeaconStartTest : public EngineTest, public ::testing::WithParamInterface<AuthorizationCase> {};

TEST_P(BeaconStartTest, ActsOnTheAuthorizationStatus) {
  SimulatedLocationManager::Settings settings;
  settings.authorizationStatus = GetParam().status;
  settings.offersRequestAlwaysAuthorization = GetParam().offersRequestAlways;
  // The permission request gets no answer, so the undecided cases show the request and nothing
  // that would follow from a reply.
  settings.permissionAnswer = std::nullopt;
  // Applied before the engine is first used here, so the start already meets this status.
  locationServices.setSettings(settings);
  OVTContextManager::ovtWithProximityUUID(kUuid);
  OVTContextManager::setBeaconType(2);
  env.log->clear();
  // Holds back the location manager's reports. Otherwise follow-up calls such as
  // requestStateForRegion could join the list before it is read, and the result would depend on
  // timing.
  testing::QueueGate reportsWait(*location().queue());
  OVTContextManager::startLeScan();
  EXPECT_EQ(logLines(), GetParam().lines);
  EXPECT_EQ(callNames(location().calls()), GetParam().calls);
  EXPECT_TRUE(OVTContextManager::isLeScan());
  // Mode 2 works through the location manager alone; the central must get neither a scan nor a
  // stop.
  EXPECT_THAT(central().calls(), IsEmpty());
}

// Always and when-in-use both register the region, and the count in the log is then 1. Denied,
// restricted and the value 5 only log, and 5 takes the same lines as restricted.
INSTANTIATE_TEST_SUITE_P(
    Status, BeaconStartTest,
    ::testing::Values(
        AuthorizationCase{"Always",
                          AuthorizationStatus::AuthorizedAlways,
                          true,
                          {"로케이션 서비스 허가", "되었습니다.", "모니터링 중인 Region 개수:(1)"},
                          {"startMonitoringForRegion"}},
        AuthorizationCase{"WhenInUse",
                          AuthorizationStatus::AuthorizedWhenInUse,
                          true,
                          {"로케이션 서비스 허가", "되었습니다.", "모니터링 중인 Region 개수:(1)"},
                          {"startMonitoringForRegion"}},
        AuthorizationCase{"NotDetermined",
                          AuthorizationStatus::NotDetermined,
                          true,
                          {"로케이션 서비스 허가", "여부를 아직 확인하지 않았습니다."},
                          {"requestAlwaysAuthorization"}},
        AuthorizationCase{"NotDeterminedWithoutRequestAlways",
                          AuthorizationStatus::NotDetermined,
                          false,
                          {"로케이션 서비스 허가", "여부를 아직 확인하지 않았습니다."},
                          {"startMonitoringSignificantLocationChanges"}},
        AuthorizationCase{"Denied", AuthorizationStatus::Denied, true, {"로케이션 서비스 허가", "가 거부되었습니다."}, {}},
        AuthorizationCase{"Restricted", AuthorizationStatus::Restricted, true, {"로케이션 서비스 허가", "예외상황"}, {}},
        AuthorizationCase{
            "AboveFour", static_cast<AuthorizationStatus>(5), true, {"로케이션 서비스 허가", "예외상황"}, {}}),
    [](const auto& info) { return std::string(info.param.name); });

// The disabled service adds a line but does not end the start, which goes on to the status. Denied
// is chosen because it ends in log lines alone.
TEST_F(ScanLifecycleTest, DisabledLocationServicesAreLoggedAndTheStartGoesOn) {
  SimulatedLocationManager::Settings settings;
  settings.locationServicesEnabled = false;
  settings.authorizationStatus = AuthorizationStatus::Denied;
  locationServices.setSettings(settings);
  engine();
  OVTContextManager::setBeaconType(2);
  env.log->clear();
  OVTContextManager::startLeScan();
  EXPECT_THAT(logLines(), ElementsAre("위치서비스가 불가능합니다.", "로케이션 서비스 허가", "가 거부되었습니다."));
}

// The answer to the request arrives through the authorization callback, so one start covers both
// halves: asking for permission, and registering once it is granted.
TEST_F(ScanLifecycleTest, GrantedPermissionAsksEveryRegionForItsStateAndRegistersTheRegion) {
  SimulatedLocationManager::Settings settings;
  settings.authorizationStatus = AuthorizationStatus::NotDetermined;
  settings.permissionAnswer = AuthorizationStatus::AuthorizedAlways;
  locationServices.setSettings(settings);
  auto own = std::make_shared<Region>("ApplicationRegion");
  engine().locationManager().startMonitoringForRegion(own);
  settle();
  OVTContextManager::ovtWithProximityUUID(kUuid);
  OVTContextManager::setBeaconType(2);
  env.log->clear();
  OVTContextManager::startLeScan();
  // Lets the answer and the work it causes run before log and calls are read.
  settle();
  const auto lines = logLines();
  ASSERT_GE(lines.size(), 4u);
  // The first two lines come from the undecided status met by the start. The third is from the
  // callback and ends with the number of the new status, 3 for always.
  EXPECT_EQ(lines[2], "위치정보 허가상태가 변경되었습니다.3");
  const auto calls = location().calls();
  // The application's region, the permission request, then the authorization callback's
  // work: every monitored region's state, and the beacon region with what follows it.
  EXPECT_THAT(callNames(calls),
              ElementsAre("startMonitoringForRegion", "requestStateForRegion", "requestAlwaysAuthorization",
                          "requestStateForRegion", "startMonitoringForRegion", "requestStateForRegion",
                          "startRangingBeaconsInRegion"));
  // The application's region is asked for its state before the beacon region is registered, so
  // this request concerns the regions that were there already.
  EXPECT_EQ(calls[3].region, own);
  EXPECT_EQ(calls[4].region->identifier(), kOVTBeaconRegionID);
}

// Status, mode and started flag together decide what the callback does. The calls are those made
// after the change, without those of the setup.
struct AuthorizationChange {
  const char* name;
  AuthorizationStatus status;
  std::uint64_t beaconType;
  bool started;
  std::vector<std::string> calls;
  friend void PrintTo(const AuthorizationChange& c, std::ostream* out) { *out << c.name; }
};

class AuthorizationChangeTest : public EngineTest, public ::testing::WithParamInterface<AuthorizationChange> {};

// Calls the engine's callback directly, so the status is the one given here whatever the location
// manager's own settings say.
TEST_P(AuthorizationChangeTest, OnlyAlwaysAsksForStatesAndOnlyAStartedIBeaconScanRegisters) {
  auto own = std::make_shared<Region>("ApplicationRegion");
  engine().locationManager().startMonitoringForRegion(own);
  settle();
  engine().setBeaconUUID(kUuid);
  OVTContextManager::setBeaconType(GetParam().beaconType);
  // Sets the flag without startLeScan, whose own registration would otherwise mix with the calls
  // of the callback.
  engine().setIsStart(GetParam().started);
  // Number of calls made by the setup. The comparison starts after them, so registering the
  // application's region does not count.
  const std::size_t before = location().calls().size();
  env.log->clear();
  engine().locationManagerDidChangeAuthorizationStatus(location(), GetParam().status);
  settle();
  const auto calls = location().calls();
  EXPECT_EQ(callNames(std::vector<LocationCall>(calls.begin() + static_cast<long>(before), calls.end())),
            GetParam().calls);
  const auto lines = logLines();
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines[0], "위치정보 허가상태가 변경되었습니다." + std::to_string(static_cast<int>(GetParam().status)));
  // Every status but always adds the second line, when-in-use included, although a start accepts
  // that status.
  if (GetParam().status != AuthorizationStatus::AuthorizedAlways) {
    EXPECT_THAT(lines, ElementsAre(lines[0], "로케이션 서비스가 중지되었습니다. 유저 권한 문제일 가능성이 높습니다"));
  }
}

// In the first case the application's region is asked for its state, then the beacon region is
// registered, asked and ranged. Stopped or in mode 1 only the first request remains, and without
// the always status there is no call.
INSTANTIATE_TEST_SUITE_P(
    Change, AuthorizationChangeTest,
    ::testing::Values(
        AuthorizationChange{"AlwaysWhileScanningBeacons", AuthorizationStatus::AuthorizedAlways, 2, true,
                            {"requestStateForRegion", "startMonitoringForRegion", "requestStateForRegion",
                             "startRangingBeaconsInRegion"}},
        AuthorizationChange{"AlwaysWhileStopped", AuthorizationStatus::AuthorizedAlways, 2, false,
                            {"requestStateForRegion"}},
        AuthorizationChange{"AlwaysInSensorMode", AuthorizationStatus::AuthorizedAlways, 1, true,
                            {"requestStateForRegion"}},
        AuthorizationChange{"WhenInUseIsOnlyLogged", AuthorizationStatus::AuthorizedWhenInUse, 2, true, {}},
        AuthorizationChange{"DeniedIsOnlyLogged", AuthorizationStatus::Denied, 2, true, {}}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace ovt
