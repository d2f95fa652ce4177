/*
 * Checks which point indices minMaxPerColumn keeps when a series is thinned to a number of
 * columns. A table gives small inputs with the exact indices expected, one generated test for each
 * row. A long sine wave with two planted spikes then checks the size limit, the order and that the
 * spikes survive.
 */
#include "web/downsample.h"

#include <gtest/gtest.h>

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

struct Case {
  const char* what;
  std::vector<float> values;  // at times 0, 1, 2, ...
  double from, to;
  std::size_t columns;
  // Indices into `values`, ascending.
  std::vector<std::size_t> kept;
};

// gtest finds this by the type's namespace and prints the name in place of the struct's raw bytes.
void PrintTo(const Case& c, std::ostream* out) { *out << c.what; }

class MinMaxPerColumn : public ::testing::TestWithParam<Case> {};

TEST_P(MinMaxPerColumn, KeepsTheLowestAndHighestOfEachColumnInTimeOrder) {
  const Case& c = GetParam();
  std::vector<double> times;
  for (std::size_t i = 0; i < c.values.size(); ++i) times.push_back(static_cast<double>(i));
  EXPECT_EQ(minMaxPerColumn(times, c.values, c.from, c.to, c.columns), c.kept) << c.what;
}

// In "min before max" the first column keeps 0 at index 1 and 9 at 3, the second 8 at 5 and 1 at
// 6, in time order and not lowest first. Among equal values the first wins: "max before min" has 8
// at 4 and 5 and keeps 4. A flat column has its lowest and highest at one index, listed once.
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
      std::string name;
      for (const char* c = info.param.what; *c; ++c) {
        // gtest allows only letters, digits and underscores in test names, so "one column" becomes
        // "onecolumn".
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
  // The wave stays within 100 either way, so each spike is the extreme of its column, which holds
  // about 1250 points.
  values[123456] = 1000;
  values[654321] = -1000;
  const auto kept = minMaxPerColumn(times, values, 0, times.back(), 800);
  // Two for each of the 800 columns at most; the lower bound catches a result that leaves columns
  // empty.
  EXPECT_LE(kept.size(), 1600u);
  EXPECT_GE(kept.size(), 800u);
  EXPECT_TRUE(std::is_sorted(kept.begin(), kept.end()));
  EXPECT_NE(std::find(kept.begin(), kept.end(), 123456u), kept.end());
  EXPECT_NE(std::find(kept.begin(), kept.end(), 654321u), kept.end());
}

}  // namespace
}  // namespace ovt::tool::web
