// SPDX-License-Identifier: Apache-2.0
#include "store/sensor_log_series.h"

#include <gtest/gtest.h>

#include <cmath>

#include "orvelant/OVTCoreDataManager.h"
#include "orvelant/OVTDataManager.h"
#include "store/sensor_log_fields.h"
#include "support/store_test_support.h"

namespace ovt {
namespace {

using testing::sensorRecord;
using testing::StorePlatform;

// Every time in these tests is an offset from one fixed instant, and read() subtracts at(0) again,
// so the expected lines can show small second numbers.
Date at(int second) { return Date(std::chrono::seconds(1458000000 + second)); }

// Rows go straight into the shared context, and read() turns the series into text, so one string
// comparison covers grouping, order and values.
class SensorLogSeriesTest : public ::testing::Test {
 protected:
  // A row of the sensor `uuid` (or of an iBeacon, without readings) at `second`.
  void insert(const std::string& uuid, int second, std::int64_t rssi, bool iBeacon = false, bool dated = true) {
    auto log = std::static_pointer_cast<SensorLog>(context->insertNewObject(context->model().sensorLog()));
    // The record's fields go in first because the lines below replace some of them: the plain
    // uuid, the date and, for an iBeacon, the type, numbers and readings.
    detail::setSensorLogFields(*log, *sensorRecord("id-" + uuid, rssi));
    log->setUuid(uuid);
    log->setStatusUpdatedDate(dated ? std::optional<Date>(at(second)) : std::nullopt);
    if (iBeacon) {
      log->setBeaconType(2);
      log->setMajor(1);
      // The parity of the second picks the device: second 4 gives minor 0 and second 5 gives minor
      // 1, which makes two series under one uuid.
      log->setMinor(second % 2);
      log->setTemperature(std::nullopt);
      // A text that is no number must come out as NaN, just as the missing temperature does.
      log->setHumidity(std::string("n/a"));
    }
  }

  // "uuid major/minor type id: second rssi temperature humidity battery; ..." per series.
  std::vector<std::string> read(detail::SensorLogReading reading = {}) {
    // Held until the function returns, so the whole read of the context runs under it.
    auto use = context->exclusiveUse();
    std::vector<std::string> lines;
    for (const auto& series : detail::sensorLogSeries(*context, reading)) {
      std::string line = series.uuid + " " + std::to_string(series.major) + "/" + std::to_string(series.minor) + " " +
                         std::to_string(series.beaconType) + " " + series.uniqueId + ":";
      for (const auto& point : series.points) {
        const auto second = std::chrono::duration_cast<std::chrono::seconds>(point.time - at(0)).count();
        // Cutting to five characters hides float noise: 23.45f prints as 23.450001 and becomes
        // 23.45. NaN is spelled out here because its printed form can carry a sign.
        auto number = [](float v) { return std::isnan(v) ? std::string("nan") : std::to_string(v).substr(0, 5); };
        line += " " + std::to_string(second) + " " + std::to_string(point.rssi) + " " + number(point.temperature) + " " +
                number(point.humidity) + " " + std::to_string(point.battery) + ";";
      }
      lines.push_back(line);
    }
    return lines;
  }

  // Declared before the context, so the platform is in place when the shared context is fetched
  // and outlives this reference to it.
  StorePlatform platform{StoreDurability::Normal};
  std::shared_ptr<ManagedObjectContext> context = OVTCoreDataManager::sharedManagedObjectContext();
};

TEST_F(SensorLogSeriesTest, RowsAreGroupedByDeviceInTheOrderLoggedWithReadingsAsNumbers) {
  insert("A000", 0, -60);
  insert("A001", 1, -61);
  insert("A000", 2, -62);
  insert("A000", 3, -63, false, false);  // no date: not a point
  insert("B", 4, -70, true);             // iBeacon 1/0
  insert("B", 5, -71, true);             // iBeacon 1/1: another device
  ASSERT_TRUE(context->save());
  insert("A001", 6, -64);  // unsaved: seen as the other reads see it
  EXPECT_EQ(read(), (std::vector<std::string>{
                         "A000 0/0 1 id-A000: 0 -60 23.45 45.20 90; 2 -62 23.45 45.20 90;",
                         "A001 0/0 1 id-A001: 1 -61 23.45 45.20 90; 6 -64 23.45 45.20 90;",
                         "B 1/0 2 id-B: 4 -70 nan nan 90;",
                         "B 1/1 2 id-B: 5 -71 nan nan 90;",
                     }));
}

TEST_F(SensorLogSeriesTest, ReadInBatchesByReadersTheSeriesAreWhatTheyAreReadInOne) {
  // The keys run S0, S2, S4, S1, S3 and repeat. Every eleventh row is an iBeacon, and over 300
  // rows those reach each key with both an even and an odd second.
  for (int i = 0; i < 300; ++i) insert("S" + std::to_string(i * 7 % 5), i, -(i % 90), i % 11 == 0);
  ASSERT_TRUE(context->save());
  // One row stays unsaved, so the reads in batches must also fit it into the saved S0 series.
  insert("S0", 400, -1);
  // The 301 rows fit into one batch of 1000, which makes this the reference for the reads in
  // batches of 16, without readers and with three.
  const auto whole = read({.readers = 0, .batchRows = 1000});
  ASSERT_EQ(whole.size(), 15u);  // 5 keys, each with sensors and iBeacons 1/0 and 1/1
  EXPECT_EQ(read({.readers = 0, .batchRows = 16}), whole);
  EXPECT_EQ(read({.readers = 3, .batchRows = 16}), whole);
}

TEST_F(SensorLogSeriesTest, TheLibraryReadGivesTheSavedLogAndNothingForAnEmptyOne) {
  EXPECT_TRUE(readSensorLogSeries().empty());
  OVTDataManager::shareInstance()->loggingForSensor(*sensorRecord());
  const auto series = readSensorLogSeries();
  ASSERT_EQ(series.size(), 1u);
  EXPECT_EQ(series[0].uuid, "6E400001-B5A3-F393-E0A9-E50E24DCCA9E");
  ASSERT_EQ(series[0].points.size(), 1u);
  EXPECT_FLOAT_EQ(series[0].points[0].temperature, 23.45f);
}

}  // namespace
}  // namespace ovt
