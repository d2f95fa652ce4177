#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "orvelant/SensorDictionary.h"
#include "orvelant/export.h"

namespace ovt {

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

  /// Builds a record from a sensor dictionary, or from none. Number fields: absent or
  /// the null marker give 0; other values convert as the platform's intValue does
  /// (truncated to signed 32 bits, widened with sign; beaconType keeps the widened bits).
  /// Text fields: the null marker gives "", absent gives none, a text is taken as it is.
  /// The date: a date is taken, absent gives none. Other keys are ignored.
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
