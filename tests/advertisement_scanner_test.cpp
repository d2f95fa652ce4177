// SPDX-License-Identifier: Apache-2.0
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>

#include "orvelant/OVTContextManager.h"
#include "support/engine_fixture.h"

namespace ovt {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using testing::EngineTest;
using testing::Reading;
using testing::sensorAdvertisement;

constexpr char kIBeaconUuid[] = "E2C56DB5-DFFB-48D2-B060-D0F5A71096E0";

// The scan is started and the recorder attached before each test body, so a test that needs
// another delegate, or none, replaces the recorder itself.
class ScannerTest : public EngineTest {
 protected:
  void SetUp() override {
    startSensorScan();
    record();
  }

  // Gives the first record with this uuid, or nullptr. Tests that use the result unchecked must
  // have made the sensor known first.
  BeaconRecord recordOf(const std::string& uuid) {
    for (const auto& record : engine().rangeBeaconSensors()) {
      if (record->uuid() == uuid) return record;
    }
    return nullptr;
  }

  // The tests that count log rows call this before the first sighting, so that the row of a new
  // record is counted too.
  void logging() { engine().setIsLogSave(true); }
};

// Each case breaks one condition and keeps the others, so a failure points to the check that is
// gone. The length of 21 is one byte short of the 22 that the accepted advertisements carry.
struct IgnoredCase {
  const char* name;
  bool withData;
  bool withServices;
  std::size_t dataLength;
  friend void PrintTo(const IgnoredCase& c, std::ostream* out) { *out << c.name; }
};

class IgnoredAdvertisementTest : public ScannerTest, public ::testing::WithParamInterface<IgnoredCase> {};

TEST_P(IgnoredAdvertisementTest, ChangesNothingAndCallsNothing) {
  Advertisement advertisement = sensorAdvertisement("FFE0");
  // Resized before the data may be removed, since the resize needs it to be there.
  advertisement.manufacturerData->resize(GetParam().dataLength);
  if (!GetParam().withData) advertisement.manufacturerData.reset();
  if (!GetParam().withServices) advertisement.serviceUuids.clear();
  central().inject(advertisement);
  settle();
  EXPECT_THAT(recorder.events(), IsEmpty());
  EXPECT_THAT(engine().rangeBeaconSensors(), IsEmpty());
  // An advertisement that is ignored must not leave a lost timer behind either, as that would fire
  // for a sensor nobody has a record of.
  EXPECT_EQ(env.clock->pendingTimers(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Advertisement, IgnoredAdvertisementTest,
                         ::testing::Values(IgnoredCase{"NoManufacturerData", false, true, 22},
                                           IgnoredCase{"NoServiceUuid", true, false, 22},
                                           IgnoredCase{"ShorterThanAPayload", true, true, 21}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(ScannerTest, FirstAdvertisementMakesAPresentSensorRecordAndStartsItsLostTimer) {
  logging();
  // The clock moves before the sighting, so the date checked below differs from the time at which
  // the scan started.
  env.clock->advance(1.5);
  hear("FFE0", {}, -67);
  EXPECT_THAT(recorder.events(), ElementsAre("bytes 22", "forBeacon FFE0 1"));
  EXPECT_THAT(recorder.lastBytes(), ElementsAre("29", "09", "D7", "11", "C5", "64", "00", "00", "1A", "2B", "3C", "4D",
                                                "5E", "FF", "38", "00", "10", "03", "E8", "01", "02", "0A"));
  const auto record = recordOf("FFE0");
  ASSERT_NE(record, nullptr);
  EXPECT_EQ(record->beaconType(), 1u);
  EXPECT_EQ(record->status(), 1);
  EXPECT_EQ(record->major(), 0);
  EXPECT_EQ(record->minor(), 0);
  EXPECT_EQ(record->rssi(), -67);
  EXPECT_EQ(record->txPower(), 197);
  EXPECT_EQ(record->battery(), 100);
  EXPECT_EQ(record->temperature(), "23.45");
  EXPECT_EQ(record->uniqueId(), "00-1A-2B-3C-4D-5E");
  EXPECT_EQ(record->beaconId(), record->uniqueId());
  EXPECT_EQ(record->statusUpdatedDate(), env.clock->now());
  EXPECT_EQ(logCount(), 1u);
  EXPECT_EQ(env.clock->pendingTimers(), 1u) << "the lost timer starts with the first advertisement";
}

// Checks the limit from both sides: nothing at 4.9 s, and the loss at 5.0 s exactly, so a silence
// equal to the exit time already counts as lost.
TEST_F(ScannerTest, SensorHeardOnceIsReportedLostAfterTheExitTime) {
  hear("FFE0");
  recorder.takeEvents();
  env.clock->advance(4.9);
  EXPECT_THAT(recorder.events(), IsEmpty());
  env.clock->advance(0.1);
  EXPECT_THAT(recorder.events(), ElementsAre("forBeacon FFE0 2"));
}

TEST_F(ScannerTest, KnownSensorIsUpdatedAndReportedOnEveryAdvertisementWithoutALogRow) {
  logging();
  hear("FFE0", {}, -60);
  env.clock->advance(2);
  // The second reading differs in id, transmit power and signal strength. The id and the signal
  // strength must follow it, while the transmit power must not.
  hear("FFE0", Reading{.txPower = 0x10, .idByte = 0x77}, -50);
  EXPECT_THAT(recorder.events(), ElementsAre("bytes 22", "forBeacon FFE0 1", "bytes 22", "forBeacon FFE0 1"));
  const auto record = recordOf("FFE0");
  EXPECT_EQ(record->rssi(), -50);
  EXPECT_EQ(record->statusUpdatedDate(), env.clock->now());
  EXPECT_EQ(record->uniqueId(), "00-1A-2B-3C-4D-77");
  EXPECT_EQ(record->beaconId(), "00-1A-2B-3C-4D-77");
  EXPECT_EQ(record->txPower(), 197) << "the transmit power stays that of the first advertisement";
  EXPECT_EQ(logCount(), 1u);
  EXPECT_EQ(engine().rangeBeaconSensors().size(), 1u);
}

TEST_F(ScannerTest, SecondSensorIsAppendedAfterTheFirst) {
  hear("FFE0");
  hear("FFE1");
  EXPECT_THAT(recorder.events(), ElementsAre("bytes 22", "forBeacon FFE0 1", "bytes 22", "forBeacon FFE1 1"));
  const auto list = engine().rangeBeaconSensors();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0]->uuid(), "FFE0");
  EXPECT_EQ(list[1]->uuid(), "FFE1");
  // One lost timer for each sensor; the second sighting neither shares nor replaces the first
  // one's.
  EXPECT_EQ(env.clock->pendingTimers(), 2u);
}

TEST_F(ScannerTest, PresentSensorInEmergencyRaisesItBeforeTheRecordOnEveryAdvertisement) {
  logging();
  hear("FFE0");
  recorder.takeEvents();
  hear("FFE0", Reading{.emergency = 3});
  hear("FFE0", Reading{.emergency = 3});
  EXPECT_THAT(recorder.events(), ElementsAre("bytes 22", "emergency FFE0 1", "forBeacon FFE0 1", "bytes 22",
                                             "emergency FFE0 1", "forBeacon FFE0 1"));
  // One row for the new record and one for each of the two emergencies; a plain repeated sighting
  // would add none.
  EXPECT_EQ(logCount(), 3u);
}

// For a new sensor the order is the reverse of that for a known one: the record callback runs
// first, while the list does not hold the record yet, then the emergency. A delegate that looks
// the sensor up in the list during the first callback does not find it.
TEST_F(ScannerTest, NewSensorInEmergencyIsReportedBeforeItJoinsTheListAndRaisedAfter) {
  logging();
  std::vector<std::string> seen;
  OVTContextManagerDelegate watcher;
  watcher.contextManagerForBeacon = [&](OVTContextManager& manager, const BeaconRecord&) {
    seen.push_back("forBeacon with " + std::to_string(manager.rangeBeaconSensors().size()) + " in the list");
  };
  watcher.emergencyCallbackForBeacon = [&](OVTContextManager& manager, const BeaconRecord&) {
    seen.push_back("emergency with " + std::to_string(manager.rangeBeaconSensors().size()) + " in the list");
  };
  OVTContextManager::setDelegate(&watcher);
  hear("FFE0", Reading{.emergency = 1});
  EXPECT_THAT(seen, ElementsAre("forBeacon with 0 in the list", "emergency with 1 in the list"));
  // The emergency of a new sensor adds no second row to the one for the record.
  EXPECT_EQ(logCount(), 1u);
}

TEST_F(ScannerTest, ReturningSensorIsLoggedAndReportedButRaisesNoEmergencyYet) {
  logging();
  hear("FFE0");
  env.clock->advance(5);
  recorder.takeEvents();
  ASSERT_EQ(logCount(), 2u) << "the new record, and its lost report";
  // This sighting only brings the sensor back to present; the emergency it carries is raised by
  // the next one, when the sensor is already present.
  hear("FFE0", Reading{.emergency = 1});
  EXPECT_THAT(recorder.events(), ElementsAre("bytes 22", "forBeacon FFE0 1"));
  EXPECT_EQ(logCount(), 3u);
  hear("FFE0", Reading{.emergency = 1});
  // The events of the return were read above without being taken, so they still head the list.
  EXPECT_THAT(recorder.takeEvents(),
              ElementsAre("bytes 22", "forBeacon FFE0 1", "bytes 22", "emergency FFE0 1", "forBeacon FFE0 1"));
}

// FFE0 is heard at 0.1 s and FFE1 at 0.9 s. When FFE0's timer fires at 5.1 s, FFE1 has been silent
// for 4.2 s and must stay present; with times cut to whole seconds the difference would be 5 - 0 =
// 5, and FFE1 would be reported too early.
TEST_F(ScannerTest, SweepComparesExactTimesSoASensorHeardWithinTheExitTimeStaysPresent) {
  env.clock->advance(0.1);  // a tenth past a whole second
  hear("FFE0");
  env.clock->advance(0.8);
  hear("FFE1");
  recorder.takeEvents();
  env.clock->advance(4.2);  // FFE0's timer: FFE1 was heard 4.2 s ago
  EXPECT_THAT(recorder.takeEvents(), ElementsAre("forBeacon FFE0 2"));
  EXPECT_EQ(recordOf("FFE1")->status(), 1);
  env.clock->advance(0.8);  // FFE1's own timer
  EXPECT_THAT(recorder.takeEvents(), ElementsAre("forBeacon FFE1 2"));
}

TEST_F(ScannerTest, SilentSensorTurnsLostWhileTheOneStillHeardStaysPresent) {
  hear("FFE0");
  hear("FFE1");
  // Eight seconds take both sensors past the exit time of their first sighting. FFE1 is never
  // silent for more than one second, and the count of one for FFE0 shows that a lost sensor is not
  // reported again.
  for (int second = 0; second < 8; ++second) {
    env.clock->advance(1);
    hear("FFE1");
  }
  const auto events = recorder.events();
  EXPECT_EQ(std::count(events.begin(), events.end(), "forBeacon FFE0 2"), 1);
  EXPECT_EQ(std::count(events.begin(), events.end(), "forBeacon FFE1 2"), 0);
  EXPECT_EQ(recordOf("FFE0")->status(), 2);
  EXPECT_EQ(recordOf("FFE1")->status(), 1);
}

// Without a delegate the record still turns lost, but the loss adds no row. With one, the same
// steps add two rows, which gives 1 + 2 = 3.
TEST_F(ScannerTest, LostReportIsLoggedOnlyForADelegateThatTakesIt) {
  logging();
  OVTContextManager::setDelegate(nullptr);
  hear("FFE0");
  env.clock->advance(5);
  EXPECT_EQ(recordOf("FFE0")->status(), 2);
  EXPECT_EQ(logCount(), 1u) << "only the new record";
  record();
  hear("FFE0");
  env.clock->advance(5);
  EXPECT_EQ(logCount(), 3u) << "the return and, with a delegate, the loss";
}

// After the timers are cleared, a sensor can stay present without end, as the ten seconds show.
// The next sighting must therefore not take the cancelled timer for a running one, or the loss
// would go unreported.
TEST_F(ScannerTest, SightingAfterClearRemainingTimersStartsANewLostTimer) {
  hear("FFE0");
  engine().clearRemainingTimers();
  env.clock->advance(10);
  EXPECT_EQ(recordOf("FFE0")->status(), 1) << "a cancelled timer reports nothing";
  hear("FFE0");
  recorder.takeEvents();
  env.clock->advance(5);
  EXPECT_THAT(recorder.events(), ElementsAre("forBeacon FFE0 2"));
}

TEST_F(ScannerTest, SightingAfterATimerFiredWhileNotPresentStartsANewLostTimer) {
  hear("FFE0");
  OVTContextManager::stopLeScan();
  env.clock->advance(5);  // the timer fires while the sensor is not present
  OVTContextManager::startLeScan();
  // The restarted scan must have settled before the sighting, so that the advertisement reaches a
  // scanner that is running again.
  settle();
  // The first timer is spent by now. If the record still counted it as running, this sighting
  // would start no other and the loss would not be reported.
  hear("FFE0");
  recorder.takeEvents();
  env.clock->advance(5);
  EXPECT_THAT(recorder.events(), ElementsAre("forBeacon FFE0 2"));
}

TEST_F(ScannerTest, TimerFiringJustBeforeTheExitTimeHasPassedIsArmedForTheRest) {
  // 0.3 s is not a whole number of nanoseconds in binary: the timer's delay is cut short.
  OVTContextManager::setBeaconExitTime(0.3);
  hear("FFE0");
  recorder.takeEvents();
  // Goes 2 ms past the exit time, which leaves room for a second, very short wait. The ten seconds
  // after it show that the loss is reported once and that no timer remains.
  env.clock->advance(0.302);
  EXPECT_THAT(recorder.events(), ElementsAre("forBeacon FFE0 2"));
  env.clock->advance(10);
  EXPECT_THAT(recorder.events(), ElementsAre("forBeacon FFE0 2"));
  EXPECT_EQ(env.clock->pendingTimers(), 0u);
}

TEST_F(ScannerTest, OneSweepReportsItsDueRecordsInListOrderWhateverOrderTheyWereHeardIn) {
  // Ranged iBeacons have no lost timers: the sensor's timer sweeps them all at once.
  const auto beacon = [](int minor) { return Beacon{*Uuid::parse(kIBeaconUuid), 1, static_cast<std::uint16_t>(minor), -70}; };
  OVTContextManager::setBeaconGroupType(2);
  engine().locationManagerDidRangeBeaconsInRegion(location(), {beacon(1), beacon(2), beacon(3)}, nullptr);
  // The beacons are heard at 0.2 s (minor 3), 0.4 s (minor 1) and 0.6 s (minor 2), and FFE0 at 0.6
  // s too. Its timer fires at 5.6 s, when the silences are 5.4, 5.2, 5.0 and 5.0 s, so all four
  // are due in one sweep.
  for (int minor : {3, 1, 2}) {  // heard again, out of list order
    env.clock->advance(0.2);
    engine().locationManagerDidRangeBeaconsInRegion(location(), {beacon(minor)}, nullptr);
  }
  hear("FFE0");
  std::vector<std::int64_t> lostMinors;
  OVTContextManagerDelegate lostOrder;
  lostOrder.contextManagerForBeacon = [&](OVTContextManager&, const BeaconRecord& record) {
    // The sensor is noted as 0, a minor that none of the beacons here has, so one list shows the
    // order of both kinds.
    if (record->status() == 2) lostMinors.push_back(record->beaconType() == 2 ? record->minor() : 0);
  };
  OVTContextManager::setDelegate(&lostOrder);
  env.clock->advance(5);
  EXPECT_THAT(lostMinors, ElementsAre(1, 2, 3, 0));
}

TEST_F(ScannerTest, RecordsASweepCallbackMadeNoLongerDueStayPresentAndAreReportedLater) {
  const auto beacon = [](int minor) { return Beacon{*Uuid::parse(kIBeaconUuid), 1, static_cast<std::uint16_t>(minor), -70}; };
  OVTContextManager::setBeaconGroupType(2);
  engine().locationManagerDidRangeBeaconsInRegion(location(), {beacon(1), beacon(2)}, nullptr);
  // Puts FFE0 half a second behind the beacons. At its timer, 5.5 s, all three records are due,
  // but the first report raises the exit time to ten seconds, so minor 2, silent for 5.5 s, and
  // FFE0, silent for 5.0 s, no longer are. At 10.5 s they are silent for 10.5 s and 10.0 s, and
  // both are reported. A sweep that settled its list of losses before the first callback would
  // fail here.
  env.clock->advance(0.5);
  hear("FFE0");
  std::vector<std::string> lost;
  OVTContextManagerDelegate raising;
  raising.contextManagerForBeacon = [&](OVTContextManager&, const BeaconRecord& record) {
    if (record->status() != 2) return;
    lost.push_back(record->beaconType() == 2 ? "minor " + std::to_string(record->minor()) : *record->uuid());
    OVTContextManager::setBeaconExitTime(10);  // the rest of this sweep is no longer due
  };
  OVTContextManager::setDelegate(&raising);
  env.clock->advance(5);
  EXPECT_THAT(lost, ElementsAre("minor 1"));
  env.clock->advance(5);  // FFE0's timer, re-armed for the rest of the new exit time
  EXPECT_THAT(lost, ElementsAre("minor 1", "minor 2", "FFE0"));
}

// A wall clock that the test can set back, over the test's manual clock.
class SettableWallClock final : public Clock {
 public:
  // Only now() is shifted. The monotonic time and the timers come straight from the manual clock,
  // so timers keep firing on schedule when the wall clock jumps back.
  explicit SettableWallClock(std::shared_ptr<ManualClock> clock) : clock_(std::move(clock)) {}
  std::chrono::system_clock::time_point now() const override { return clock_->now() - back_.load(); }
  std::chrono::steady_clock::time_point monotonicNow() const override { return clock_->monotonicNow(); }
  std::shared_ptr<TimerSource> makeTimerSource(std::shared_ptr<DispatchQueue> queue) override {
    return clock_->makeTimerSource(std::move(queue));
  }
  // Steps add up: two calls with 100 s put the clock 200 s back.
  void setBack(std::chrono::seconds by) { back_ = back_.load() + by; }

 private:
  std::shared_ptr<ManualClock> clock_;
  // Atomic, so that now() can be read on another thread while the test moves the clock.
  std::atomic<std::chrono::nanoseconds> back_{std::chrono::nanoseconds(0)};
};

class WallClockScannerTest : public EngineTest {
 protected:
  WallClockScannerTest() {
    // `wall` is a member and so is made before this body runs, over the base fixture's clock. The
    // platform is installed again after the swap, so that the engine's code finds the new clock.
    env.platform.clock = wall;
    env.install();
  }
  std::shared_ptr<SettableWallClock> wall = std::make_shared<SettableWallClock>(env.clock);
};

TEST_F(WallClockScannerTest, SensorHeardAfterTheWallClockWasSetBackIsStillReportedLost) {
  // This fixture does not start a scan by itself, unlike ScannerTest, so the test does it after
  // the clock has been replaced.
  startSensorScan();
  record();
  hear("FFE0");
  hear("FFE1");
  env.clock->advance(1);
  wall->setBack(std::chrono::seconds(100));
  // On the wall clock this sighting is at -99 s, counted from the start. Five seconds later the
  // clock shows -94 s, so the silence comes out as 5 s and FFE1 is due, although an earlier
  // sighting had a later date.
  hear("FFE1");  // dated 99 s before its last sighting
  recorder.takeEvents();
  env.clock->advance(5);
  // FFE0 was heard 95 s in the future of the wall clock; FFE1 5 s ago.
  EXPECT_THAT(recorder.takeEvents(), ElementsAre("forBeacon FFE1 2"));
  EXPECT_LE(env.clock->pendingTimers(), 2u) << "no timer re-armed over and over";
}

// The sensor's advertisement carries the uuid of a beacon that ranging has already put in the
// list. The record is updated in place: it keeps its beacon type of 2 and takes on the sensor's id
// and temperature, and no second record appears.
TEST_F(ScannerTest, SensorMatchingARangedIBeaconUpdatesThatRecord) {
  engine().locationManagerDidRangeBeaconsInRegion(location(), {Beacon{*Uuid::parse(kIBeaconUuid), 1, 2, -70}},
                                                  nullptr);
  recorder.takeEvents();
  hear(kIBeaconUuid);
  EXPECT_THAT(recorder.events(), ElementsAre("bytes 22", std::string("forBeacon ") + kIBeaconUuid + " 1"));
  const auto list = engine().rangeBeaconSensors();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0]->beaconType(), 2u);
  EXPECT_EQ(list[0]->beaconId(), "00-1A-2B-3C-4D-5E");
  EXPECT_EQ(list[0]->temperature(), "23.45");
}

// The other callbacks are left empty and must be skipped. The two sightings reach the emergency
// callback on both paths, after the record for a new sensor and before it for a present one, and
// the record callback must still come each time.
TEST_F(ScannerTest, DelegateWithOnlyTheRecordCallbackHearsOnlyThat) {
  OVTContextManagerDelegate partial;
  std::vector<std::int64_t> statuses;
  partial.contextManagerForBeacon = [&](OVTContextManager&, const BeaconRecord& record) {
    statuses.push_back(record->status());
  };
  OVTContextManager::setDelegate(&partial);
  hear("FFE0", Reading{.emergency = 1});
  hear("FFE0", Reading{.emergency = 1});
  EXPECT_THAT(statuses, ElementsAre(1, 1));
}

// The delegate removes itself in the middle of one sighting. The emergency of the new sensor would
// come next, so a delegate looked up once and kept for the whole sighting would still be called.
TEST_F(ScannerTest, EachCallbackTestsTheDelegateAnew) {
  // A copy of the recorder's delegate, so the other callbacks go on recording and an emergency
  // that came through would show up in the events.
  OVTContextManagerDelegate leaving = recorder.delegate;
  leaving.contextManagerForBeacon = [&](OVTContextManager&, const BeaconRecord&) {
    recorder.add("forBeacon, then gone");
    OVTContextManager::setDelegate(nullptr);
  };
  OVTContextManager::setDelegate(&leaving);
  hear("FFE0", Reading{.emergency = 1});
  EXPECT_THAT(recorder.events(), ElementsAre("bytes 22", "forBeacon, then gone"));
}

}  // namespace
}  // namespace ovt
