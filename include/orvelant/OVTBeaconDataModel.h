// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "orvelant/SensorDictionary.h"
#include "orvelant/export.h"

namespace ovt {

namespace detail {
class RecordBuilder;
}

/// The beacon record: the state of one sensor or iBeacon as the engine knows it.
///
/// beaconType: 1 sensor heard by advertisement, 2 iBeacon found by ranging, 0 none.
/// status: 1 present, 2 lost, 0 none. A text that is none (std::nullopt) differs from
/// the empty text. Records are shared (std::shared_ptr) and have no locking: a record
/// of the engine's list that the application reads outside a delegate callback may be
/// changed by the engine meanwhile.
class OVT_EXPORT OVTBeaconDataModel {
 public:
  using Text = std::optional<std::string>;

  /// Every number 0, every text and the date none.
  OVTBeaconDataModel() = default;

  /// Builds a new record from a sensor dictionary, or from none (all numbers 0, all texts
  /// and the date none). Each field is read from its own key only; other keys are ignored.
  /// Number fields: absent or the null marker give 0; numbers convert as the platform's
  /// intValue does (truncated to signed 32 bits, widened with sign; beaconType keeps the
  /// widened bits, so -1 gives all 64 bits set); a text gives the integer it starts with
  /// (0 when none, clamped to the 32-bit range); a date gives 0.
  /// Text fields: absent gives none, the null marker gives "", a text is taken as it is,
  /// a number gives its decimal text, a date its local "yyyy-MM-dd HH:mm:ss" text.
  /// The date: a date is taken; a text "yyyy-MM-dd HH:mm:ss" is read as local time (the
  /// form the sensor log hands back); anything else, and absent, give none.
  /// Never fails; reads the dictionary only, on the caller's thread.
  static std::shared_ptr<OVTBeaconDataModel> initWithDictionary(const SensorDictionary* dictionary);
  static std::shared_ptr<OVTBeaconDataModel> initWithDictionary(const SensorDictionary& dictionary) {
    return initWithDictionary(&dictionary);
  }

  std::uint64_t beaconType() const { return beaconType_; }
  const Text& beaconId() const { return beaconId_; }
  const Text& uuid() const { return uuid_; }
  std::int64_t major() const { return major_; }
  std::int64_t minor() const { return minor_; }
  std::int64_t rssi() const { return rssi_; }
  std::int64_t txPower() const { return txPower_; }
  std::int64_t status() const { return status_; }
  const std::optional<Date>& statusUpdatedDate() const { return statusUpdatedDate_; }
  std::int64_t emergency() const { return emergency_; }
  std::int64_t battery() const { return battery_; }
  const Text& temperature() const { return temperature_; }
  const Text& humidity() const { return humidity_; }
  const Text& uniqueId() const { return uniqueId_; }
  const Text& tbd() const { return tbd_; }
  const Text& xAccel() const { return xAccel_; }
  const Text& yAccel() const { return yAccel_; }
  const Text& zAccel() const { return zAccel_; }

  void setStatusValue(std::int64_t v) { status_ = v; }
  void setRssiValue(std::int64_t v) { rssi_ = v; }
  void setStatusUpdatedDate(std::optional<Date> v) { statusUpdatedDate_ = v; }
  void setEmergency(std::int64_t v) { emergency_ = v; }
  void setBattery(std::int64_t v) { battery_ = v; }
  void setTemperature(const Text& v) { temperature_ = v; }
  void setHumidity(const Text& v) { humidity_ = v; }
  /// Sets uniqueId and beaconId, both to `v`.
  void setUniqueId(const Text& v) {
    uniqueId_ = v;
    beaconId_ = v;
  }
  void setTbd(const Text& v) { tbd_ = v; }
  void setXAccel(const Text& v) { xAccel_ = v; }
  void setYAccel(const Text& v) { yAccel_ = v; }
  void setZAccel(const Text& v) { zAccel_ = v; }

 private:
  friend class detail::RecordBuilder;  // builds records from dictionaries and log rows

  std::uint64_t beaconType_ = 0;
  Text beaconId_;
  Text uuid_;
  std::int64_t major_ = 0;
  std::int64_t minor_ = 0;
  std::int64_t rssi_ = 0;
  std::int64_t txPower_ = 0;
  std::int64_t status_ = 0;
  std::optional<Date> statusUpdatedDate_;
  std::int64_t emergency_ = 0;
  std::int64_t battery_ = 0;
  Text temperature_;
  Text humidity_;
  Text uniqueId_;
  Text tbd_;
  Text xAccel_;
  Text yAccel_;
  Text zAccel_;
};

using BeaconRecord = std::shared_ptr<OVTBeaconDataModel>;

}  // namespace ovt
