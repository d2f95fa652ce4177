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
using testing::sensorAdvertisement;

// Hands ranging reports straight to the engine and checks the record list, the delegate events and
// the log count. A beacon is matched to a record by the group type in force; a new or returning
// one is announced and logged, a present one just gets a new time and RSSI. In these tests a
// report that holds beacons ends with one "ranged" event carrying the size of the list. The
// delegate and the group type are set through static calls on OVTContextManager, while the log
// switch belongs to the engine.
constexpr char kUuid[] = "E2C56DB5-DFFB-48D2-B060-D0F5A71096E0";
// The event expected when a beacon is new or has come back.
const std::string kFound = std::string("forBeacon ") + kUuid + " 1";

Beacon beacon(std::uint16_t major, std::uint16_t minor, long rssi) { return Beacon{*Uuid::parse(kUuid), major, minor, rssi}; }

class BeaconRangingTest : public EngineTest {
 protected:
  void SetUp() override {
    engine();
    record();
  }
  void range(const std::vector<Beacon>& beacons) {
    // No region is passed, so the results here rest on the beacons alone.
    engine().locationManagerDidRangeBeaconsInRegion(location(), beacons, nullptr);
  }
};

TEST_F(BeaconRangingTest, EmptyReportDoesNothing) {
  range({});
  // Not even "ranged 0" is sent, unlike a report whose beacons make no records.
  EXPECT_THAT(recorder.events(), IsEmpty());
  EXPECT_THAT(engine().rangeBeaconSensors(), IsEmpty());
}

TEST_F(BeaconRangingTest, NewBeaconBecomesAPresentIBeaconRecordReportedBeforeItJoinsTheList) {
  // A size the list does not reach here, so reading 0 later also proves that the callback ran.
  std::size_t listWhenReported = 99;
  // A copy of the recorder's delegate with one callback replaced. The others still record, which
  // is why "ranged 1" appears below without the line for the found beacon.
  OVTContextManagerDelegate watcher = recorder.delegate;
  watcher.contextManagerForBeacon = [&](OVTContextManager& manager, const BeaconRecord&) {
    listWhenReported = manager.rangeBeaconSensors().size();
  };
  OVTContextManager::setDelegate(&watcher);
  // Moves the time away from the start, so the date check below shows the time of the report.
  env.clock->advance(2);
  range({beacon(7, 9, -58)});
  EXPECT_EQ(listWhenReported, 0u);
  const auto list = engine().rangeBeaconSensors();
  ASSERT_EQ(list.size(), 1u);
  const auto& record = *list[0];
  EXPECT_EQ(record.beaconType(), 2u);
  EXPECT_EQ(record.beaconId(), "iBeacon");
  EXPECT_EQ(record.uuid(), kUuid);
  EXPECT_EQ(record.major(), 7);
  EXPECT_EQ(record.minor(), 9);
  EXPECT_EQ(record.rssi(), -58);
  EXPECT_EQ(record.status(), 1);
  EXPECT_EQ(record.statusUpdatedDate(), env.clock->now());
  EXPECT_EQ(record.uniqueId(), std::nullopt);
  EXPECT_THAT(recorder.events(), ElementsAre("ranged 1"));
}

struct IdentityCase {
  const char* name;
  std::int64_t groupType;
  std::vector<Beacon> report;
  std::vector<std::string> events;
  std::size_t records;
  // Lets a failure print the case's name instead of its raw bytes.
  friend void PrintTo(const IdentityCase& c, std::ostream* out) { *out << c.name; }
};

class RangingIdentityTest : public BeaconRangingTest, public ::testing::WithParamInterface<IdentityCase> {};

TEST_P(RangingIdentityTest, GroupTypeDecidesWhichBeaconsShareARecord) {
  OVTContextManager::setBeaconGroupType(GetParam().groupType);
  range(GetParam().report);
  // The same report again must add no record and no found event, just a second "ranged".
  range(GetParam().report);
  EXPECT_EQ(recorder.events(), GetParam().events);
  EXPECT_EQ(engine().rangeBeaconSensors().size(), GetParam().records);
}

// By major, 1/5 and 1/6 share a record and 2/5 gets its own. By minor, 1/5 and 2/5 stay apart
// although both have minor 5, so the major still counts. An unlisted type makes no records but
// still reports "ranged 0".
INSTANTIATE_TEST_SUITE_P(
    GroupType, RangingIdentityTest,
    ::testing::Values(
        IdentityCase{"ByUuid", 0, {beacon(1, 5, -50), beacon(2, 5, -60)}, {kFound, "ranged 1", "ranged 1"}, 1},
        IdentityCase{"ByMajor", 1, {beacon(1, 5, -50), beacon(1, 6, -60), beacon(2, 5, -70)},
                     {kFound, kFound, "ranged 2", "ranged 2"}, 2},
        IdentityCase{"ByMinor", 2, {beacon(1, 5, -50), beacon(2, 5, -60)}, {kFound, kFound, "ranged 2", "ranged 2"}, 2},
        IdentityCase{"OtherMakesNoRecords", 5, {beacon(1, 5, -50), beacon(2, 5, -60)}, {"ranged 0", "ranged 0"}, 0}),
    [](const auto& info) { return std::string(info.param.name); });

// Both beacons fall on one record: 2/6 replaces the RSSI with -60, while major 1 and minor 5 stay.
TEST_F(BeaconRangingTest, OneRecordPerUuidKeepsTheFirstIdentityAndTheLastRssi) {
  range({beacon(1, 5, -50), beacon(2, 6, -60)});
  const auto list = engine().rangeBeaconSensors();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0]->major(), 1);
  EXPECT_EQ(list[0]->minor(), 5);
  EXPECT_EQ(list[0]->rssi(), -60);
}

TEST_F(BeaconRangingTest, PresentRecordSeenAgainOnlyRenewsTimeAndRssi) {
  engine().setIsLogSave(true);
  range({beacon(1, 5, -50)});
  recorder.takeEvents();
  env.clock->advance(1);
  range({beacon(1, 5, -40)});
  EXPECT_THAT(recorder.events(), ElementsAre("ranged 1"));
  const auto record = engine().rangeBeaconSensors()[0];
  EXPECT_EQ(record->rssi(), -40);
  EXPECT_EQ(record->statusUpdatedDate(), env.clock->now());
  // The one entry is from the first report; renewing a present record is not logged.
  EXPECT_EQ(logCount(), 1u);
}

TEST_F(BeaconRangingTest, LostRecordSeenAgainIsBackAndLoggedEvenWithoutADelegate) {
  engine().setIsLogSave(true);
  range({beacon(1, 5, -50)});
  // After this call the record counts as lost, so the same beacon is announced and logged again.
  OVTContextManager::stopLeScan();
  recorder.takeEvents();
  range({beacon(1, 5, -50)});
  EXPECT_THAT(recorder.takeEvents(), ElementsAre(kFound, "ranged 1"));
  EXPECT_EQ(logCount(), 2u);
  OVTContextManager::stopLeScan();
  OVTContextManager::setDelegate(nullptr);
  range({beacon(1, 5, -50)});
  EXPECT_EQ(engine().rangeBeaconSensors()[0]->status(), 1);
  // One entry each for the first sighting and the two returns; the stops add none.
  EXPECT_EQ(logCount(), 3u);
}

// Appending and logging must not depend on someone listening.
TEST_F(BeaconRangingTest, NewRecordWithoutADelegateIsAppendedAndLogged) {
  OVTContextManager::setDelegate(nullptr);
  engine().setIsLogSave(true);
  range({beacon(1, 5, -50)});
  EXPECT_EQ(engine().rangeBeaconSensors().size(), 1u);
  EXPECT_EQ(logCount(), 1u);
}

TEST_F(BeaconRangingTest, SensorRecordsTakePartAndTextsDifferingInCaseDoNotMatch) {
  startSensorScan();
  hear("FFE0");
  // Straight to the engine: the simulated central, like BlueZ, hands over upper case.
  engine().centralManagerDidDiscoverPeripheral(central(), sensorAdvertisement("e2c56db5-dffb-48d2-b060-d0f5a71096e0"));
  recorder.takeEvents();
  range({beacon(1, 5, -50)});
  // The sensor's text differs from kUuid in case alone, so the beacon gets a record of its own,
  // third after the two sensors.
  EXPECT_THAT(recorder.events(), ElementsAre(kFound, "ranged 3"));
  const auto list = engine().rangeBeaconSensors();
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[1]->beaconType(), 1u);
  EXPECT_EQ(list[2]->beaconType(), 2u);
}

}  // namespace
}  // namespace ovt
