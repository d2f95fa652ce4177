// SPDX-License-Identifier: Apache-2.0
#include "fleet/state_throttle.h"

#include <cmath>
#include <cstdlib>

namespace ovt::fleet::detail {
namespace {

// Judges each report of a sensor against the state last published for it. report() updates status
// and emergency every time, but the published readings only when a state is due, so a slow drift
// adds up until it passes the deadband. lostElsewhere() clears the published state, which makes
// the next report due. Text without a leading number counts as no reading.
std::optional<double> number(const OVTBeaconDataModel::Text& text) {
  if (!text) return std::nullopt;
  char* end = nullptr;
  const double value = std::strtod(text->c_str(), &end);
  if (end == text->c_str()) return std::nullopt;
  return value;
}

// A reading that appeared or went, or moved by `band` or more.
bool moved(const std::optional<double>& last, const std::optional<double>& now, double band) {
  if (last.has_value() != now.has_value()) return true;
  return last && std::fabs(*now - *last) >= band;
}

}  // namespace

bool StateThrottle::movedPastDeadband(const Published& last, const OVTBeaconDataModel& record) const {
  return moved(last.temperature, number(record.temperature()), kTemperatureDeadband) ||
         moved(last.humidity, number(record.humidity()), kHumidityDeadband) ||
         std::llabs(record.battery() - last.battery) >= kBatteryDeadband;
}

ReportedChange StateThrottle::report(const std::string& key, const OVTBeaconDataModel& record, Date now) {
  auto [at, first] = sensors_.try_emplace(key);
  Sensor& sensor = at->second;
  ReportedChange change;
  change.first = first;
  // A new sensor starts with status 0, so one whose first report has status 2 is both first and
  // lost.
  change.lost = record.status() == 2 && sensor.status != 2;
  change.found = !first && sensor.status == 2 && record.status() != 2;
  const bool emergencyChanged = !first && record.emergency() != sensor.emergency;
  sensor.status = record.status();
  sensor.emergency = record.emergency();
  // The test for a missing published state must stand before the two that read it. With 20.0 °C
  // published, 20.3 waits for the interval and 20.5 is due at once.
  change.stateDue = first || change.lost || change.found || emergencyChanged || !sensor.published ||
                    now - sensor.published->at >= interval_ || movedPastDeadband(*sensor.published, record);
  if (change.stateDue) sensor.published = Published{now, number(record.temperature()), number(record.humidity()), record.battery()};
  return change;
}

void StateThrottle::lostElsewhere(const std::string& key) {
  auto at = sensors_.find(key);
  if (at != sensors_.end() && at->second.status != 2) at->second.published.reset();
}

}  // namespace ovt::fleet::detail
