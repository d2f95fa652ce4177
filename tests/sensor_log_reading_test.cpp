#include "store/sensor_log_reading.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <functional>
#include <nlohmann/json.hpp>

#include "orvelant/OVTCoreDataManager.h"
#include "store/sensor_log_fields.h"
#include "support/store_test_support.h"

namespace ovt {
namespace {

using testing::sensorRecord;
using testing::StorePlatform;

constexpr int kSavedRows = 120;

class SensorLogReadingTest : public ::testing::Test {
 protected:
  SensorLogReadingTest() {
    setenv("TZ", "KST-9", 1);
    tzset();
    for (int i = 0; i < kSavedRows; ++i) insert(i);
    EXPECT_TRUE(context->save());
  }

  // A row with texts that need escaping, empty attributes and dates a few rows apart.
  std::shared_ptr<SensorLog> insert(int i) {
    auto log = std::static_pointer_cast<SensorLog>(context->insertNewObject(context->model().sensorLog()));
    detail::setSensorLogFields(*log, *sensorRecord(i % 5 == 0 ? "q\"uo\\te\n\xFF\xC3\xA9" : "row-" + std::to_string(i), i));
    log->setStatusUpdatedDate(Date(std::chrono::seconds(1458000000 + i / 7)));
    if (i % 3 == 0) log->setTemperature(std::nullopt);
    return log;
  }

  std::string json(std::size_t parts) {
    auto use = context->exclusiveUse();
    const auto text = detail::sensorLogJSON(*context, parts);
    return text ? std::string(text->begin(), text->end()) : std::string("(none)");
  }

  // The records' fields that the steps below change or vary, one line per record.
  std::vector<std::string> records(std::size_t parts) {
    auto use = context->exclusiveUse();
    std::vector<std::string> lines;
    for (const auto& record : detail::sensorLogRecords(*context, parts)) {
      lines.push_back(record->uniqueId().value_or("-") + " " + std::to_string(record->rssi()) + " " +
                      record->temperature().value_or("-") + " " +
                      std::to_string(record->statusUpdatedDate().value_or(Date{}).time_since_epoch().count()));
    }
    return lines;
  }

  std::vector<std::shared_ptr<SensorLog>> saved() {
    std::vector<std::shared_ptr<SensorLog>> logs;
    const auto objects = context->fetch(context->model().sensorLog());
    for (const auto& object : objects.value_or(std::vector<std::shared_ptr<ManagedObject>>{})) {
      logs.push_back(std::static_pointer_cast<SensorLog>(object));
    }
    return logs;
  }

  StorePlatform platform{StoreDurability::Normal};
  std::shared_ptr<ManagedObjectContext> context = OVTCoreDataManager::sharedManagedObjectContext();
};

TEST_F(SensorLogReadingTest, OnlyLogsLongerThanTheThresholdAreReadInParts) {
  EXPECT_EQ(detail::sensorLogReadingParts(0), 1u);
  EXPECT_EQ(detail::sensorLogReadingParts(detail::kRowsReadInParts), 1u);
  const std::size_t above = detail::sensorLogReadingParts(detail::kRowsReadInParts + 1);
  EXPECT_EQ(above, std::clamp<std::size_t>(std::thread::hardware_concurrency(), 1, 4));
}

// Each part is a run of consecutive rows; the parts in order are the whole log, with
// the unsaved inserts last.
TEST_F(SensorLogReadingTest, PartsAreConsecutiveRunsOfTheLogInOrder) {
  context->deleteObject(saved()[40]);
  insert(1000);
  const auto& entity = context->model().sensorLog();
  const std::size_t rssi = 5;  // attribute index of rssi, as the rows list it
  ASSERT_EQ(entity.attributes[rssi].name, "rssi");
  auto use = context->exclusiveUse();
  std::vector<std::int64_t> serial;
  ASSERT_TRUE(context->forEachValues(entity, [&](ManagedObjectContext::Values values) {
    serial.push_back(std::get<std::int64_t>(values[rssi]));
  }));
  std::vector<std::vector<std::int64_t>> parts(4);
  ASSERT_TRUE(context->forEachValuesInParts(entity, parts.size(), [&](std::size_t part, ManagedObjectContext::Values values) {
    parts.at(part).push_back(std::get<std::int64_t>(values[rssi]));
  }));
  std::vector<std::int64_t> joined;
  for (const auto& part : parts) {
    EXPECT_FALSE(part.empty()) << "every part has rows of its own";
    joined.insert(joined.end(), part.begin(), part.end());
  }
  EXPECT_EQ(joined, serial);
  EXPECT_EQ(parts.back().back(), 1000) << "the unsaved insert comes last";
}

// Read in any number of parts, the JSON text is byte for byte the one read in one, and
// the records are the same, whatever unsaved work the context holds.
TEST_F(SensorLogReadingTest, ReadInPartsTheLogIsWhatItIsReadInOne) {
  const std::vector<std::pair<const char*, std::function<void()>>> steps = {
      {"saved rows only", [] {}},
      {"unsaved deletions at the ends and the part boundaries, changes and inserts",
       [&] {
         auto logs = saved();
         for (int i : {0, 29, 30, 59, kSavedRows - 1}) context->deleteObject(logs[i]);
         logs[31]->setUniqueId("changed");
         logs[60]->setTemperature(std::nullopt);
         for (int i = 0; i < 3; ++i) insert(2000 + i);
       }},
      {"deletions saved, leaving gaps in the row ids", [&] {
         EXPECT_TRUE(context->save());
         auto logs = saved();
         for (int i = 0; i < 20; ++i) context->deleteObject(logs[static_cast<std::size_t>(40 + i)]);
         EXPECT_TRUE(context->save());
         insert(3000);
       }},
      {"every row deleted, unsaved inserts only", [&] {
         context->deleteAll(context->model().sensorLog());
         insert(4000);
         insert(4001);
       }},
  };
  for (const auto& [what, step] : steps) {
    SCOPED_TRACE(what);
    step();
    const std::string serial = json(1);
    const auto parsed = nlohmann::json::parse(serial);
    auto use = context->exclusiveUse();
    EXPECT_EQ(parsed.size(), context->count(context->model().sensorLog()).value());
    const auto serialRecords = records(1);
    EXPECT_EQ(serialRecords.size(), parsed.size());
    for (std::size_t parts : {2, 3, 4, 7, 500}) {
      EXPECT_EQ(json(parts), serial) << parts << " parts";
      EXPECT_EQ(records(parts), serialRecords) << parts << " parts";
    }
  }
}

}  // namespace
}  // namespace ovt
