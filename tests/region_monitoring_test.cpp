// SPDX-License-Identifier: Apache-2.0
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>

#include "orvelant/OVTContextManager.h"
#include "support/engine_fixture.h"

namespace ovt {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using testing::EngineTest;

constexpr char kUuid[] = "E2C56DB5-DFFB-48D2-B060-D0F5A71096E0";
// Start of the line logged for each state report. The region's identifier and the state number
// follow it, 1 for Inside and 2 for Outside, as in ":Elsewhere:2".
constexpr char kStateLine[] = "-[OVTContextManager locationManager:didDetermineState:forRegion:]";

// The dereference relies on kUuid being well formed, because parse yields no value for text it
// cannot read.
Uuid uuid() { return *Uuid::parse(kUuid); }

// Base for the tests that check what the engine asks of the location service. Some go through the
// service and must call settle() before they look at the outcome; others call the engine's
// location callbacks directly and can check right afterwards.
class RegionMonitoringTest : public EngineTest {
 protected:
  // Registers `region` as the application would, and lets its reports pass.
  void monitor(std::shared_ptr<Region> region) {
    engine().locationManager().startMonitoringForRegion(std::move(region));
    settle();
  }

  // The regions passed to startMonitoringForRegion from the call numbered `from` on.
  std::vector<std::shared_ptr<BeaconRegion>> registered(std::size_t from = 0) {
    std::vector<std::shared_ptr<BeaconRegion>> regions;
    // Copies the call list once, so the loop works on a fixed snapshot.
    const auto calls = location().calls();
    for (std::size_t i = from; i < calls.size(); ++i) {
      if (calls[i].name == "startMonitoringForRegion") {
        // A plain Region becomes a null pointer here but keeps its place in the result, so the
        // count stays right. Callers have to check for null before using an entry.
        regions.push_back(std::dynamic_pointer_cast<BeaconRegion>(calls[i].region));
      }
    }
    return regions;
  }

  // Two present sensor records, FFE0 and FFE1.
  void twoPresentSensors() {
    startSensorScan();
    hear("FFE0");
    hear("FFE1");
  }
};

TEST_F(RegionMonitoringTest, WithoutAUuidOnlyLogs) {
  // Touching the engine before the log is cleared keeps anything logged on its first use out of
  // the exact comparison below.
  engine();
  env.log->clear();
  engine().updateMonitoring();
  EXPECT_THAT(logLines(), ElementsAre("UUID가 등록되지 않아 센서를 모니터링 할 수 없습니다."));
  EXPECT_THAT(location().calls(), IsEmpty());
}

TEST_F(RegionMonitoringTest, UnreadableUuidIncludingTheEmptyTextLogsTheDataError) {
  for (const std::string text : {"", "E2C56DB5-DFFB-48D2-B060"}) {
    engine().setBeaconUUID(text);
    // Cleared after the UUID is set, so that the comparison sees the lines of updateMonitoring
    // alone.
    env.log->clear();
    engine().updateMonitoring();
    EXPECT_THAT(logLines(), ElementsAre("데이터 오류 UUID가 올바른지 확인해주십시오\n UUID:" + text));
  }
  EXPECT_THAT(location().calls(), IsEmpty());
}

// One row of the coverage table: what is monitored beforehand, how the engine is configured and
// which registrations should follow. The region is given as a function so that each test builds
// its own object when it runs.
struct CoverageCase {
  const char* name;
  std::int64_t groupType;
  std::function<std::shared_ptr<Region>()> monitored;  // null: nothing monitored
  std::string beaconUUID;
  std::int64_t major;
  std::int64_t minor;
  // What two calls of updateMonitoring register.
  std::vector<std::string> registered;
  friend void PrintTo(const CoverageCase& c, std::ostream* out) { *out << c.name; }
};

// Adds the parameter through WithParamInterface because the base is already a test fixture;
// TestWithParam would bring in a second ::testing::Test.
class CoverageTest : public RegionMonitoringTest, public ::testing::WithParamInterface<CoverageCase> {};

TEST_P(CoverageTest, RegistersOnlyWhatNoMonitoredRegionCovers) {
  const auto& c = GetParam();
  if (c.monitored) monitor(c.monitored());
  // Taken after the case's own region is registered, so that this registration is not counted as
  // one of the engine's.
  const std::size_t before = location().calls().size();
  engine().setBeaconUUID(c.beaconUUID);
  engine().setBeaconMajor(c.major);
  engine().setBeaconMinor(c.minor);
  OVTContextManager::setBeaconGroupType(c.groupType);
  engine().updateMonitoring();
  // The second call shows whether the engine recognises its own registration. Normally it finds
  // the region covered and adds nothing, so one entry is expected.
  engine().updateMonitoring();
  std::vector<std::string> described;
  for (const auto& region : registered(before)) {
    // Stops at a plain region, for which the checks below would dereference null.
    ASSERT_NE(region, nullptr);
    EXPECT_EQ(region->identifier(), kOVTBeaconRegionID);
    EXPECT_FALSE(region->notifyEntryStateOnDisplay());
    EXPECT_TRUE(region->notifyOnEntry());
    EXPECT_TRUE(region->notifyOnExit());
    described.push_back(region->description());
  }
  EXPECT_EQ(described, c.registered);
}

// Builds the expected description, with "*" for a major or minor the region leaves open. The
// identifier is spelled out here and has to match kOVTBeaconRegionID.
std::string beaconRegion(const char* major, const char* minor) {
  return std::string("BeaconRegion [OrvelantBeaconGroup] (uuid ") + kUuid + ", major " + major + ", minor " + minor +
         ")";
}

// Type 0 is satisfied by a beacon region with the UUID, even one with a major; type 1 also wants
// the major to match, and type 2 is covered by a region with both numbers. A plain region never
// counts, even under the engine's identifier. A region holds 16-bit numbers, so 70000 is
// registered as 70000 - 65536 = 4464. The next call looks for 70000, does not find it and
// registers again, which is why that case lists two entries.
INSTANTIATE_TEST_SUITE_P(
    GroupType, CoverageTest,
    ::testing::Values(
        CoverageCase{"ByUuidNothingMonitored", 0, nullptr, kUuid, 7, 9, {beaconRegion("*", "*")}},
        CoverageCase{"ByUuidLowerCaseCoveredByUpperCase", 0,
                     [] { return std::make_shared<BeaconRegion>(uuid(), "Other"); },
                     "e2c56db5-dffb-48d2-b060-d0f5a71096e0", 0, 0, {}},
        CoverageCase{"ByUuidCoveredByARegionWithAMajor", 0,
                     [] { return std::make_shared<BeaconRegion>(uuid(), 3, "Other"); }, kUuid, 0, 0, {}},
        CoverageCase{"ByUuidNotCoveredByAPlainRegionOfTheSameIdentifier", 0,
                     [] { return std::make_shared<Region>(kOVTBeaconRegionID); }, kUuid, 0, 0,
                     {beaconRegion("*", "*")}},
        CoverageCase{"ByMajorRegisteredOnceThenCovered", 1, nullptr, kUuid, 7, 9, {beaconRegion("7", "*")}},
        CoverageCase{"ByMajorNotCoveredByARegionWithoutMajor", 1,
                     [] { return std::make_shared<BeaconRegion>(uuid(), "Other"); }, kUuid, 7, 0,
                     {beaconRegion("7", "*")}},
        CoverageCase{"ByMinorCoveredWithMajorAndMinor", 2,
                     [] { return std::make_shared<BeaconRegion>(uuid(), 7, 9, "Other"); }, kUuid, 7, 9, {}},
        CoverageCase{"ByMinorAboveSixteenBitsRegisteredOnEveryCall", 2, nullptr, kUuid, 70000, 9,
                     {beaconRegion("4464", "9"), beaconRegion("4464", "9")}},
        CoverageCase{"OtherGroupTypeRegistersNothing", 3, nullptr, kUuid, 0, 0, {}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(RegionMonitoringTest, InsideStartsRangingForTheRegionsUuidAndChangesNoRecord) {
  twoPresentSensors();
  // Recording starts after the sensors were heard, so their own arrival is not among the events.
  record();
  env.log->clear();
  // Major 7 and minor 9 are given on purpose: the ranged region must keep the UUID and drop both,
  // so that it takes in all beacons with that UUID.
  auto region = std::make_shared<BeaconRegion>(uuid(), 7, 9, kOVTBeaconRegionID);
  engine().locationManagerDidDetermineStateForRegion(location(), RegionState::Inside, region);
  EXPECT_THAT(logLines(), ElementsAre(std::string(kStateLine) + ":OrvelantBeaconGroup:1"));
  const auto ranged = location().rangedRegions();
  ASSERT_EQ(ranged.size(), 1u);
  EXPECT_EQ(ranged[0]->identifier(), kOVTBeaconRegionID);
  EXPECT_EQ(ranged[0]->proximityUUID(), uuid());
  EXPECT_EQ(ranged[0]->major(), std::nullopt);
  EXPECT_EQ(ranged[0]->minor(), std::nullopt);
  EXPECT_THAT(recorder.events(), IsEmpty());
}

TEST_F(RegionMonitoringTest, OutsideTurnsEveryPresentRecordLostOnceAndLogsWhatItReports) {
  twoPresentSensors();
  engine().setIsLogSave(true);
  // Baseline taken once the sensors are present and saving is on, so the difference comes from the
  // state reports alone.
  const std::size_t logged = logCount();
  record();
  auto region = std::make_shared<BeaconRegion>(uuid(), kOVTBeaconRegionID);
  engine().locationManagerDidDetermineStateForRegion(location(), RegionState::Outside, region);
  // The repeated report finds both records already at status 2. Two events and two saved entries
  // are therefore expected, not four.
  engine().locationManagerDidDetermineStateForRegion(location(), RegionState::Outside, region);
  EXPECT_THAT(recorder.events(), ElementsAre("forBeacon FFE0 2", "forBeacon FFE1 2"));
  EXPECT_EQ(logCount(), logged + 2);
  EXPECT_EQ(location().rangedRegions().size(), 1u) << "ranging goes on";
}

TEST_F(RegionMonitoringTest, OutsideWithoutADelegateChangesStatusesButLogsNothing) {
  twoPresentSensors();
  engine().setIsLogSave(true);
  const std::size_t logged = logCount();
  // There is no record() call in this test, so no delegate listens. The statuses still change, but
  // a saved entry goes along with a report to the delegate, so the count stays as it was.
  engine().locationManagerDidDetermineStateForRegion(location(), RegionState::Outside,
                                                     std::make_shared<BeaconRegion>(uuid(), kOVTBeaconRegionID));
  for (const auto& record : engine().rangeBeaconSensors()) EXPECT_EQ(record->status(), 2);
  EXPECT_EQ(logCount(), logged);
}

TEST_F(RegionMonitoringTest, SafetyRegionStateIsStoredAndOutsideRegistersTheRegionsEvenWhenStopped) {
  twoPresentSensors();
  OVTContextManager::stopLeScan();
  // Needed for the last check: without a UUID, updateMonitoring would log a message and register
  // nothing.
  engine().setBeaconUUID(kUuid);
  auto safety = std::make_shared<Region>(SAFETY_REGION_IDENTIFIER);
  // Read after stopLeScan, so that calls made by stopping are not counted.
  const std::size_t before = location().calls().size();
  engine().locationManagerDidDetermineStateForRegion(location(), RegionState::Inside, safety);
  // Reads the state through defaults opened from the file, not from the engine, so it has to have
  // been stored there.
  EXPECT_EQ(UserDefaults::open(Platform::current().userDefaults->file())->integerForKey(SAFETY_REGION_IDENTIFIER), 1);
  EXPECT_EQ(location().calls().size(), before) << "no ranging and no registration for the safety region";
  engine().locationManagerDidDetermineStateForRegion(location(), RegionState::Outside, safety);
  EXPECT_EQ(UserDefaults::open(Platform::current().userDefaults->file())->integerForKey(SAFETY_REGION_IDENTIFIER), 2);
  EXPECT_EQ(registered(before).size(), 1u);
}

TEST_F(RegionMonitoringTest, StateOfAnotherKindOfRegionIsOnlyLogged) {
  engine();
  env.log->clear();
  // The identifier belongs neither to the engine's beacon region nor to the safety region, so even
  // Outside must cause no call to the service.
  engine().locationManagerDidDetermineStateForRegion(location(), RegionState::Outside,
                                                     std::make_shared<Region>("Elsewhere"));
  EXPECT_THAT(logLines(), ElementsAre(std::string(kStateLine) + ":Elsewhere:2"));
  EXPECT_THAT(location().calls(), IsEmpty());
}

TEST_F(RegionMonitoringTest, MonitoringStartedIsLoggedAndAsksForTheState) {
  engine();
  auto region = std::make_shared<BeaconRegion>(uuid(), kOVTBeaconRegionID);
  engine().locationManager().startMonitoringForRegion(region);
  settle();
  const auto lines = logLines();
  // Counts one particular line instead of comparing the whole log, since the state report that
  // follows writes a line as well.
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "didStartMonitoringForRegion:1:" + region->description()), 1);
  const auto calls = location().calls();
  // Guards the index below: entry 0 is the registration and entry 1 the state request that answers
  // it.
  ASSERT_GE(calls.size(), 2u);
  EXPECT_EQ(calls[1].name, "requestStateForRegion");
  EXPECT_EQ(calls[1].region, region);
}

TEST_F(RegionMonitoringTest, MonitoringFailureLogsTheRegionTheErrorAndEveryMonitoredRegion) {
  auto own = std::make_shared<Region>("ApplicationRegion");
  // Registered before the failure is switched on, so that this region really is monitored and can
  // appear in the list.
  monitor(own);
  location().setMonitoringFailure(LocationError{4, "region monitoring unavailable"});
  OVTContextManager::ovtWithProximityUUID(kUuid);
  env.log->clear();
  engine().updateMonitoring();
  settle();
  // The latest registration is the one that failed. Its description is needed for the first
  // expected line, and it must not turn up among the monitored regions.
  const auto failed = registered().back();
  EXPECT_THAT(logLines(), ElementsAre("monitoringDidFailForRegion:" + failed->description() +
                                          ":region monitoring unavailable",
                                      "monitored Region:" + own->description(), "end."));
}

TEST_F(RegionMonitoringTest, LocationFailureIsLoggedByName) {
  engine();
  env.log->clear();
  location().reportFailure(LocationError{1, "denied"});
  settle();
  // The exact match also shows that neither the error's code nor its text gets into the log.
  EXPECT_THAT(logLines(), ElementsAre("-[OVTContextManager locationManager:didFailWithError:]"));
}

// The location service of another platform may still deliver reports for a region the
// engine stopped; the engine ignores them itself.
TEST_F(RegionMonitoringTest, ReportsOfARegionStillOnTheirWayAfterStopLeScanStartNothing) {
  // With a beacon in range, a report that was wrongly acted on would leave a visible trace in the
  // records or events.
  location().setBeaconsInRange({Beacon{uuid(), 7, 9, -58}});
  record();
  OVTContextManager::ovtWithProximityUUID(kUuid);
  OVTContextManager::setBeaconType(2);
  OVTContextManager::startLeScan();
  settle();
  const auto region = registered().front();
  OVTContextManager::stopLeScan();
  const std::size_t callsAtStop = location().calls().size();
  // The three callbacks are called by hand, in the order a service would send them, to stand for
  // reports that were already queued when the scan stopped.
  engine().locationManagerDidStartMonitoringForRegion(location(), region);
  engine().locationManagerDidDetermineStateForRegion(location(), RegionState::Inside, region);
  engine().locationManagerDidRangeBeaconsInRegion(location(), {Beacon{uuid(), 7, 9, -58}},
                                                  std::make_shared<BeaconRegion>(uuid(), kOVTBeaconRegionID));
  EXPECT_EQ(location().calls().size(), callsAtStop) << "no state request and no ranging";
  EXPECT_THAT(recorder.events(), IsEmpty());
  EXPECT_THAT(engine().rangeBeaconSensors(), IsEmpty());
  EXPECT_FALSE(OVTContextManager::isLeScan());
  // Started again, the region's reports count again.
  OVTContextManager::startLeScan();
  settle();
  // Ranging reports arrive when the test asks for them, so the events below come from this one
  // delivery after the restart.
  location().deliverRangingReports();
  settle();
  EXPECT_THAT(recorder.events(), ElementsAre(std::string("forBeacon ") + kUuid + " 1", "ranged 1"));
}

TEST_F(RegionMonitoringTest, QuickStartAndStopOnTheSimulatedServiceLeavesNothingRanged) {
  location().setBeaconsInRange({Beacon{uuid(), 7, 9, -58}});
  record();
  OVTContextManager::ovtWithProximityUUID(kUuid);
  OVTContextManager::setBeaconType(2);
  {
    // The gate holds the service's queue until the end of this block, so start and stop both
    // finish before the first report is handled. It has to be a named object; a temporary would
    // open again at once.
    testing::QueueGate held(*location().queue());  // the monitoring-started report waits
    OVTContextManager::startLeScan();
    OVTContextManager::stopLeScan();
  }
  settle();
  // Asks for ranging reports although nothing should be ranged, to show that the late start report
  // did not set ranging going.
  location().deliverRangingReports();
  settle();
  EXPECT_THAT(location().rangedRegions(), IsEmpty());
  EXPECT_THAT(engine().rangeBeaconSensors(), IsEmpty());
  EXPECT_THAT(recorder.events(), IsEmpty());
}

TEST_F(RegionMonitoringTest, IBeaconScanEndToEndFindsBeaconsAndLosesThemWhenTheyLeave) {
  const Beacon beacon{uuid(), 7, 9, -58};
  location().setBeaconsInRange({beacon});
  record();
  // Major 7 together with group type 1 asks for a region that matches the beacon above on UUID and
  // major.
  OVTContextManager::ovtWithProximityUUID(kUuid, 7);
  OVTContextManager::setBeaconGroupType(1);
  OVTContextManager::setBeaconType(2);
  OVTContextManager::startLeScan();
  settle();  // registered, monitoring started, state Inside, ranging started
  location().deliverRangingReports();
  settle();
  // takeEvents also empties the recorder, so each following check sees just the events of its own
  // step.
  EXPECT_THAT(recorder.takeEvents(), ElementsAre(std::string("forBeacon ") + kUuid + " 1", "ranged 1"));
  location().setBeaconsInRange({});
  // No ranging report is delivered here: the beacon is lost through the region's state alone.
  settle();  // state Outside
  EXPECT_THAT(recorder.takeEvents(), ElementsAre(std::string("forBeacon ") + kUuid + " 2"));
  location().setBeaconsInRange({beacon});
  location().deliverRangingReports();
  settle();
  EXPECT_THAT(recorder.takeEvents(), ElementsAre(std::string("forBeacon ") + kUuid + " 1", "ranged 1"));
  OVTContextManager::stopLeScan();
  // Checked without settle(), so stopLeScan has to report the present beacon as lost before it
  // returns.
  EXPECT_THAT(recorder.takeEvents(), ElementsAre(std::string("forBeacon ") + kUuid + " 2"));
  EXPECT_THAT(location().rangedRegions(), IsEmpty());
  EXPECT_THAT(engine().locationManager().monitoredRegions(), IsEmpty());
}

}  // namespace
}  // namespace ovt
