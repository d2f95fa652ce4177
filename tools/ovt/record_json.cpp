// SPDX-License-Identifier: Apache-2.0
#include "record_json.h"

#include <fmt/format.h>

#include <ctime>

namespace ovt::tool {
namespace {

// The text of one whole second, kept because consecutive records mostly share it.
struct SecondText {
  // Dividing a 64-bit millisecond count by 1000 can't reach this value, so a thread's first call
  // misses the cache and fills both texts.
  std::int64_t second = INT64_MIN;
  std::string dateTime;  // "2026-03-14T09:05:07"
  std::string offset;    // "+09:00"
};

}  // namespace

void appendIsoDate(std::string& out, Date date) {
  using namespace std::chrono;
  const auto ms = duration_cast<milliseconds>(date.time_since_epoch()).count();
  // Rounds down before 1970 too, where plain division would round towards zero: -1 ms gives second
  // -1 and 999 ms, and -1000 ms gives second -1 and 0 ms. The milliseconds left over are therefore
  // from 0 to 999.
  const std::int64_t second = ms >= 0 ? ms / 1000 : (ms - 999) / 1000;
  // One cache per thread, so writers on several threads need no lock.
  thread_local SecondText cache;
  if (cache.second != second) {
    const std::time_t t = static_cast<std::time_t>(second);
    std::tm local{};
    localtime_r(&t, &local);
    const long offsetMinutes = local.tm_gmtoff / 60;
    cache.second = second;
    cache.dateTime = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", local.tm_year + 1900, local.tm_mon + 1,
                                 local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
    // The sign is written apart from the digits, which come from the absolute value: -210 minutes
    // gives "-03:30".
    cache.offset = fmt::format("{}{:02}:{:02}", offsetMinutes < 0 ? '-' : '+', std::abs(offsetMinutes) / 60,
                               std::abs(offsetMinutes) % 60);
  }
  const auto millis = static_cast<int>(ms - second * 1000);
  out += cache.dateTime;
  out += '.';
  // Three digits with leading zeros, written without a format call for each record: 7 ms gives
  // "007".
  out += static_cast<char>('0' + millis / 100);
  out += static_cast<char>('0' + millis / 10 % 10);
  out += static_cast<char>('0' + millis % 10);
  out += cache.offset;
}

void writeRecord(JsonWriter& json, const OVTBeaconDataModel& record) {
  json.beginObject();
  json.key("beaconType").value(record.beaconType());
  json.key("beaconId").value(record.beaconId());
  json.key("uuid").value(record.uuid());
  json.key("major").value(record.major());
  json.key("minor").value(record.minor());
  json.key("rssi").value(record.rssi());
  json.key("txPower").value(record.txPower());
  json.key("emergency").value(record.emergency());
  json.key("battery").value(record.battery());
  json.key("temperature").value(record.temperature());
  json.key("humidity").value(record.humidity());
  json.key("uniqueId").value(record.uniqueId());
  json.key("tbd").value(record.tbd());
  json.key("status").value(record.status());
  if (const auto& date = record.statusUpdatedDate()) {
    // Reused by the thread's later records to keep its capacity; it must be cleared first because
    // appendIsoDate() only appends.
    thread_local std::string text;
    text.clear();
    appendIsoDate(text, *date);
    json.key("statusUpdatedDate").value(text);
  } else {
    json.key("statusUpdatedDate").null();
  }
  json.key("xAccel").value(record.xAccel());
  json.key("yAccel").value(record.yAccel());
  json.key("zAccel").value(record.zAccel());
  json.endObject();
}

}  // namespace ovt::tool
