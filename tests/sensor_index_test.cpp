#include <gtest/gtest.h>

#include <fmt/format.h>

#include <deque>
#include <string>
#include <string_view>
#include <vector>

#include "engine/sensor_index.h"

namespace ovt {
namespace {

// A slot whose hot field points at its key, as the engine's points at the first record.
struct KeySlot {
  using Hot = const std::string*;
  static std::string_view keyOf(Hot key) { return *key; }
  static bool hasKey(Hot key, std::string_view wanted) { return *key == wanted; }
  int number = -1;
};

// Sensor keys as advertised: 32-bit service UUIDs as text, and full 128-bit ones.
std::string keyNumber(int i) {
  return i % 2 ? fmt::format("{:08X}", 0x10000000 + i) : fmt::format("E2C56DB5-DFFB-48D2-B060-{:012X}", i);
}

TEST(SensorIndexTest, FindsEverySlotAddedThroughEveryGrowthAndNoOther) {
  constexpr int kSlots = 50000;
  std::deque<std::string> keys;  // stable, as the records are
  std::vector<const KeySlot*> made;
  SensorIndex<KeySlot> index;
  for (int i = 0; i < kSlots; ++i) {
    keys.push_back(keyNumber(i));
    ASSERT_EQ(index.find(keys.back()).slot, nullptr) << keys.back();
    KeySlot& slot = index.add(keys.back(), &keys.back());
    slot.number = i;
    made.push_back(&slot);
  }
  ASSERT_EQ(index.size(), static_cast<std::size_t>(kSlots));
  for (int i = 0; i < kSlots; ++i) {
    const std::string key = keyNumber(i);
    const auto found = index.find(key);
    ASSERT_NE(found.slot, nullptr) << key;
    EXPECT_EQ(found.slot->number, i);
    EXPECT_EQ(found.slot, made[static_cast<std::size_t>(i)]);  // where it was made: slots never move
    EXPECT_EQ(found.slot, &index.at(static_cast<std::size_t>(i)));
    EXPECT_EQ(found.hot, &keys[static_cast<std::size_t>(i)]);
  }
  for (const std::string& absent : {std::string(), keyNumber(kSlots), keyNumber(kSlots + 1), std::string("1000000")}) {
    EXPECT_EQ(index.find(absent).slot, nullptr) << absent;
  }
}

TEST(SensorIndexTest, FetchRunsForTheCandidateBeforeItsKeyIsChecked) {
  SensorIndex<KeySlot> index;
  const std::string key = "10000001";
  index.add(key, &key);
  int candidates = 0;
  const auto found = index.find(key, [&](const KeySlot* slot, const std::string* hot) {
    ++candidates;
    EXPECT_EQ(slot, &index.at(0));
    EXPECT_EQ(hot, &key);
  });
  EXPECT_EQ(found.slot, &index.at(0));
  EXPECT_EQ(candidates, 1);
}

}  // namespace
}  // namespace ovt
