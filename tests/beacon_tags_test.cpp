// SPDX-License-Identifier: Apache-2.0
#include <gtest/gtest.h>

#include "orvelant/OVTDataManager.h"
#include "orvelant/OVTUserDataModel.h"
#include "support/store_test_support.h"

namespace ovt {
namespace {

using testing::Delivery;
using testing::StorePlatform;
using Bytes = OVTDataManager::Bytes;
using Tags = std::vector<std::shared_ptr<OVTUserDataModel>>;

// Checks storing, reading, listing and clearing of beacon tags through the static OVTDataManager
// calls, on a platform member that is built anew for each test. Tests write with
// setBeaconTagWithData and look back either by key through read() or at the whole table through
// list(). Both helpers turn callbacks into plain values. read() also keeps whether the callback
// came before the call returned and whether it ran on the main queue, because a hit and a miss
// differ in that.
class BeaconTagsTest : public ::testing::Test {
 protected:
  // The read by key: the data it handed over (none: null).
  Delivery<std::optional<Bytes>> read(const std::string& key) {
    // The bytes are copied inside the callback, so the result does not depend on how long the
    // pointer stays valid.
    return testing::deliver<std::optional<Bytes>>(
        *platform.mainQueue, [&](auto callback) { OVTDataManager::getBeaconTag(key, callback); },
        [](const Bytes* data) { return data ? std::optional<Bytes>(*data) : std::nullopt; });
  }

  // The keys and data of the tag list, which always calls back before returning.
  std::optional<std::vector<std::pair<std::string, std::optional<Bytes>>>> list() {
    // Keeps a null list (nullopt) apart from a list without tags (an empty vector).
    std::optional<std::vector<std::pair<std::string, std::optional<Bytes>>>> seen;
    // Needed because a null list and a callback that did not run both leave `seen` at nullopt.
    bool called = false;
    OVTDataManager::getBeaconTagListWithCompletionBlock([&](const Tags* tags) {
      called = true;
      if (!tags) return;
      seen.emplace();
      for (const auto& tag : *tags) seen->emplace_back(tag->uuid().value_or("<none>"), tag->userData());
    });
    EXPECT_TRUE(called) << "the list calls back before returning";
    return seen;
  }

  StorePlatform platform{StoreDurability::Normal};
};

using Entries = std::vector<std::pair<std::string, std::optional<Bytes>>>;

TEST_F(BeaconTagsTest, AStoredTagIsReadAtOnceAndAMissingKeyLaterWithNull) {
  OVTDataManager::setBeaconTagWithData(Bytes{1, 2, 3}, "door");
  const auto found = read("door");
  EXPECT_TRUE(found.beforeReturn);
  EXPECT_FALSE(found.onMainQueue);
  EXPECT_EQ(found.value, (Bytes{1, 2, 3}));

  const auto missing = read("window");
  EXPECT_FALSE(missing.beforeReturn);
  EXPECT_TRUE(missing.onMainQueue);
  EXPECT_EQ(missing.value, std::nullopt) << "null";
}

TEST_F(BeaconTagsTest, ATagWithoutDataIsFoundWithNullOnTheCallingThread) {
  OVTDataManager::setBeaconTagWithData(std::nullopt, "nothing");
  OVTDataManager::setBeaconTagWithData(Bytes{}, "empty");
  const auto nothing = read("nothing");
  // The value is nullopt for a missing key too; the immediate callback is what shows that the tag
  // exists.
  EXPECT_TRUE(nothing.beforeReturn);
  EXPECT_EQ(nothing.value, std::nullopt);
  EXPECT_EQ(read("empty").value, (Bytes{})) << "empty data is data";
}

TEST_F(BeaconTagsTest, KeysAreExactTextsStoredSideBySide) {
  const std::string quoted = "o'neil \"x\" %@ \\";
  // The explicit length of 3 keeps the NUL and the b; from the literal alone the string would end
  // after a.
  const std::string withNul("a\0b", 3);
  // "door" is stored twice with different data: the list must show both, while a read by key gives
  // {2}, the earlier one.
  const std::vector<std::pair<std::string, Bytes>> stored{
      {"Door", {1}}, {"door", {2}}, {"door", {3}}, {quoted, {4}}, {withNul, {5}}, {"", {6}}};
  for (const auto& [key, data] : stored) OVTDataManager::setBeaconTagWithData(data, key);

  EXPECT_EQ(read("Door").value, (Bytes{1})) << "keys differing in case differ";
  EXPECT_EQ(read("door").value, (Bytes{2})) << "the first of two tags with one key";
  EXPECT_EQ(read(quoted).value, (Bytes{4}));
  EXPECT_EQ(read(withNul).value, (Bytes{5}));
  EXPECT_TRUE(read("a").onMainQueue) << "a key is not cut at a NUL byte";
  EXPECT_EQ(read("").value, (Bytes{6}));

  Entries expected;
  // The vectors are compared element by element, so the list must also come back in the order of
  // storing.
  for (const auto& [key, data] : stored) expected.emplace_back(key, data);
  EXPECT_EQ(list(), expected);
}

TEST_F(BeaconTagsTest, NoTagsListsEmptyAndClearingThemDoesNothing) {
  EXPECT_EQ(list(), Entries{});
  // Committed writes go to the write-ahead log beside the store file, so equal bytes before and
  // after show that clearing nothing wrote nothing.
  const auto wal = platform.storeFile().string() + "-wal";
  const std::string before = testing::fileBytes(wal);
  OVTDataManager::clearBeaconTag();
  EXPECT_EQ(testing::fileBytes(wal), before);
  EXPECT_EQ(list(), Entries{});
}

TEST_F(BeaconTagsTest, ChangesToListedTagsAreWrittenWithTheNextSave) {
  OVTDataManager::setBeaconTagWithData(Bytes{1}, "door");
  // The listed tag is changed in place with no save of its own; the save made for "window" has to
  // carry it along.
  OVTDataManager::getBeaconTagListWithCompletionBlock([](const Tags* tags) { tags->front()->setUserData(Bytes{7}); });
  OVTDataManager::setBeaconTagWithData(Bytes{2}, "window");  // saves
  EXPECT_EQ(read("door").value, (Bytes{7}));
}

// Cleared tags are saved at once: a restart, with nothing saved in between, does not
// bring them back.
TEST_F(BeaconTagsTest, ClearedTagsStayClearedAcrossARestart) {
  // The body runs in two processes: the child takes this branch and fills the store, the parent
  // starts the child below and then looks at the same documents directory.
  if (testing::childDocuments()) {
    OVTDataManager::setBeaconTagWithData(Bytes{1}, "door");
    OVTDataManager::setBeaconTagWithData(Bytes{2}, "window");
    OVTDataManager::clearBeaconTag();
    EXPECT_EQ(list(), Entries{});
    OVTDataManager::setBeaconTagWithData(Bytes{3}, "gate");
    OVTDataManager::clearBeaconTag();
    return;
  }
  // If the child failed, the store's content would prove nothing, so the parent stops here.
  ASSERT_EQ(testing::runCurrentTestInChild(platform.documentsDirectory()), 0);
  EXPECT_EQ(list(), Entries{});
  EXPECT_TRUE(read("gate").onMainQueue);
}

TEST_F(BeaconTagsTest, WithoutAStoreTagsAreNeitherWrittenNorFound) {
  // The stream is a temporary, so the text is on disk before the first tag call. It is no
  // database, and the last check shows that the calls left it as it was.
  std::ofstream(platform.storeFile(), std::ios::binary) << "damaged";
  OVTDataManager::setBeaconTagWithData(Bytes{1}, "door");
  OVTDataManager::clearBeaconTag();
  const auto missing = read("door");
  EXPECT_TRUE(missing.onMainQueue);
  EXPECT_EQ(missing.value, std::nullopt);
  EXPECT_EQ(list(), std::nullopt) << "null, not an empty list";
  EXPECT_EQ(testing::fileBytes(platform.storeFile()), "damaged");
}

TEST_F(BeaconTagsTest, ACallbackMayUseTheTagsAgain) {
  OVTDataManager::setBeaconTagWithData(Bytes{1}, "door");
  std::optional<Bytes> inner;
  // Both inner calls run while the outer callback is still active, so a lock held across callbacks
  // would block here. Both reads are hits and call back at once, so `inner` is set before the
  // outer call returns.
  OVTDataManager::getBeaconTag("door", [&](const Bytes*) {
    OVTDataManager::setBeaconTagWithData(Bytes{2}, "window");
    OVTDataManager::getBeaconTag("window", [&](const Bytes* data) { inner = *data; });
  });
  EXPECT_EQ(inner, Bytes{2});
}

}  // namespace
}  // namespace ovt
