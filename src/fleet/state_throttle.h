// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <unordered_map>

#include "orvelant/OVTBeaconDataModel.h"

namespace ovt::fleet::detail {

// What one report of a record means to the gateway.
struct ReportedChange {
  bool first = false;    // the first report of this sensor here
  bool lost = false;     // the engine reports it lost
  bool found = false;    // reported again after it was lost
  bool stateDue = false; // its retained state is to be published now
};

// Decides when a sensor's retained state goes out: at most once per interval, and at
// once when something a consumer acts on changed. That is: its first report, lost,
// found again, an emergency raised or cleared, or a reading that moved past its
// deadband since the state last published (kTemperatureDeadband °C, kHumidityDeadband
// points of relative humidity, kBatteryDeadband points of battery). Not thread-safe.
class StateThrottle {
 public:
  static constexpr double kTemperatureDeadband = 0.5;
  static constexpr double kHumidityDeadband = 3.0;
  static constexpr std::int64_t kBatteryDeadband = 5;

  explicit StateThrottle(std::chrono::milliseconds interval) : interval_(interval) {}

  // `now` is the gateway clock's time of the report. A due state counts as published.
  ReportedChange report(const std::string& key, const OVTBeaconDataModel& record, Date now);
  // Another gateway published the sensor as lost: when this one still hears it, its
  // next report's state is due at once, so that the fleet's state says it is there.
  void lostElsewhere(const std::string& key);

 private:
  struct Published {
    Date at;
    std::optional<double> temperature;
    std::optional<double> humidity;
    std::int64_t battery = 0;
  };
  struct Sensor {
    std::int64_t status = 0;
    std::int64_t emergency = 0;
    std::optional<Published> published;
  };

  bool movedPastDeadband(const Published& last, const OVTBeaconDataModel& record) const;

  std::chrono::milliseconds interval_;
  std::unordered_map<std::string, Sensor> sensors_;
};

}  // namespace ovt::fleet::detail
