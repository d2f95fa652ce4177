/*
 * Tests the data behind the web view on its way from a reading to the JSON a page receives.
 * LiveTable takes readings from the engine, keeps the current rows and passes sensor readings on
 * to a SeriesStore, which holds them behind the logged history. A page asks the table for changes
 * since a version it holds, and asks the store for a device's series, limited to a number of
 * columns. minMaxPerColumn does that thinning and is tested by itself first. Times come out as
 * whole seconds, and the helpers count theirs from 1000, so second 3 appears as 1003.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <thread>

#include "orvelant/capture/Capture.h"
#include "web/downsample.h"
#include "web/live_table.h"
#include "web/series_store.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <string>
#include <limits>
#include <ostream>
#include <vector>

namespace ovt::tool::web {
namespace {

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

// from and to are both inside the range. kept holds indices into values, which here equal the
// times.
struct Case {
  const char* what;
  std::vector<float> values;  // at times 0, 1, 2, ...
  double from, to;
  std::size_t columns;
  std::vector<std::size_t> kept;
};

// GoogleTest finds this by its name and argument type. Without it a failing case would be printed
// as raw bytes.
void PrintTo(const Case& c, std::ostream* out) { *out << c.what; }

class MinMaxPerColumn : public ::testing::TestWithParam<Case> {};

TEST_P(MinMaxPerColumn, KeepsTheLowestAndHighestOfEachColumnInTimeOrder) {
  const Case& c = GetParam();
  std::vector<double> times;
  for (std::size_t i = 0; i < c.values.size(); ++i) times.push_back(static_cast<double>(i));
  EXPECT_EQ(minMaxPerColumn(times, c.values, c.from, c.to, c.columns), c.kept) << c.what;
}

// In "min before max" the first column holds 3, 0, 2, 9 and keeps indices 1 and 3; the second
// holds 4, 8, 1, 5 and keeps 5 and 6, so time order decides and not minimum first. Among equal
// values the first one counts: 1, 3, 1, 3 at indices 4 to 7 keeps 4 and 5. A flat column has its
// lowest and highest at the same index, which is given once.
INSTANTIATE_TEST_SUITE_P(
    Cases, MinMaxPerColumn,
    ::testing::Values(
        Case{"few points: all of them", {5, 1, 7}, 0, 2, 10, {0, 1, 2}},
        Case{"few points: NaN left out", {5, kNaN, 7}, 0, 2, 10, {0, 2}},
        Case{"outside the range left out", {1, 2, 3, 4, 5}, 1, 3, 10, {1, 2, 3}},
        Case{"empty range", {1, 2, 3}, 5, 9, 10, {}},
        // Two columns over [0, 7]: times 0-3 and 4-7.
        Case{"min before max", {3, 0, 2, 9, 4, 8, 1, 5}, 0, 7, 2, {1, 3, 5, 6}},
        Case{"max before min", {9, 0, 2, 3, 8, 8, 1, 5}, 0, 7, 2, {0, 1, 4, 6}},
        Case{"flat column: one point", {2, 2, 2, 2, 1, 3, 1, 3}, 0, 7, 2, {0, 4, 5}},
        Case{"a column of NaN gives nothing", {kNaN, kNaN, kNaN, kNaN, 1, 3, 1, 2}, 0, 7, 2, {4, 5}},
        Case{"one column", {4, 1, 3, 5, 2, 6, 0}, 0, 6, 1, {5, 6}}),
    [](const ::testing::TestParamInfo<Case>& info) {
      // Test names may hold only letters, digits and underscores, so spaces and punctuation are
      // dropped: "empty range" becomes "emptyrange". What remains must still differ between cases.
      std::string name;
      for (const char* c = info.param.what; *c; ++c) {
        if (std::isalnum(static_cast<unsigned char>(*c))) name += *c;
      }
      return name;
    });

TEST(MinMaxPerColumnLarge, AMillionPointsGiveAtMostTwoPerColumnWithTheExtremesKept) {
  std::vector<double> times;
  std::vector<float> values;
  for (int i = 0; i < 1000000; ++i) {
    times.push_back(i * 0.5);
    values.push_back(static_cast<float>(std::sin(i * 0.001) * 100));
  }
  // The sine stays within 100 either way, so these two points are the extremes of their columns
  // and must survive, though each column covers about 1250 points.
  values[123456] = 1000;
  values[654321] = -1000;
  const auto kept = minMaxPerColumn(times, values, 0, times.back(), 800);
  // Two points for each of 800 columns make 1600 at most. As no column is empty, each gives at
  // least one, hence the lower limit of 800.
  EXPECT_LE(kept.size(), 1600u);
  EXPECT_GE(kept.size(), 800u);
  EXPECT_TRUE(std::is_sorted(kept.begin(), kept.end()));
  EXPECT_NE(std::find(kept.begin(), kept.end(), 123456u), kept.end());
  EXPECT_NE(std::find(kept.begin(), kept.end(), 654321u), kept.end());
}


// A sensor record as the scanner makes it, heard at `second`.
BeaconRecord sensor(const std::string& key, int second, std::int64_t rssi, std::int64_t status = 1) {
  SensorDictionary d{{"beaconType", std::int64_t{1}},
                     {"uuid", key},
                     {"rssi", rssi},
                     {"status", status},
                     {"statusUpdatedDate", Date(std::chrono::seconds(1000 + second))},
                     {"emergency", std::int64_t{0}},
                     {"battery", std::int64_t{90}},
                     {"temperature", std::string("21.50")},
                     {"humidity", std::string("40.25")},
                     {"uniqueId", "id-" + key}};
  return OVTBeaconDataModel::initWithDictionary(d);
}

SensorLogPoint point(int second, std::int32_t rssi) {
  // These readings differ from the 21.50 and 40.25 that sensor() reports, so a series shows which
  // values came from the log and which were live.
  return {Date(std::chrono::seconds(1000 + second)), 20.5f, 41, 80, rssi};
}

TEST(SeriesStore, TheLogComesFirstInTimeOrderThenTheLiveReadings) {
  SeriesStore store;
  // The logged points are given newest first, so the store has to sort them itself.
  store.load({SensorLogSeries{"A000", 0, 0, 1, "id-A000", {point(2, -62), point(1, -61)}},
              SensorLogSeries{"B", 1, 7, 2, "", {point(1, -70)}}});
  store.append(*sensor("A000", 3, -63));
  store.append(*sensor("A000", 4, -64, 2));  // lost: no reading
  store.append(*sensor("A001", 5, -65));

  const auto devices = nlohmann::json::parse(store.devicesJson());
  ASSERT_EQ(devices.size(), 3u);
  EXPECT_EQ(devices[0]["key"], "A000");
  // Two logged rows and one live reading; the record with status 2 adds none.
  EXPECT_EQ(devices[0]["rows"], 3);
  // A series whose two numbers are not both zero carries them in its key, so "B" with 1 and 7 is
  // asked for as "B 1/7".
  EXPECT_EQ(devices[1]["key"], "B 1/7");
  EXPECT_EQ(devices[2]["key"], "A001");

  const auto a000 = nlohmann::json::parse(*store.seriesJson("A000", std::nullopt, std::nullopt, 100));
  // A metric is two parallel lists, times first and then values.
  EXPECT_EQ(a000["metrics"]["rssi"], nlohmann::json::parse("[[1001, 1002, 1003], [-61, -62, -63]]"));
  EXPECT_EQ(a000["metrics"]["temperature"][1], nlohmann::json::parse("[20.5, 20.5, 21.5]"));
  EXPECT_EQ(a000["from"], 1001);
  EXPECT_EQ(a000["to"], 1003);

  // The end may lie beyond the last reading. rows counts only what falls in the range: here one
  // logged and one live reading.
  const auto range = nlohmann::json::parse(*store.seriesJson("A000", 1002, 1010, 100));
  EXPECT_EQ(range["rows"], 2);
  EXPECT_EQ(range["metrics"]["humidity"], nlohmann::json::parse("[[1002, 1003], [41, 40.25]]"));

  // A ranged iBeacon has RSSI over time and nothing else.
  const auto beacon = nlohmann::json::parse(*store.seriesJson("B 1/7", std::nullopt, std::nullopt, 100));
  // The logged point does carry a battery value of 80, but for this kind of device it is left out.
  // The metric is still listed with empty lists, whereas an unknown key gives no JSON at all.
  EXPECT_EQ(beacon["metrics"]["battery"], nlohmann::json::parse("[[], []]"));
  EXPECT_EQ(beacon["metrics"]["rssi"], nlohmann::json::parse("[[1001], [-70]]"));
  EXPECT_FALSE(store.seriesJson("nothing", std::nullopt, std::nullopt, 100));
}

TEST(LiveTable, APageIsSentOnlyWhatChangedSinceItLookedAndNotWhatTheStopReports) {
  SeriesStore store;
  LiveTable table("title", "sensor", [] { return Date(std::chrono::seconds(1010)); }, &store);
  auto a = sensor("A000", 1, -60);
  auto b = sensor("A001", 2, -61);
  table.beacon(0, *a);
  table.beacon(0, *b);
  // changesSince() both reads this and moves it forward, so each page keeps its own version, and
  // asking again at once returns no rows.
  std::uint64_t version = 0;
  auto all = nlohmann::json::parse(table.changesSince(version));
  ASSERT_EQ(all["rows"].size(), 2u);
  EXPECT_EQ(all["now"], 1010);
  EXPECT_EQ(all["rows"][1]["key"], "A001");
  EXPECT_EQ(all["rows"][1]["uniqueId"], "id-A001");
  EXPECT_EQ(all["rows"][1]["heard"], 1002);

  b->setEmergency(1);
  table.emergency(0, *b);
  auto changed = nlohmann::json::parse(table.changesSince(version));
  ASSERT_EQ(changed["rows"].size(), 1u);
  // The id is the row's place in order of first appearance. It stays the same, so a page can
  // update the row it already shows.
  EXPECT_EQ(changed["rows"][0]["id"], 1);
  EXPECT_EQ(changed["rows"][0]["emergency"], 1);
  EXPECT_TRUE(nlohmann::json::parse(table.changesSince(version))["rows"].empty());

  // From here on the table ignores reports, so a device marked lost by the shutdown itself does
  // not change the last picture. finish() then tells the page that nothing more will come.
  table.stopping();
  a->setStatusValue(2);
  table.beacon(0, *a);
  table.finish();
  auto last = nlohmann::json::parse(table.changesSince(version));
  EXPECT_TRUE(last["rows"].empty());
  EXPECT_EQ(last["finished"], true);
  EXPECT_EQ(nlohmann::json::parse(store.devicesJson()).size(), 2u);
}

TEST(LiveTable, SendersOfOpenFormatsComeWithTheirReadingWhenItChanges) {
  LiveTable table("title", "sensor", [] { return Date(std::chrono::seconds(1010)); }, nullptr);
  // docs.ruuvi.com's RAWv2 vector, and an AltBeacon at its reference RSSI.
  const auto ruuvi = *parseHexBytes("0512fc5394c37c0004fffc040cac364200cdcbb8334c884f");
  const auto altBeacon = *parseHexBytes("beac2f234454cf6d4a0fadf2f4911ba9ffa600010002c500");
  FormatReading reading;
  const std::string ruuviAddress = "CB:B8:33:4C:88:4F", altAddress = "D0:00:00:00:00:01";
  ASSERT_EQ(decodeFrame({FrameView::Kind::kManufacturerData, 0x0499, ruuvi, {}}, reading), DecodeStatus::kOk);
  table.formatReading(0, {ruuviAddress, -75, DecodeStatus::kOk, reading, {}});
  // The same object is filled again for the second frame. The first row must still show its own
  // values below, so the table cannot rely on the caller's object staying unchanged.
  ASSERT_EQ(decodeFrame({FrameView::Kind::kManufacturerData, 0x0118, altBeacon, {}}, reading), DecodeStatus::kOk);
  table.formatReading(0, {altAddress, -59, DecodeStatus::kOk, reading, {1.0, Proximity::kNear}});
  std::uint64_t version = 0;
  const auto all = nlohmann::json::parse(table.changesSince(version));
  ASSERT_EQ(all["readings"].size(), 2u);
  EXPECT_EQ(all["readings"][0]["format"], "ruuvi");
  EXPECT_TRUE(all["readings"][0]["reading"].get<std::string>().starts_with("temperature=24.300°C humidity=53.4900%"));
  // The first sender came without a distance, which becomes a JSON null and not an empty text.
  EXPECT_EQ(all["readings"][0]["distance"], nullptr);
  EXPECT_EQ(all["readings"][1]["distance"], "1.0 m near");
  EXPECT_EQ(all["readings"][1]["heard"], 1010);

  // Only the signal and the distance differ, which is enough to send the row again. Readings and
  // sensor rows are separate lists under one version, so rows stays empty.
  table.formatReading(0, {altAddress, -60, DecodeStatus::kOk, reading, {1.1, Proximity::kNear}});
  const auto changed = nlohmann::json::parse(table.changesSince(version));
  ASSERT_EQ(changed["readings"].size(), 1u);
  EXPECT_EQ(changed["readings"][0]["id"], 1);
  EXPECT_EQ(changed["readings"][0]["rssi"], -60);
  EXPECT_TRUE(changed["rows"].empty());
}

TEST(LiveTable, ReadingsArriveFromEngineThreadsWhileAPageReads) {
  SeriesStore store;
  LiveTable table("title", "sensor", [] { return Date(std::chrono::seconds(1)); }, &store);
  constexpr int kThreads = 4, kReadings = 2000;
  std::atomic<int> running{kThreads};
  std::vector<std::thread> engine;
  for (int t = 0; t < kThreads; ++t) {
    engine.emplace_back([&, t] {
      // Each thread changes only its own record and key, so what is shared is the table and the
      // store behind it.
      auto record = sensor("S" + std::to_string(t), 0, -50);
      for (int i = 0; i < kReadings; ++i) {
        record->setStatusUpdatedDate(Date(std::chrono::seconds(1000 + i)));
        table.beacon(0, *record);
      }
      --running;
    });
  }
  std::uint64_t version = 0;
  while (running > 0) {
    table.changesSince(version);
    store.seriesJson("S0", std::nullopt, std::nullopt, 50);
    // The short limit brings the loop back to check running even when no change arrives any more.
    table.waitForChange(version, std::chrono::milliseconds(1));
  }
  for (auto& thread : engine) thread.join();
  const auto devices = nlohmann::json::parse(store.devicesJson());
  ASSERT_EQ(devices.size(), static_cast<std::size_t>(kThreads));
  // Not one of the 2000 readings may be lost or merged, even though they differ only in time.
  // Nothing is flushed after the joins, so each must be in the store by the time beacon() returns.
  for (const auto& device : devices) EXPECT_EQ(device["rows"], kReadings);
}

}  // namespace
}  // namespace ovt::tool::web
