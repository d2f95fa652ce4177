// SPDX-License-Identifier: Apache-2.0
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <thread>

#include "orvelant/OVTContextManager.h"
#include "orvelant/OVTUserDataModel.h"
#include "support/engine_fixture.h"

namespace ovt {
namespace {

using ::testing::ElementsAre;
using testing::EngineTest;

constexpr char kExitTimeError[] = "error - responseTimeInterval 는 0보다 커야 합니다.";

// Asks the platform on each call instead of keeping the store, so it follows the platform
// currently installed.
UserDefaults& defaults() { return *Platform::current().userDefaults; }

// What the file on disk holds, read by a store of its own.
std::optional<UserDefaults::Value> persisted(const std::string& key) {
  // A second store opened on the same file sees only what was written out. A value that merely
  // sits in the first store's memory would come back missing or old.
  return UserDefaults::open(defaults().file())->objectForKey(key);
}

class ContextManagerTest : public EngineTest {};

TEST_F(ContextManagerTest, FirstClassLevelOperationCreatesTheEngineStoppedAndEmpty) {
  // Nothing has used the library yet, so no central exists; the setter on the next line is what
  // creates the engine.
  EXPECT_EQ(bluetooth.central(), nullptr);
  OVTContextManager::setBeaconType(1);
  auto manager = OVTContextManager::shareInstance();
  // Still one central after both the setter and shareInstance, so the second call found the
  // existing engine.
  EXPECT_EQ(bluetooth.centrals().size(), 1u);
  EXPECT_EQ(locationServices.managers().size(), 1u);
  EXPECT_FALSE(manager->isStart());
  EXPECT_TRUE(manager->rangeBeaconSensors().empty());
  EXPECT_EQ(manager->beaconType(), 1u);
  EXPECT_EQ(manager->beaconGroupType(), 0);
  EXPECT_EQ(manager->beaconMajor(), 0);
  EXPECT_EQ(manager->beaconMinor(), 0);
  EXPECT_EQ(manager->beaconUUID(), std::nullopt);
  EXPECT_EQ(manager->delegate(), nullptr);
  EXPECT_TRUE(central().calls().empty()) << "construction starts nothing";
  EXPECT_TRUE(location().calls().empty());
}

// One stored value and the exit time it must lead to; no value means that the key is left unset.
// GoogleTest finds the friend function and prints the case by its name.
struct StoredExitTime {
  const char* name;
  std::optional<double> stored;
  double expected;
  friend void PrintTo(const StoredExitTime& c, std::ostream* out) { *out << c.name; }
};

class ExitTimeAtConstructionTest : public EngineTest, public ::testing::WithParamInterface<StoredExitTime> {};

TEST_P(ExitTimeAtConstructionTest, ComesFromTheUserDefaultsWithFiveForNothingOrZero) {
  // Must come before the getter below, which creates the engine; the stored value is picked up at
  // construction.
  if (GetParam().stored) defaults().setDouble(kBeaconExitTime, *GetParam().stored);
  EXPECT_EQ(OVTContextManager::getBeaconExitTime(), GetParam().expected);
  // The value in force is written back as well, so the default of 5 ends up on disk even when
  // nothing was stored.
  EXPECT_EQ(persisted(kBeaconExitTime), UserDefaults::Value(GetParam().expected));
}

// Only an absent value and zero give way to 5. A stored -3 is kept, although the checked setter
// would refuse it.
INSTANTIATE_TEST_SUITE_P(Stored, ExitTimeAtConstructionTest,
                         ::testing::Values(StoredExitTime{"Nothing", std::nullopt, 5.0},
                                           StoredExitTime{"TwelveAndAHalf", 12.5, 12.5},
                                           StoredExitTime{"Zero", 0.0, 5.0},
                                           StoredExitTime{"MinusThreeFromAnEarlierProcess", -3.0, -3.0}),
                         [](const auto& info) { return std::string(info.param.name); });

class RefusedExitTimeTest : public EngineTest, public ::testing::WithParamInterface<double> {};

// Tries the refused value twice: first with no engine, then after the getter has created one. The
// exit time is 5 after both.
TEST_P(RefusedExitTimeTest, IsLoggedAndChangesNothingNotEvenCreatingTheEngine) {
  OVTContextManager::setBeaconExitTime(GetParam());
  EXPECT_EQ(env.log->count(kExitTimeError), 1u);
  EXPECT_EQ(bluetooth.central(), nullptr) << "refused before the shared instance is made";
  EXPECT_EQ(OVTContextManager::getBeaconExitTime(), 5.0);
  OVTContextManager::setBeaconExitTime(GetParam());
  EXPECT_EQ(OVTContextManager::getBeaconExitTime(), 5.0);
  EXPECT_EQ(persisted(kBeaconExitTime), UserDefaults::Value(5.0));
}

// NaN is neither greater than 0 nor less than or equal to it, so the check has to ask for "greater
// than 0"; a test for "0 or less" would let it through.
INSTANTIATE_TEST_SUITE_P(NotGreaterThanZero, RefusedExitTimeTest,
                         ::testing::Values(0.0, -3.0, std::numeric_limits<double>::quiet_NaN()));

TEST_F(ContextManagerTest, PlatformInstalledAfterTheEngineTookItsComponentsIsRefusedWithALogLine) {
  engine();
  // Drops whatever was logged while the engine was created, so that the exact match below sees
  // just the line from install.
  env.log->clear();
  Platform late;
  late.clock = std::make_shared<ManualClock>();
  late.log = std::make_shared<CapturingLogSink>();
  Platform::install(late);
  EXPECT_THAT(logLines(), ElementsAre("Platform::install ignored: the library has taken its components already; "
                                      "install before its first use"));
  // Compares pointers, not contents: the platform must still hold the very same clock object.
  EXPECT_EQ(Platform::current().clock, env.clock) << "the engine's clock stays the platform's";
  EXPECT_EQ(Platform::current().log, env.log);
}

TEST_F(ContextManagerTest, AcceptedExitTimeIsSetAndWrittenToDiskAndARepeatStoresNothing) {
  OVTContextManager::setBeaconExitTime(7);
  EXPECT_EQ(OVTContextManager::getBeaconExitTime(), 7.0);
  EXPECT_EQ(persisted(kBeaconExitTime), UserDefaults::Value(7.0));
  // A second 7 is no change: the store is not written, as a value put behind its back shows.
  defaults().setDouble(kBeaconExitTime, 99);
  OVTContextManager::setBeaconExitTime(7);
  // Had the second call written to the store, this would be 7 again. The setter compares with the
  // value the engine holds, not with the stored one.
  EXPECT_EQ(defaults().doubleForKey(kBeaconExitTime), 99.0);
  EXPECT_FALSE(env.log->contains(kExitTimeError));
}

// This setter skips the range check but still saves, which is how a negative value can be waiting
// in the store for a later process.
TEST_F(ContextManagerTest, UncheckedInstanceSetterTakesNegativeValues) {
  engine().setBeaconExitTimeUnchecked(-3);
  EXPECT_EQ(OVTContextManager::getBeaconExitTime(), -3.0);
  EXPECT_EQ(persisted(kBeaconExitTime), UserDefaults::Value(-3.0));
  EXPECT_FALSE(env.log->contains(kExitTimeError));
}

// What the key holds before the engine exists and after; no value before means that the key is
// absent.
struct SafetySeed {
  const char* name;
  std::optional<UserDefaults::Value> before;
  UserDefaults::Value after;
  friend void PrintTo(const SafetySeed& c, std::ostream* out) { *out << c.name; }
};

class SafetyRegionSeedTest : public EngineTest, public ::testing::WithParamInterface<SafetySeed> {};

TEST_P(SafetyRegionSeedTest, IsTwoWhenAbsentAndOtherwiseLeftAlone) {
  // Stored before engine() is called, since the seeding takes place when the engine is created.
  if (GetParam().before) defaults().setObject(SAFETY_REGION_IDENTIFIER, *GetParam().before);
  engine();
  EXPECT_EQ(defaults().objectForKey(SAFETY_REGION_IDENTIFIER), GetParam().after);
  EXPECT_EQ(persisted(SAFETY_REGION_IDENTIFIER), GetParam().after);
}

// Being present is what counts, not the value or its type: even a text under the key is left as it
// is.
INSTANTIATE_TEST_SUITE_P(
    Before, SafetyRegionSeedTest,
    ::testing::Values(SafetySeed{"Absent", std::nullopt, UserDefaults::Value(std::int64_t{2})},
                      SafetySeed{"One", UserDefaults::Value(std::int64_t{1}), UserDefaults::Value(std::int64_t{1})},
                      SafetySeed{"Text", UserDefaults::Value(std::string("x")), UserDefaults::Value(std::string("x"))}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ContextManagerTest, ProximityUuidFamilyReplacesAllThreeValues) {
  struct Case {
    std::function<std::shared_ptr<OVTContextManager>()> call;
    std::optional<std::string> uuid;
    std::int64_t major;
    std::int64_t minor;
  };
  const std::string uuid = "E2C56DB5-DFFB-48D2-B060-D0F5A71096E0";
  // The calls are wrapped in functions so that each runs just before its own checks; made at once,
  // the last would overwrite the others. An omitted number becomes 0 and does not keep the 9 of
  // the call before, and an empty UUID stays distinct from none.
  const std::vector<Case> cases = {
      {[&] { return OVTContextManager::ovtWithProximityUUID(uuid, 7, 9); }, uuid, 7, 9},
      {[&] { return OVTContextManager::ovtWithProximityUUID("abc", 7); }, "abc", 7, 0},
      {[&] { return OVTContextManager::ovtWithProximityUUID(std::string()); }, "", 0, 0},
      {[&] { return OVTContextManager::ovtWithProximityUUID(std::nullopt, 65535, 65535); }, std::nullopt, 65535, 65535},
  };
  for (const auto& c : cases) {
    auto manager = c.call();
    EXPECT_EQ(manager, OVTContextManager::shareInstance());
    EXPECT_EQ(manager->beaconUUID(), c.uuid);
    EXPECT_EQ(manager->beaconMajor(), c.major);
    EXPECT_EQ(manager->beaconMinor(), c.minor);
  }
  EXPECT_TRUE(location().calls().empty()) << "nothing is started";
}

// The order of first use decides the identity: when the context manager is made first, the data
// manager hands out the same object.
TEST_F(ContextManagerTest, ContextManagerFirstIsTheSharedDataManagerToo) {
  auto manager = OVTContextManager::shareInstance();
  EXPECT_EQ(std::static_pointer_cast<OVTDataManager>(manager), OVTDataManager::shareInstance());
  OVTContextManager::setBeaconTagWithData(OVTDataManager::Bytes{1, 2}, "k");
  std::optional<OVTDataManager::Bytes> read;
  // The callback gets a pointer, null when there is no data, and copies the bytes out. The result
  // is compared right after the call, so the callback must have run by then.
  OVTDataManager::getBeaconTag("k", [&](const OVTDataManager::Bytes* data) {
    if (data) read = *data;
  });
  EXPECT_EQ(read, (OVTDataManager::Bytes{1, 2}));
}

TEST_F(ContextManagerTest, DataManagerFirstLeavesTheContextManagerAnObjectOfItsOwnOverTheSameStore) {
  auto data = OVTDataManager::shareInstance();
  auto manager = OVTContextManager::shareInstance();
  // The cast brings both to the base type, so the comparison is between the addresses of two data
  // managers.
  EXPECT_NE(std::static_pointer_cast<OVTDataManager>(manager), data);
  EXPECT_EQ(manager, OVTContextManager::shareInstance());
  // Written through one object and read through the other, which works only if both use the same
  // store.
  OVTDataManager::setBeaconTagWithData(OVTDataManager::Bytes{3}, "k");
  std::optional<OVTDataManager::Bytes> read;
  OVTContextManager::getBeaconTag("k", [&](const OVTDataManager::Bytes* bytes) {
    if (bytes) read = *bytes;
  });
  EXPECT_EQ(read, (OVTDataManager::Bytes{3}));
}

TEST_F(ContextManagerTest, SharedInstanceIsMadeOnceWhenTwoThreadsAskAtOnce) {
  std::shared_ptr<OVTContextManager> first;
  std::thread other([&] { first = OVTContextManager::shareInstance(); });
  auto second = OVTContextManager::shareInstance();
  // The thread writes its result into a local variable, so it must be joined before that variable
  // is read.
  other.join();
  EXPECT_EQ(first, second);
  // Equal pointers alone would not reveal a second engine built and thrown away; the number of
  // centrals made does.
  EXPECT_EQ(bluetooth.centrals().size(), 1u);
  EXPECT_EQ(locationServices.managers().size(), 1u);
}

}  // namespace
}  // namespace ovt
