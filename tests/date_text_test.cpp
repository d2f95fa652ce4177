// SPDX-License-Identifier: Apache-2.0
#include "records/date_text.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <optional>
#include <ostream>
#include <string>

namespace ovt::detail {
namespace {

using namespace std::chrono_literals;

// Time zones as POSIX rules, so that the tests need no zone database.
constexpr const char* kSeoul = "KST-9";
// POSIX counts offsets westwards, so -1 is one hour ahead of UTC. Summer time runs from the last
// Sunday of March to the last Sunday of October, where week 5 means the last and day 0 is Sunday.
constexpr const char* kBerlin = "CET-1CEST,M3.5.0,M10.5.0/3";

// Changes the zone of the whole process, and tzset makes the C library take it up. Nothing
// restores it, so each test here sets its own zone first.
void useTimeZone(const char* zone) {
  setenv("TZ", zone, 1);
  tzset();
}

struct LocalDateCase {
  const char* zone;
  const char* text;
  std::optional<std::int64_t> secondsSince1970;  // nullopt: not a date
};

void PrintTo(const LocalDateCase& c, std::ostream* os) { *os << c.zone << " \"" << c.text << '"'; }

class LocalDateParsing : public ::testing::TestWithParam<LocalDateCase> {};

// A case without a time expects a refusal and ends early; the others are also formatted again, so
// their text must be in the exact form that the pattern produces.
TEST_P(LocalDateParsing, ReadsWallClockTextInTheLocalZone) {
  const LocalDateCase& c = GetParam();
  useTimeZone(c.zone);
  const auto date = parseLocalDate(c.text);
  if (!c.secondsSince1970) {
    EXPECT_EQ(date, std::nullopt) << c.text;
    return;
  }
  ASSERT_TRUE(date.has_value()) << c.text;
  EXPECT_EQ(*date, Date(std::chrono::seconds(*c.secondsSince1970))) << c.text;
  // What is read back renders as the same text.
  EXPECT_EQ(formatLocalDate(*date, "%Y-%m-%d %H:%M:%S"), c.text);
}

// Seoul is nine hours ahead, so 09:05:07 there is 00:05:07 UTC, 307 seconds into the day. The
// refused dates matter because mktime would quietly roll 2023-02-29 over to 1 March.
INSTANTIATE_TEST_SUITE_P(
    Cases, LocalDateParsing,
    ::testing::Values(LocalDateCase{kSeoul, "2016-03-14 09:05:07", 1457913907},
                      LocalDateCase{kSeoul, "1970-01-01 08:59:59", -1},  // mktime's error value, yet a real time
                      LocalDateCase{kSeoul, "2024-02-29 23:59:59", 1709218799},
                      LocalDateCase{kBerlin, "2016-01-15 12:00:00", 1452855600},  // winter: UTC+1
                      LocalDateCase{kBerlin, "2016-07-15 12:00:00", 1468576800},  // summer: UTC+2
                      LocalDateCase{kSeoul, "2023-02-29 00:00:00", std::nullopt},
                      LocalDateCase{kSeoul, "2016-13-01 00:00:00", std::nullopt},
                      LocalDateCase{kSeoul, "2016-03-14 24:00:00", std::nullopt},
                      LocalDateCase{kSeoul, "2016-03-14 09:60:00", std::nullopt},
                      LocalDateCase{kSeoul, "2016-03-14T09:05:07", std::nullopt},
                      LocalDateCase{kSeoul, "2016-03-14 09:05:07 ", std::nullopt},
                      LocalDateCase{kSeoul, "2016-3-14 09:05:07", std::nullopt},
                      LocalDateCase{kSeoul, "2016-03-14 +9:05:07", std::nullopt},
                      LocalDateCase{kSeoul, "20160314090507", std::nullopt}, LocalDateCase{kSeoul, "", std::nullopt}));

TEST(LocalDateFormatting, RendersBothLogPatternsInLocalTime) {
  useTimeZone(kSeoul);
  const Date date = Date(1457913907s) + 999ms;  // the fraction is dropped, not rounded
  EXPECT_EQ(formatLocalDate(date, "%Y-%m-%d %H:%M:%S"), "2016-03-14 09:05:07");
  EXPECT_EQ(formatLocalDate(date, "%Y%m%d%H%M%S"), "20160314090507");
}

TEST(LocalDateFormatting, FractionBefore1970RoundsTowardsThePast) {
  useTimeZone(kSeoul);
  // One millisecond before 1970 lies in second -1, which is 08:59:59 in Seoul. Cutting the
  // fraction off towards zero would give 09:00:00 instead.
  EXPECT_EQ(formatLocalDate(Date(-1ms), "%Y-%m-%d %H:%M:%S"), "1970-01-01 08:59:59");
}

}  // namespace
}  // namespace ovt::detail
