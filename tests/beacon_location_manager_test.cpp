// SPDX-License-Identifier: Apache-2.0
#include "platform/location/beacon/beacon_location_manager.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "orvelant/platform/SimulatedCentral.h"
#include "support/ibeacon_advertisement.h"
#include "support/test_platform.h"

namespace ovt::testing {
namespace {

using detail::BeaconLocationManager;
using detail::BeaconLocationSettings;

// Drives BeaconLocationManager with simulated iBeacon advertisements, a clock moved by hand and a
// manual queue, and checks which reports reach the delegate and in what order. A step makes a
// call, injects an advertisement or moves the clock, then drains the queue and compares the
// recorder's lines. Taking the lines empties the recorder, so an expectation covers just what came
// since the last take. Tests call make before they touch manager_, except the authorization test,
// which builds its own managers.
const Uuid kUuid = *Uuid::parse("E2C56DB5-DFFB-48D2-B060-D0F5A71096E0");
const Uuid kOtherUuid = *Uuid::parse("11111111-2222-3333-4444-555555555555");

Advertisement ibeacon(const Uuid& uuid, std::uint16_t major, std::uint16_t minor, long rssi) {
  return ibeaconAdvertisement(uuid, major, minor, rssi);
}

// Writes every report down as one line: "auth 3", "started R", "failed R", "state R 1",
// "enter R", "exit R", "range R [1/2:-60 ...]" (major/minor:rssi).
class LocationRecorder final : public LocationManagerDelegate {
 public:
  // The exchange leaves an empty list behind, so a report is returned once.
  std::vector<std::string> take() { return std::exchange(events_, {}); }

  void locationManagerDidChangeAuthorizationStatus(LocationManager&, AuthorizationStatus s) override {
    // The number is the enumerator's value; AuthorizedAlways shows as "auth 3".
    events_.push_back(fmt::format("auth {}", static_cast<int>(s)));
  }
  void locationManagerDidDetermineStateForRegion(LocationManager&, RegionState state,
                                                 const std::shared_ptr<Region>& r) override {
    // In the expectations below 0 is a region not yet decided, 1 is inside and 2 is outside.
    events_.push_back(fmt::format("state {} {}", r->identifier(), static_cast<long>(state)));
  }
  void locationManagerDidStartMonitoringForRegion(LocationManager&, const std::shared_ptr<Region>& r) override {
    events_.push_back("started " + r->identifier());
  }
  // The error is not written down, so these tests check that a region failed but not why.
  void locationManagerMonitoringDidFailForRegion(LocationManager&, const std::shared_ptr<Region>& r,
                                                 const LocationError&) override {
    events_.push_back("failed " + r->identifier());
  }
  void locationManagerDidEnterRegion(LocationManager&, const std::shared_ptr<Region>& r) override {
    events_.push_back("enter " + r->identifier());
  }
  void locationManagerDidExitRegion(LocationManager&, const std::shared_ptr<Region>& r) override {
    events_.push_back("exit " + r->identifier());
  }
  void locationManagerDidRangeBeaconsInRegion(LocationManager&, const std::vector<Beacon>& beacons,
                                              const std::shared_ptr<BeaconRegion>& r) override {
    std::string line = "range " + r->identifier() + " [";
    // The first beacon follows the bracket directly and later ones get a space before them. An
    // empty list gives "range R []".
    for (const Beacon& b : beacons) line += fmt::format("{}{}/{}:{}", line.back() == '[' ? "" : " ", b.major, b.minor, b.rssi);
    events_.push_back(line + "]");
  }

 private:
  std::vector<std::string> events_;  // the manual queue runs every report on the test's thread
};

class BeaconLocationManagerTest : public ::testing::Test {
 protected:
  // Runs before any manager is made, so the test platform and its clock are in place by then.
  BeaconLocationManagerTest() { platform_.install(); }

  // Creates the manager with an exit delay of 30 seconds, the figure behind all the times in the
  // region tests.
  void make(AuthorizationStatus authorization = AuthorizationStatus::AuthorizedAlways) {
    manager_ = std::make_unique<BeaconLocationManager>(
        recorder_, bluetooth_.factory(), BeaconLocationSettings{std::chrono::seconds(30), authorization, queue_});
    // Delivers the reports of creation now; otherwise they would turn up in the test's first
    // expectation.
    run();
    recorder_.take();  // the authorization report at creation
  }
  // Runs what is due on the service's queue; the reports it made.
  std::vector<std::string> run() {
    queue_->drain();
    return recorder_.take();
  }
  std::vector<std::string> advance(double seconds) {
    // The clock moves first and the queue is drained after it, so work that becomes due by the
    // move is part of the result.
    platform_.clock->advance(seconds);
    return run();
  }
  // The advertisement is heard now; the reports it caused.
  std::vector<std::string> hear(const Advertisement& ad) {
    bluetooth_.central()->inject(ad);
    return run();
  }
  // Reduces the recorded calls to their kinds, for tests that care about the sequence of scans and
  // stops and not about their arguments.
  std::vector<CentralCall::Kind> scanCalls() {
    std::vector<CentralCall::Kind> kinds;
    for (const CentralCall& c : bluetooth_.central()->calls()) kinds.push_back(c.kind);
    return kinds;
  }

  TestPlatform platform_;
  SimulatedBluetooth bluetooth_;
  std::shared_ptr<DispatchQueue> queue_ = DispatchQueue::createManual("location");
  LocationRecorder recorder_;
  // Declared after the recorder, queue and simulated Bluetooth it is built with. Members are
  // destroyed in reverse order, so the manager goes first.
  std::unique_ptr<BeaconLocationManager> manager_;
  // Matches major 1 with any minor.
  std::shared_ptr<BeaconRegion> region_ = std::make_shared<BeaconRegion>(kUuid, 1, "R");
};

using Events = std::vector<std::string>;
using Kind = CentralCall::Kind;

TEST_F(BeaconLocationManagerTest, AuthorizationComesFromTheSettingAndARequestGrantsOnlyAnOpenQuestion) {
  struct Case {
    AuthorizationStatus setting;
    Events afterRequest;
    AuthorizationStatus finalStatus;
  } cases[] = {
      {AuthorizationStatus::NotDetermined, {"auth 3"}, AuthorizationStatus::AuthorizedAlways},
      {AuthorizationStatus::Denied, {}, AuthorizationStatus::Denied},
      {AuthorizationStatus::AuthorizedWhenInUse, {}, AuthorizationStatus::AuthorizedWhenInUse},
  };
  for (const Case& c : cases) {
    LocationRecorder recorder;
    BeaconLocationManager manager(recorder, bluetooth_.factory(), {std::chrono::seconds(30), c.setting, queue_});
    queue_->drain();
    // Creation itself reports the setting. Taking that line here leaves only the effect of the
    // request for the next check.
    EXPECT_EQ(recorder.take(), Events{fmt::format("auth {}", static_cast<int>(c.setting))});
    manager.requestAlwaysAuthorization();
    queue_->drain();
    // When the setting is already an answer, the request must stay silent as well as leave the
    // status alone.
    EXPECT_EQ(recorder.take(), c.afterRequest);
    EXPECT_EQ(manager.authorizationStatus(), c.finalStatus);
  }
}

TEST_F(BeaconLocationManagerTest, MonitoringIsConfirmedScansAndReplacesByIdentifier) {
  make();
  EXPECT_TRUE(scanCalls().empty()) << "nothing to listen for yet";
  auto other = std::make_shared<BeaconRegion>(kOtherUuid, "S");
  manager_->startMonitoringForRegion(region_);
  manager_->startMonitoringForRegion(other);
  EXPECT_EQ(run(), (Events{"started R", "started S"}));
  // Two regions share one scan; the second start must not add another.
  ASSERT_EQ(scanCalls(), std::vector{Kind::Scan});
  EXPECT_FALSE(bluetooth_.central()->calls()[0].services) << "iBeacons advertise no service UUID";
  // Repeats of the same beacon have to come through: they push the exit back and renew the ranged
  // RSSI.
  EXPECT_TRUE(bluetooth_.central()->calls()[0].allowDuplicates);

  auto replacement = std::make_shared<BeaconRegion>(kUuid, 2, "R");
  manager_->startMonitoringForRegion(replacement);
  // The replacement takes the place of the old R, so the order stays R, S and the count stays two.
  EXPECT_EQ(manager_->monitoredRegions(), (std::vector<std::shared_ptr<Region>>{replacement, other}));

  // A region that is not a beacon region is reported as failed and does not join the monitored
  // list.
  manager_->startMonitoringForRegion(std::make_shared<Region>("plain"));
  EXPECT_EQ(run(), (Events{"started R", "failed plain"}));
  EXPECT_EQ(manager_->monitoredRegions().size(), 2u);
}

// Timeline in seconds: the beacon is heard at 10 and again at 39, which moves the exit from 40 to
// 69. At 68.5 the region is still inside, and at 69.5 it has been left.
TEST_F(BeaconLocationManagerTest, RegionIsInsideWhileHeardWithinTheExitDelay) {
  make();
  manager_->startMonitoringForRegion(region_);
  manager_->requestStateForRegion(region_);
  // Nothing has been heard and the delay is not over, so the state is undecided, not outside.
  EXPECT_EQ(run(), (Events{"started R", "state R 0"}));

  EXPECT_EQ(hear(ibeacon(kUuid, 2, 7, -60)), Events{}) << "another major: not this region's";
  EXPECT_EQ(hear(ibeacon(kOtherUuid, 1, 7, -60)), Events{});
  EXPECT_EQ(advance(10), Events{});
  EXPECT_EQ(hear(ibeacon(kUuid, 1, 7, -60)), (Events{"state R 1", "enter R"}));
  EXPECT_EQ(advance(29), Events{});
  EXPECT_EQ(hear(ibeacon(kUuid, 1, 8, -61)), Events{}) << "any beacon of the region pushes the exit back";
  EXPECT_EQ(advance(29.5), Events{});
  manager_->requestStateForRegion(region_);
  EXPECT_EQ(run(), (Events{"state R 1"}));
  EXPECT_EQ(advance(1), (Events{"state R 2", "exit R"}));
  EXPECT_EQ(advance(60), Events{}) << "one report per change";
  EXPECT_EQ(hear(ibeacon(kUuid, 1, 7, -60)), (Events{"state R 1", "enter R"}));
}

// The flags silence the enter and exit reports only; the state reports come in all four cases. A
// region that is not heard is decided as outside once the delay has passed.
TEST_F(BeaconLocationManagerTest, FirstDecisionAndTheNotifyFlags) {
  struct Case {
    bool onEntry;
    bool onExit;
    bool heard;  // a beacon before the delay is over
    Events reports;
  } cases[] = {
      {true, true, false, {"state R 2"}},  // never inside: no exit report
      {true, true, true, {"state R 1", "enter R", "state R 2", "exit R"}},
      {false, true, true, {"state R 1", "state R 2", "exit R"}},
      {true, false, true, {"state R 1", "enter R", "state R 2"}},
  };
  make();
  for (const Case& c : cases) {
    // A new region without a major for each case, so the flags of the previous one do not carry
    // over.
    auto region = std::make_shared<BeaconRegion>(kUuid, "R");
    region->setNotifyOnEntry(c.onEntry);
    region->setNotifyOnExit(c.onExit);
    manager_->startMonitoringForRegion(region);
    EXPECT_EQ(run(), Events{"started R"});
    Events reports = c.heard ? hear(ibeacon(kUuid, 1, 1, -50)) : Events{};
    // Exactly the delay is enough: a beacon heard at 0 is gone at 30, not just after it.
    for (const std::string& e : advance(30)) reports.push_back(e);
    EXPECT_EQ(reports, c.reports);
    // Ends this case so that the next start of R begins undecided again.
    manager_->stopMonitoringForRegion(region);
  }
}

// One advertisement can count for several regions: 2/5 appears under R, which asks for the UUID
// alone, and under M, which asks for major 2.
TEST_F(BeaconLocationManagerTest, RangingReportsEachSecondTheBeaconsHeardSinceTheLastReport) {
  make();
  auto byUuid = std::make_shared<BeaconRegion>(kUuid, "R");
  auto byMajor = std::make_shared<BeaconRegion>(kUuid, 2, "M");
  manager_->startRangingBeaconsInRegion(byUuid);
  manager_->startRangingBeaconsInRegion(byMajor);
  run();
  hear(ibeacon(kUuid, 1, 1, -60));
  hear(ibeacon(kUuid, 2, 5, -70));
  hear(ibeacon(kOtherUuid, 2, 5, -40));
  hear(ibeacon(kUuid, 1, 1, -65));  // the same beacon again: its latest RSSI counts
  EXPECT_EQ(advance(1), (Events{"range R [1/1:-65 2/5:-70]", "range M [2/5:-70]"}));
  // An empty report still goes out, which is how a delegate learns that the beacons are gone.
  EXPECT_EQ(advance(1), (Events{"range R []", "range M []"})) << "nothing heard in the last second";

  manager_->startRangingBeaconsInRegion(std::make_shared<BeaconRegion>(kUuid, 1, "M"));  // replaces M
  hear(ibeacon(kUuid, 1, 1, -61));
  // M keeps its place after R but now matches major 1.
  EXPECT_EQ(advance(1), (Events{"range R [1/1:-61]", "range M [1/1:-61]"}));
}

TEST_F(BeaconLocationManagerTest, StoppingEndsEveryReportAndTheScan) {
  make();
  manager_->startMonitoringForRegion(region_);
  manager_->startRangingBeaconsInRegion(std::make_shared<BeaconRegion>(kUuid, "R"));
  run();
  EXPECT_EQ(hear(ibeacon(kUuid, 1, 1, -60)), (Events{"state R 1", "enter R"}));

  manager_->requestStateForRegion(region_);  // still unanswered when monitoring stops
  // Ranging must be stopped first, because this loop reads the monitored list that the next one
  // empties. The ranged region is another object than region_ but has the same identifier, and
  // that must be enough to stop it.
  for (const auto& region : manager_->monitoredRegions()) manager_->stopRangingBeaconsInRegion(region);
  for (const auto& region : manager_->monitoredRegions()) manager_->stopMonitoringForRegion(region);
  // The pending state request gets no answer once its region is gone.
  EXPECT_EQ(run(), Events{});
  EXPECT_EQ(advance(60), Events{});
  EXPECT_TRUE(manager_->monitoredRegions().empty());
  // Exactly one stop, after both monitoring and ranging have ended.
  EXPECT_EQ(scanCalls(), (std::vector{Kind::Scan, Kind::StopScan}));
  // A timer left over here would be an exit delay or ranging interval that outlived its region.
  EXPECT_EQ(platform_.clock->pendingTimers(), 0u);
}

TEST_F(BeaconLocationManagerTest, ServicesAreEnabledWhilePoweredOnAndTheScanComesBackWithPower) {
  make();
  manager_->startMonitoringForRegion(region_);
  run();
  EXPECT_TRUE(manager_->locationServicesEnabled());
  bluetooth_.central()->setState(CentralState::PoweredOff);
  run();
  EXPECT_FALSE(manager_->locationServicesEnabled());
  bluetooth_.central()->setState(CentralState::PoweredOn);
  run();
  EXPECT_TRUE(manager_->locationServicesEnabled());
  // Power coming back starts a second scan without a new call from the test, and losing power
  // records no StopScan.
  EXPECT_EQ(scanCalls(), (std::vector{Kind::Scan, Kind::Scan}));
  EXPECT_EQ(hear(ibeacon(kUuid, 1, 1, -60)), (Events{"state R 1", "enter R"}));
}

}  // namespace
}  // namespace ovt::testing
