// SPDX-License-Identifier: Apache-2.0
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <mutex>

#include "orvelant/platform/DispatchQueue.h"
#include "orvelant/platform/SimulatedLocationManager.h"
#include "support/engine_fixture.h"
#include "support/test_platform.h"

namespace ovt {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Beacons and beacon regions in these tests share this uuid, so matching turns on the major
// number.
const Uuid kUuid = *Uuid::parse("E2C56DB5-DFFB-48D2-B060-D0F5A71096E0");

// Writes down every report as one line, and whether all came on the service's queue.
class Listener final : public LocationManagerDelegate {
 public:
  void locationManagerDidChangeAuthorizationStatus(LocationManager&, AuthorizationStatus status) override {
    add("authorization " + std::to_string(static_cast<int>(status)));
  }
  void locationManagerDidDetermineStateForRegion(LocationManager&, RegionState state,
                                                 const std::shared_ptr<Region>& region) override {
    add("state " + region->identifier() + " " + std::to_string(static_cast<long>(state)));
  }
  void locationManagerDidStartMonitoringForRegion(LocationManager&, const std::shared_ptr<Region>& region) override {
    add("started " + region->identifier());
  }
  void locationManagerMonitoringDidFailForRegion(LocationManager&, const std::shared_ptr<Region>& region,
                                                 const LocationError& error) override {
    add("failed " + region->identifier() + " " + error.description);
  }
  void locationManagerDidFailWithError(LocationManager&, const LocationError& error) override {
    add("error " + error.description);
  }
  void locationManagerDidEnterRegion(LocationManager&, const std::shared_ptr<Region>& region) override {
    add("enter " + region->identifier());
  }
  void locationManagerDidExitRegion(LocationManager&, const std::shared_ptr<Region>& region) override {
    add("exit " + region->identifier());
  }
  void locationManagerDidRangeBeaconsInRegion(LocationManager&, const std::vector<Beacon>& beacons,
                                              const std::shared_ptr<BeaconRegion>& region) override {
    // Lists the major numbers in the order given. A report without beacons ends at the colon,
    // which keeps it apart from no report.
    std::string line = "ranged " + region->identifier() + ":";
    for (const auto& beacon : beacons) line += " " + std::to_string(beacon.major);
    add(line);
  }

  // Empties the list as it returns it, so a check sees the reports since the one before and not
  // the whole history.
  std::vector<std::string> take() {
    std::lock_guard lock(mutex_);
    return std::exchange(heard_, {});
  }
  // Set once the manager exists, because the manager makes the queue. While it is null a report
  // counts as off the queue.
  const DispatchQueue* queue = nullptr;
  bool allOnQueue() const {
    std::lock_guard lock(mutex_);
    return allOnQueue_;
  }

 private:
  void add(std::string line) {
    std::lock_guard lock(mutex_);
    allOnQueue_ = allOnQueue_ && queue && queue->isCurrent();
    heard_.push_back(std::move(line));
  }
  mutable std::mutex mutex_;
  std::vector<std::string> heard_;
  bool allOnQueue_ = true;
};

class SimulatedLocationManagerTest : public ::testing::Test {
 protected:
  // The platform is installed before the manager is made, and the listener learns the queue last.
  // No call that causes a report is made before that.
  explicit SimulatedLocationManagerTest(SimulatedLocationManager::Settings settings = {}) {
    env.install();
    manager = std::make_unique<SimulatedLocationManager>(listener, settings);
    listener.queue = manager->queue().get();
  }

  // Waits for the queue to empty, then takes the lines. An empty result therefore means that
  // nothing was reported, not that nothing has arrived yet.
  std::vector<std::string> heard() {
    EXPECT_TRUE(manager->waitUntilIdle());
    return listener.take();
  }

  // Makes a new object at each call. Where a test stops or replaces a region with a fresh one, it
  // is the identifier that must match, not the pointer.
  std::shared_ptr<BeaconRegion> region(const char* identifier, std::optional<std::uint16_t> major = std::nullopt) {
    return major ? std::make_shared<BeaconRegion>(kUuid, *major, identifier)
                 : std::make_shared<BeaconRegion>(kUuid, identifier);
  }

  testing::TestPlatform env;
  Listener listener;
  // Declared last and so destroyed first, while the listener it reports to and the platform still
  // exist.
  std::unique_ptr<SimulatedLocationManager> manager;
};

// What the status was, what the user will answer, and what must follow. An answer of nullopt is a
// user who leaves the question open.
struct PermissionCase {
  const char* name;
  AuthorizationStatus status;
  std::optional<AuthorizationStatus> answer;
  std::vector<std::string> heard;
  AuthorizationStatus after;
  friend void PrintTo(const PermissionCase& c, std::ostream* out) { *out << c.name; }
};

// Builds its own manager in the test body, since the status and the answer have to be in the
// settings before the manager is made.
class PermissionTest : public ::testing::TestWithParam<PermissionCase> {};

TEST_P(PermissionTest, RequestIsAnsweredOnlyWhileUndecided) {
  testing::TestPlatform env;
  env.install();
  Listener listener;
  SimulatedLocationManager::Settings settings;
  settings.authorizationStatus = GetParam().status;
  settings.permissionAnswer = GetParam().answer;
  SimulatedLocationManager manager(listener, settings);
  manager.requestAlwaysAuthorization();
  // Recorded as a call but reported to nobody, so the expected lines come from the permission
  // request alone.
  manager.startMonitoringSignificantLocationChanges();
  ASSERT_TRUE(manager.waitUntilIdle());
  EXPECT_EQ(listener.take(), GetParam().heard);
  EXPECT_EQ(manager.authorizationStatus(), GetParam().after);
  // Both calls are recorded in order, whatever the status was and whether or not the request had
  // an effect.
  ASSERT_EQ(manager.calls().size(), 2u);
  EXPECT_EQ(manager.calls()[0].name, "requestAlwaysAuthorization");
  EXPECT_EQ(manager.calls()[1].name, "startMonitoringSignificantLocationChanges");
}

// The denied case has a granting answer ready, which shows that it is not used once the user has
// decided. The report carries the new status as a number, 3 for AuthorizedAlways.
INSTANTIATE_TEST_SUITE_P(
    Status, PermissionTest,
    ::testing::Values(PermissionCase{"UndecidedGranted", AuthorizationStatus::NotDetermined,
                                     AuthorizationStatus::AuthorizedAlways, {"authorization 3"},
                                     AuthorizationStatus::AuthorizedAlways},
                      PermissionCase{"UndecidedNeverAnswered", AuthorizationStatus::NotDetermined, std::nullopt, {},
                                     AuthorizationStatus::NotDetermined},
                      PermissionCase{"AlreadyDenied", AuthorizationStatus::Denied, AuthorizationStatus::AuthorizedAlways,
                                     {}, AuthorizationStatus::Denied}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(SimulatedLocationManagerTest, UserChangingThePermissionIsReportedOnTheServicesQueue) {
  manager->setAuthorizationStatus(AuthorizationStatus::Denied);
  // The status changes at once, before the report has had to run.
  EXPECT_EQ(manager->authorizationStatus(), AuthorizationStatus::Denied);
  EXPECT_THAT(heard(), ElementsAre("authorization 2"));
  EXPECT_TRUE(listener.allOnQueue());
}

TEST_F(SimulatedLocationManagerTest, MonitoringRegistersAtOnceReplacesByIdentifierAndCanBeMadeToFail) {
  manager->startMonitoringForRegion(region("A"));
  // Same identifier with a major number added, so this is another region taking the place of the
  // first.
  auto replacement = region("A", 7);
  manager->startMonitoringForRegion(replacement);
  manager->startMonitoringForRegion(std::make_shared<Region>("B"));
  // Checked without waiting for the queue: the registration is done when the call returns, and the
  // start reports follow later. The replacement holds the first place in the list.
  ASSERT_EQ(manager->monitoredRegions().size(), 2u);
  EXPECT_EQ(manager->monitoredRegions()[0], replacement);
  manager->setMonitoringFailure(LocationError{5, "no"});
  manager->startMonitoringForRegion(region("C"));
  // A region whose monitoring fails is not registered, so the count stays at two and the failure
  // is its sole trace.
  EXPECT_EQ(manager->monitoredRegions().size(), 2u);
  EXPECT_THAT(heard(), ElementsAre("started A", "started A", "started B", "failed C no"));
  // The region passed in has no major, unlike the registered one. The identifier A is enough to
  // remove it.
  manager->stopMonitoringForRegion(region("A"));
  EXPECT_EQ(manager->monitoredRegions().size(), 1u);
}

TEST_F(SimulatedLocationManagerTest, StateRequestsAreAnsweredFromTheBeaconsInRangeOrTheScript) {
  // Beacon regions are answered from this list: major 7 matches SameMajor and not OtherMajor. A
  // plain region has nothing to compare with beacons and takes its state from the script.
  manager->setBeaconsInRange({Beacon{kUuid, 7, 1, -50}});
  manager->setRegionState("Plain", RegionState::Inside);
  manager->requestStateForRegion(region("SameMajor", 7));
  manager->requestStateForRegion(region("OtherMajor", 8));
  manager->requestStateForRegion(std::make_shared<Region>("Plain"));
  manager->requestStateForRegion(std::make_shared<Region>("Unscripted"));
  // 1 is inside, 2 is outside and 0 is unknown. The region the script says nothing about is
  // unknown, not outside.
  EXPECT_THAT(heard(), ElementsAre("state SameMajor 1", "state OtherMajor 2", "state Plain 1", "state Unscripted 0"));
}

TEST_F(SimulatedLocationManagerTest, BeaconsComingAndGoingChangeMonitoredRegionStatesWithEntryAndExit) {
  auto quiet = region("Quiet");
  // Suppresses the entry report alone. Quiet still gets its state changes and, further down, its
  // exit.
  quiet->setNotifyOnEntry(false);
  manager->startMonitoringForRegion(region("Loud"));
  manager->startMonitoringForRegion(quiet);
  EXPECT_THAT(heard(), ElementsAre("started Loud", "started Quiet"));
  manager->setBeaconsInRange({Beacon{kUuid, 1, 1, -50}});
  EXPECT_THAT(heard(), ElementsAre("state Loud 1", "enter Loud", "state Quiet 1"));
  // Another beacon takes the place of the first, but the regions name no major and match it too. A
  // change of beacons without a change of state reports nothing.
  manager->setBeaconsInRange({Beacon{kUuid, 2, 1, -50}});
  EXPECT_THAT(heard(), IsEmpty()) << "still inside";
  manager->setBeaconsInRange({});
  EXPECT_THAT(heard(), ElementsAre("state Loud 2", "exit Loud", "state Quiet 2", "exit Quiet"));
}

TEST_F(SimulatedLocationManagerTest, RangingReportsGoToEveryRangedRegionWithItsBeaconsUntilStopped) {
  manager->setBeaconsInRange({Beacon{kUuid, 1, 1, -50}, Beacon{kUuid, 2, 1, -60}});
  // No region is ranged yet, so this delivers nothing, and the list below starts with All.
  manager->deliverRangingReports();
  manager->startRangingBeaconsInRegion(region("All"));
  manager->startRangingBeaconsInRegion(region("Two", 2));
  manager->startRangingBeaconsInRegion(region("Three", 3));
  manager->deliverRangingReports();
  // Three matches no beacon and is still reported, with an empty list. All gets both beacons, Two
  // just its own.
  EXPECT_THAT(heard(), ElementsAre("ranged All: 1 2", "ranged Two: 2", "ranged Three:"));
  manager->stopRangingBeaconsInRegion(region("All"));
  manager->stopRangingBeaconsInRegion(region("Three"));
  manager->deliverRangingReports();
  EXPECT_THAT(heard(), ElementsAre("ranged Two: 2"));
  EXPECT_EQ(manager->rangedRegions().size(), 1u);
}

TEST_F(SimulatedLocationManagerTest, RangingIntervalReportsOnThePlatformClock) {
  manager->startRangingBeaconsInRegion(region("All"));
  manager->setRangingInterval(1);
  // Half an interval brings no report. The next step takes the clock to 3.0, past 1, 2 and 3,
  // which makes three reports from a single advance.
  env.clock->advance(0.5);
  EXPECT_THAT(heard(), IsEmpty());
  env.clock->advance(2.5);
  EXPECT_THAT(heard(), ElementsAre("ranged All:", "ranged All:", "ranged All:"));
  // Zero turns the timed reports off although the region is still ranged.
  manager->setRangingInterval(0);
  env.clock->advance(5);
  EXPECT_THAT(heard(), IsEmpty());
}

TEST_F(SimulatedLocationManagerTest, NoReportOfAnyKindForARegionAfterItsMonitoringOrRangingStopped) {
  manager->setBeaconsInRange({Beacon{kUuid, 1, 1, -50}});
  manager->startRangingBeaconsInRegion(region("Kept"));
  // Starting to range reports nothing by itself. Taking the lines here also leaves the queue empty
  // before it is held.
  EXPECT_THAT(heard(), IsEmpty());
  {
    // The block ends the hold: the gate must be gone before heard() waits for the queue to empty.
    testing::QueueGate held(*manager->queue());  // every report below waits on the queue
    for (const char* name : {"Stopped", "Kept"}) {
      manager->startMonitoringForRegion(region(name));
      // Asked while the beacon is in range. The answer is fixed now and not when the queue gets to
      // it, so Kept is told 1 although the beacon has gone by then.
      manager->requestStateForRegion(region(name));
      manager->reportState(region(name), RegionState::Outside);
    }
    manager->startRangingBeaconsInRegion(region("Stopped"));
    // The Outside reported by the script did not change the state the manager keeps, so the beacon
    // leaving still counts as a change and gives Kept a second state 2 and an exit.
    manager->setBeaconsInRange({});  // Stopped and Kept go outside: states and exits
    manager->deliverRangingReports();
    // The reports for Stopped are already waiting when it is stopped. They have to be dropped at
    // their turn, since a check made when they were queued would let them through.
    manager->stopRangingBeaconsInRegion(region("Stopped"));
    manager->stopMonitoringForRegion(region("Stopped"));
  }
  EXPECT_THAT(heard(), ElementsAre("started Kept", "state Kept 1", "state Kept 2", "state Kept 2", "exit Kept",
                                   "ranged Kept:"));
}

TEST_F(SimulatedLocationManagerTest, ReportsInjectedByTheScriptAndDetach) {
  // The script can report a state for a region that was not registered for monitoring.
  manager->reportState(std::make_shared<Region>("X"), RegionState::Outside);
  manager->reportFailure(LocationError{1, "denied"});
  EXPECT_THAT(heard(), ElementsAre("state X 2", "error denied"));
  // After the detach the same failure that was reported above reaches the listener no more.
  manager->detach();
  manager->reportFailure(LocationError{1, "denied"});
  EXPECT_THAT(heard(), IsEmpty());
}

}  // namespace
}  // namespace ovt
