// SPDX-License-Identifier: Apache-2.0
#include "store/managed_object_context.h"

#include <gtest/gtest.h>

#include "orvelant/OVTUserDataModel.h"
#include "support/store_test_support.h"

namespace ovt {
namespace {

using Bytes = OVTUserDataModel::Bytes;
using Tag = std::shared_ptr<OVTUserDataModel>;

// Each test works on one store file through `context`, and looks at what really reached that file
// through a second context from open().
class ManagedObjectContextTest : public ::testing::Test {
 protected:
  ManagedObjectContextTest() { context = open(); }

  // A context over its own connection to the store file, as a new process has.
  std::shared_ptr<ManagedObjectContext> open() {
    // A new coordinator each time means nothing is shared in memory with `context`, so its fetches
    // show only what was saved.
    auto coordinator = std::make_shared<PersistentStoreCoordinator>(ManagedObjectModel::shared());
    EXPECT_TRUE(coordinator->addSqliteStore(platform.storeFile()));
    return std::make_shared<ManagedObjectContext>(coordinator);
  }

  const detail::EntityDescription& tags() const { return ManagedObjectModel::shared().userDataModel(); }

  // The tag is inserted but not saved. Leaving out `data` stores an empty byte string, which
  // differs from a tag whose data was never set.
  Tag insertTag(ManagedObjectContext& into, const std::string& key, Bytes data = {}) {
    auto tag = std::static_pointer_cast<OVTUserDataModel>(into.insertNewObject(tags()));
    tag->setUuid(key);
    tag->setUserData(std::move(data));
    return tag;
  }

  // The keys of the tags a fetch gives, in order.
  std::vector<std::string> keys(ManagedObjectContext& of, std::optional<std::string> equal = {}) {
    std::optional<FetchFilter> filter;
    // The 0 picks the property to compare; the tests rely on it being the tag's uuid.
    if (equal) filter = FetchFilter{0, *equal};
    auto objects = of.fetch(tags(), filter);
    EXPECT_TRUE(objects);
    std::vector<std::string> result;
    // EXPECT_TRUE does not stop the test, so a failed fetch is read as an empty list here instead
    // of being dereferenced.
    for (const auto& object : objects.value_or(std::vector<std::shared_ptr<ManagedObject>>{})) {
      result.push_back(static_cast<const OVTUserDataModel&>(*object).uuid().value_or("<none>"));
    }
    // count() takes no filter, so it can only be compared with an unfiltered fetch.
    if (!equal) {
      EXPECT_EQ(of.count(tags()), result.size()) << "a count is what a fetch gives";
    }
    return result;
  }

  // Declared before `context` so that it is destroyed after it: the store file's platform has to
  // outlast the connection.
  testing::StorePlatform platform{StoreDurability::Normal};
  std::shared_ptr<ManagedObjectContext> context;
};

using Keys = std::vector<std::string>;

TEST_F(ManagedObjectContextTest, FetchesSeeUnsavedInsertsAndDeletions) {
  insertTag(*context, "a");
  insertTag(*context, "b");
  ASSERT_TRUE(context->save());
  EXPECT_FALSE(context->hasChanges());

  auto c = insertTag(*context, "c");
  EXPECT_TRUE(context->hasChanges());
  EXPECT_EQ(keys(*context), (Keys{"a", "b", "c"})) << "unsaved inserts come after the saved rows";
  EXPECT_EQ(keys(*open()), (Keys{"a", "b"})) << "nothing unsaved reaches the file";

  auto saved = context->fetch(tags());
  // Saved rows come first, so at(0) is "a". Deleting it and the never saved "c" leaves "b" alone,
  // both in this context and after the save in the file.
  context->deleteObject(saved->at(0));
  context->deleteObject(c);
  EXPECT_EQ(keys(*context), (Keys{"b"}));
  ASSERT_TRUE(context->save());
  EXPECT_EQ(keys(*open()), (Keys{"b"}));
}

TEST_F(ManagedObjectContextTest, DeleteAllHidesSavedAndUnsavedObjects) {
  insertTag(*context, "a");
  ASSERT_TRUE(context->save());
  insertTag(*context, "b");
  // Covers what exists at the time of the call, saved or not. The "c" inserted afterwards must
  // survive, so the save may not let the pending clearing swallow later inserts.
  context->deleteAll(tags());
  EXPECT_EQ(keys(*context), Keys{});
  auto c = insertTag(*context, "c");
  EXPECT_EQ(keys(*context), (Keys{"c"}));
  ASSERT_TRUE(context->save());
  EXPECT_EQ(keys(*open()), (Keys{"c"}));
}

TEST_F(ManagedObjectContextTest, ChangesToSavedObjectsAreSeenAndSaved) {
  auto a = insertTag(*context, "a", {1});
  insertTag(*context, "b");
  ASSERT_TRUE(context->save());

  auto fetched = context->fetch(tags());
  EXPECT_EQ(fetched->at(0), a) << "a row held by somebody is one object";
  // The row in the file still says "a" until the save, so a filter run on the file alone would
  // find the wrong tags: "a" would match one and "b" only one of two.
  a->setUuid("b");
  a->setUserData(Bytes{9, 9});
  EXPECT_TRUE(context->hasChanges());
  EXPECT_EQ(keys(*context, "a"), Keys{}) << "the filter sees the unsaved change";
  EXPECT_EQ(keys(*context, "b"), (Keys{"b", "b"}));
  ASSERT_TRUE(context->save());

  auto other = open();
  EXPECT_EQ(keys(*other, "b"), (Keys{"b", "b"}));
  // A changed row keeps its place, so at(0) is still the first tag, now with the new bytes.
  EXPECT_EQ(static_cast<const OVTUserDataModel&>(*other->fetch(tags())->at(0)).userData(), (Bytes{9, 9}));
}

TEST_F(ManagedObjectContextTest, ADeletedObjectNoLongerChangesTheStore) {
  // The reference in `old` keeps the object alive after its row is gone. If it still wrote by row
  // id, the change below could land on "new".
  auto old = insertTag(*context, "old");
  ASSERT_TRUE(context->save());
  context->deleteAll(tags());
  ASSERT_TRUE(context->save());
  insertTag(*context, "new");  // may take the deleted row's id
  ASSERT_TRUE(context->save());

  old->setUuid("stale");
  EXPECT_FALSE(context->hasChanges());
  // The result does not matter here; the point is that even an explicit save writes nothing of the
  // stale object.
  context->save();
  EXPECT_EQ(keys(*open()), (Keys{"new"}));
}

TEST_F(ManagedObjectContextTest, AFailedSaveKeepsItsWorkForTheNextSave) {
  auto coordinator = std::make_shared<PersistentStoreCoordinator>(ManagedObjectModel::shared());
  ASSERT_TRUE(coordinator->addSqliteStore(platform.storeFile()));
  auto limited = std::make_shared<ManagedObjectContext>(coordinator);
  // Capping the file at its present page count leaves no room for the 256 KiB tag, so the save
  // fails inside SQLite. The cap belongs to this connection, and contexts from open() are not
  // bound by it.
  const auto pages = coordinator->connection()->queryInt("PRAGMA page_count").value();
  ASSERT_TRUE(coordinator->connection()->exec(("PRAGMA max_page_count = " + std::to_string(pages)).c_str()));

  insertTag(*limited, "big", Bytes(256 * 1024, 7));
  EXPECT_FALSE(limited->save());
  EXPECT_TRUE(limited->hasChanges());
  EXPECT_EQ(keys(*limited), (Keys{"big"}));
  EXPECT_EQ(keys(*open()), Keys{}) << "the failed transaction was rolled back";
  EXPECT_TRUE(platform.log->lines().back().find("saving failed") != std::string::npos) << platform.log->lines().back();

  // Lifts the cap on the same connection. The tag is not inserted again: the second save has to
  // write what the failed one kept.
  ASSERT_TRUE(coordinator->connection()->exec("PRAGMA max_page_count = 1073741823"));
  EXPECT_TRUE(limited->save());
  EXPECT_EQ(keys(*open()), (Keys{"big"}));
}

// The saved count is moved on every so many rows and recounted after deletions; at every
// step it must be what a fetch gives, in this process and in the next.
TEST_F(ManagedObjectContextTest, CountsStayExactAcrossManySavesAndDeletions) {
  // Compares three views: this context's count, the number of objects it fetches, and the count a
  // fresh connection reads from the file.
  auto expectCount = [&](std::size_t rows) {
    EXPECT_EQ(context->count(tags()), rows);
    EXPECT_EQ(context->fetch(tags())->size(), rows);
    EXPECT_EQ(open()->count(tags()), rows);
  };
  // One save per row moves the count in steps of one, while the 1500 rows below arrive in a single
  // save: 1100 + 1500 = 2600.
  for (int i = 0; i < 1100; ++i) {
    insertTag(*context, "one by one");
    ASSERT_TRUE(context->save());
  }
  expectCount(1100);
  for (int i = 0; i < 1500; ++i) insertTag(*context, "in one save");
  ASSERT_TRUE(context->save());
  expectCount(2600);

  auto objects = *context->fetch(tags());
  context->deleteObject(objects.back());  // the highest id: a new row may take it again
  // Two rows go and one comes: 2600 - 2 + 1 = 2599. Taking both the first and the last row means
  // the count cannot be derived from the highest id.
  context->deleteObject(objects.front());
  ASSERT_TRUE(context->save());
  insertTag(*context, "after deleting");
  ASSERT_TRUE(context->save());
  expectCount(2599);

  // The clearing and the insert share one save, so the count must end at 1, neither 0 nor 2600.
  context->deleteAll(tags());
  insertTag(*context, "after clearing");
  ASSERT_TRUE(context->save());
  expectCount(1);
}

TEST_F(ManagedObjectContextTest, TextsAndBytesKeepEveryByte) {
  // The explicit length keeps the NUL in the key; built from the bare literal, the string would
  // end at the dashes. The quotes and the semicolon would break a statement that pasted the key
  // into its SQL.
  const std::string odd = std::string("it's \"quoted\"; DROP TABLE x; --\0tail", 37);
  insertTag(*context, odd, Bytes{});
  // No setter is called, so both properties stay unset and must read back as nullopt, unlike the
  // empty bytes of the first tag.
  auto none = std::static_pointer_cast<OVTUserDataModel>(context->insertNewObject(tags()));
  ASSERT_TRUE(context->save());

  auto objects = open()->fetch(tags());
  ASSERT_EQ(objects->size(), 2u);
  const auto& first = static_cast<const OVTUserDataModel&>(*objects->at(0));
  EXPECT_EQ(first.uuid(), odd);
  EXPECT_EQ(first.userData(), Bytes{}) << "an empty byte string is data";
  const auto& second = static_cast<const OVTUserDataModel&>(*objects->at(1));
  EXPECT_EQ(second.uuid(), std::nullopt);
  EXPECT_EQ(second.userData(), std::nullopt);
  EXPECT_EQ(keys(*open(), std::string(odd.data(), 30)), Keys{}) << "a key is compared over all its bytes";
}

}  // namespace
}  // namespace ovt
