// SPDX-License-Identifier: Apache-2.0
#include "orvelant/platform/UserDefaults.h"

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <limits>
#include <thread>

#include "support/store_test_support.h"

namespace ovt {
namespace {

using testing::fileBytes;

// Each test works in its own temporary directory with a capturing log, so the exact list of files
// and the exact number of log lines can be checked. The platform is installed in the constructor,
// before a test opens any defaults.
class UserDefaultsTest : public ::testing::Test {
 protected:
  UserDefaultsTest() { platform.install(); }
  std::filesystem::path file() const { return platform.documents.path() / "UserDefaults.json"; }
  std::vector<std::filesystem::path> directory() const {
    std::vector<std::filesystem::path> names;
    for (const auto& entry : std::filesystem::directory_iterator(platform.documents.path())) {
      names.push_back(entry.path().filename());
    }
    // Directory iteration has no fixed order, so the names are sorted before they are compared
    // with a literal list.
    std::sort(names.begin(), names.end());
    return names;
  }

  testing::TestPlatform platform;
};

TEST_F(UserDefaultsTest, ValuesOfEveryKindSurviveAReopenAfterSynchronize) {
  auto defaults = UserDefaults::open(file());
  EXPECT_EQ(defaults->objectForKey("CoredataCreateOnce"), std::nullopt) << "a missing file reads as empty";
  defaults->setBool("CoredataCreateOnce", true);
  defaults->setInteger("count", -42);
  // A double without a fraction is the hard case: written as a plain 5 it would come back as an
  // integer, which is a different kind of Value.
  defaults->setDouble("BeaconExitTime", 5.0);
  // The text holds quotes, which JSON has to escape, and a character of three UTF-8 bytes. Both
  // must come back byte for byte.
  defaults->setString("SaftyRegionIdentifier", "OrvelantBeaconGroup \"\xEC\x95\x88\"");
  defaults->setString("gone", "x");
  defaults->removeObjectForKey("gone");
  EXPECT_FALSE(std::filesystem::exists(file())) << "nothing is written before synchronize";
  ASSERT_TRUE(defaults->synchronize());
  EXPECT_EQ(directory(), std::vector<std::filesystem::path>{"UserDefaults.json"}) << "no temporary file left";

  auto reopened = UserDefaults::open(file());
  EXPECT_EQ(reopened->objectForKey("CoredataCreateOnce"), UserDefaults::Value(true));
  EXPECT_EQ(reopened->objectForKey("count"), UserDefaults::Value(std::int64_t{-42}));
  EXPECT_EQ(reopened->objectForKey("BeaconExitTime"), UserDefaults::Value(5.0)) << "5.0 stays a double";
  EXPECT_EQ(reopened->stringForKey("SaftyRegionIdentifier"), "OrvelantBeaconGroup \"\xEC\x95\x88\"");
  EXPECT_EQ(reopened->objectForKey("gone"), std::nullopt);
}

TEST_F(UserDefaultsTest, TypedReadsConvertAsThePhoneDoes) {
  struct Case {
    const char* name;
    // nullopt means the key is never set. Of the four typed reads only stringForKey can show that;
    // the others give false, 0 and 0.0, just as a stored zero does.
    std::optional<UserDefaults::Value> value;
    bool asBool;
    std::int64_t asInteger;
    double asDouble;
    std::optional<std::string> asString;
  };
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // Integers are cut towards zero (2.75 gives 2) and text is read up to its first character that
  // is not part of a number ("12abc" gives 12, "YES" gives 0). Doubles beyond the range of int64
  // stop at its limits, because a plain cast would be undefined behaviour there. NaN reads as
  // integer 0 and yet as true.
  const std::vector<Case> cases{
      {"absent", std::nullopt, false, 0, 0.0, std::nullopt},
      {"true", true, true, 1, 1.0, "1"},
      {"integer", std::int64_t{7}, true, 7, 7.0, "7"},
      {"zero", std::int64_t{0}, false, 0, 0.0, "0"},
      {"double", 2.75, true, 2, 2.75, "2.750000"},
      {"text YES", std::string("YES"), true, 0, 0.0, "YES"},
      {"text number", std::string("12abc"), true, 12, 12.0, "12abc"},
      {"huge double", 1e300, true, std::numeric_limits<std::int64_t>::max(), 1e300, std::to_string(1e300)},
      {"huge negative double", -1e300, true, std::numeric_limits<std::int64_t>::min(), -1e300, std::to_string(-1e300)},
      {"not a number", nan, true, 0, nan, std::to_string(nan)},
  };
  auto defaults = UserDefaults::open(file());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The case's name is also its key, so the cases cannot disturb one another. Nothing is
    // synchronized, so NaN, which JSON cannot express, stays in memory.
    if (c.value) defaults->setObject(c.name, *c.value);
    EXPECT_EQ(defaults->boolForKey(c.name), c.asBool);
    EXPECT_EQ(defaults->integerForKey(c.name), c.asInteger);
    // NaN is not equal to itself, so EXPECT_EQ would fail even on the right result.
    if (std::isnan(c.asDouble)) {
      EXPECT_TRUE(std::isnan(defaults->doubleForKey(c.name)));
    } else {
      EXPECT_EQ(defaults->doubleForKey(c.name), c.asDouble);
    }
    EXPECT_EQ(defaults->stringForKey(c.name), c.asString);
  }
}

TEST_F(UserDefaultsTest, ADamagedFileReadsEmptyAndIsKeptAside) {
  // The part before the garbage is well formed, yet its value must not be picked out: a file
  // counts as a whole or not at all.
  const std::string damaged = "{\"BeaconExitTime\": 5.0, trailing garbage";
  std::ofstream(file(), std::ios::binary) << damaged;
  auto defaults = UserDefaults::open(file());
  EXPECT_EQ(defaults->objectForKey("BeaconExitTime"), std::nullopt);
  ASSERT_EQ(platform.log->lines().size(), 1u);
  EXPECT_NE(platform.log->lines()[0].find("damaged"), std::string::npos);

  const auto names = directory();
  // One name in the directory means the damaged file was moved aside and not copied.
  ASSERT_EQ(names.size(), 1u);
  const auto aside = platform.documents.path() / names[0];
  EXPECT_NE(names[0].string().find("UserDefaults.json.damaged-"), std::string::npos);
  EXPECT_EQ(fileBytes(aside), damaged);

  // Saving now creates a new UserDefaults.json next to the copy, and the copy's bytes must stay as
  // they were.
  defaults->setBool("CoredataCreateOnce", true);
  ASSERT_TRUE(defaults->synchronize());
  EXPECT_EQ(fileBytes(aside), damaged) << "the damaged copy is never overwritten";
  EXPECT_TRUE(UserDefaults::open(file())->boolForKey("CoredataCreateOnce"));
}

TEST_F(UserDefaultsTest, AFailedWriteIsReportedAndLeavesNoTemporaryFile) {
  // A path that goes through an ordinary file cannot be created even by root, whereas a directory
  // without write permission would not stop root.
  std::ofstream(platform.documents.path() / "blocker") << "a file where a directory should be";
  auto defaults = UserDefaults::open(platform.documents.path() / "blocker" / "UserDefaults.json");
  defaults->setBool("CoredataCreateOnce", true);
  EXPECT_FALSE(defaults->synchronize());
  // One line in all: opening the unreachable path logged nothing, and only the failed write did.
  ASSERT_EQ(platform.log->lines().size(), 1u);
  EXPECT_NE(platform.log->lines()[0].find("could not be written"), std::string::npos);
  EXPECT_TRUE(defaults->boolForKey("CoredataCreateOnce")) << "the value is still there to read";
  EXPECT_EQ(directory(), std::vector<std::filesystem::path>{"blocker"});
}

TEST_F(UserDefaultsTest, TemporaryFilesOfKilledWritersAreRemovedAtStartAndALiveWritersKept) {
  const auto temporary = [&](const char* name, std::chrono::seconds age) {
    const auto path = platform.documents.path() / name;
    // The stream is a temporary that closes at the end of this statement. Were it still open, its
    // late flush would undo the age set on the next line.
    std::ofstream(path) << "{\"half\":";
    std::filesystem::last_write_time(path, std::filesystem::file_time_type::clock::now() - age);
  };
  temporary("UserDefaults.json.tmp-aB3xYz", std::chrono::hours(30));
  temporary("UserDefaults.json.tmp-Qq09Lm", std::chrono::seconds(90));
  temporary("UserDefaults.json.tmp-live00", std::chrono::seconds(0));
  temporary("Other.json.tmp-keep00", std::chrono::hours(30));
  // Opening does the cleaning. Age decides, with the limit somewhere between 0 and 90 seconds, and
  // only names that start with this file's own name are touched, so Other.json's old leftover
  // stays.
  auto defaults = UserDefaults::open(file());
  EXPECT_FALSE(defaults->boolForKey("CoredataCreateOnce"));
  EXPECT_EQ(directory(), (std::vector<std::filesystem::path>{"Other.json.tmp-keep00", "UserDefaults.json.tmp-live00"}));
}

TEST_F(UserDefaultsTest, ThreadsMayWriteAndSynchronizeAtOnce) {
  auto defaults = UserDefaults::open(file());
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 50; ++i) {
        // Each thread writes its own key, so whatever the interleaving, the last value of each is
        // 49.
        defaults->setInteger("thread" + std::to_string(t), i);
        // This saves at 0, 10, 20, 30 and 40, while other threads set values and save to the same
        // file. The values 41 to 49 are sure to reach the disk only through the synchronize()
        // after the joins.
        if (i % 10 == 0) defaults->synchronize();
        (void)defaults->integerForKey("thread0");
      }
    });
  }
  for (auto& thread : threads) thread.join();
  ASSERT_TRUE(defaults->synchronize());
  auto reopened = UserDefaults::open(file());
  for (int t = 0; t < 4; ++t) EXPECT_EQ(reopened->integerForKey("thread" + std::to_string(t)), 49);
}

}  // namespace
}  // namespace ovt
