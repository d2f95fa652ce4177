// SPDX-License-Identifier: Apache-2.0
#include "records/date_text.h"

#include <array>
#include <chrono>
#include <ctime>

namespace ovt::detail {

// Converts dates to local wall-clock text and back through the C library's time functions.
// Formatting goes from whole seconds to broken-down local time to text, and gives an empty string
// when the local time cannot be computed or the text does not fit the buffer. Parsing checks the
// layout and each field's range itself, because mktime would roll an impossible date over into a
// neighbouring one.
std::string formatLocalDate(Date date, const char* strftimePattern) {
  const auto seconds = std::chrono::floor<std::chrono::seconds>(date).time_since_epoch().count();
  const std::time_t time = static_cast<std::time_t>(seconds);
  std::tm local{};
  if (localtime_r(&time, &local) == nullptr) return {};
  std::array<char, 128> buffer{};
  const std::size_t length = std::strftime(buffer.data(), buffer.size(), strftimePattern, &local);
  return std::string(buffer.data(), length);
}

namespace {

// The value of `count` decimal digits at `text[at]`, or -1 when one is not a digit.
int digitsAt(std::string_view text, std::size_t at, std::size_t count) {
  // The caller must keep at + count within the text. A sign is not a digit, so -1 cannot be
  // mistaken for a parsed value.
  int value = 0;
  for (std::size_t i = at; i < at + count; ++i) {
    if (text[i] < '0' || text[i] > '9') return -1;
    value = value * 10 + (text[i] - '0');
  }
  return value;
}

bool isLeapYear(int year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

int daysInMonth(int year, int month) {
  static constexpr std::array<int, 12> kDays{31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // The month must already be 1 to 12, since it indexes the table.
  return month == 2 && isLeapYear(year) ? 29 : kDays[static_cast<std::size_t>(month - 1)];
}

}  // namespace

std::optional<Date> parseLocalDate(std::string_view text) {
  // "yyyy-MM-dd HH:mm:ss"
  if (text.size() != 19 || text[4] != '-' || text[7] != '-' || text[10] != ' ' || text[13] != ':' || text[16] != ':') {
    return std::nullopt;
  }
  const int year = digitsAt(text, 0, 4);
  const int month = digitsAt(text, 5, 2);
  const int day = digitsAt(text, 8, 2);
  const int hour = digitsAt(text, 11, 2);
  const int minute = digitsAt(text, 14, 2);
  const int second = digitsAt(text, 17, 2);
  // The month is tested before daysInMonth uses it as an index. For 2016-02-30 the limit is 29, so
  // the day is refused; a leap second written as 60 is refused too.
  if (year < 0 || month < 1 || month > 12 || day < 1 || day > daysInMonth(year, month) || hour < 0 || hour > 23 ||
      minute < 0 || minute > 59 || second < 0 || second > 59) {
    return std::nullopt;
  }
  std::tm local{};
  // tm counts years from 1900 and months from 0: 2016-02 is stored as 116 and 1.
  local.tm_year = year - 1900;
  local.tm_mon = month - 1;
  local.tm_mday = day;
  local.tm_hour = hour;
  local.tm_min = minute;
  local.tm_sec = second;
  local.tm_isdst = -1;  // let the time zone decide whether daylight saving applies
  local.tm_wday = -1;   // mktime sets it on success; -1 can also be a valid result
  const std::time_t time = std::mktime(&local);
  // One second before the epoch is also -1, so the result alone does not show a failure.
  if (time == static_cast<std::time_t>(-1) && local.tm_wday == -1) return std::nullopt;
  return Date(std::chrono::seconds(time));
}

}  // namespace ovt::detail
