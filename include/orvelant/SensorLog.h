// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "orvelant/ManagedObject.h"
#include "orvelant/SensorDictionary.h"
#include "orvelant/export.h"

namespace ovt {

/// One logged sensor reading: a row of the "SensorLog" entity. Each attribute holds the
/// beacon record field of the same name at the moment it was logged; every attribute
/// may be empty (std::nullopt). See ManagedObject for ownership and threads.
class OVT_EXPORT SensorLog final : public ManagedObject {
 public:
  using Text = std::optional<std::string>;
  using Number = std::optional<std::int64_t>;

  // Static, so code that has no row at hand can name the entity; entityName() returns this same
  // constant, which keeps the two from differing.
  static constexpr std::string_view kEntityName = "SensorLog";

  /// Made by the store only.
  explicit SensorLog(const detail::ObjectKey& key) : ManagedObject(key) {}
  std::string_view entityName() const override { return kEntityName; }

  // The getters return references into this row, so a later setter call changes what a held
  // reference shows; copy the value to keep it.
  const std::optional<std::uint64_t>& beaconType() const { return beaconType_; }
  const Text& beaconId() const { return beaconId_; }
  const Text& uuid() const { return uuid_; }
  const Number& major() const { return major_; }
  const Number& minor() const { return minor_; }
  const Number& rssi() const { return rssi_; }
  const Number& txPower() const { return txPower_; }
  const Number& status() const { return status_; }
  // readSensorLogSeries() leaves out a row where this is empty, though the row itself can still
  // exist in the log.
  const std::optional<Date>& statusUpdatedDate() const { return statusUpdatedDate_; }
  const Number& emergency() const { return emergency_; }
  const Number& battery() const { return battery_; }
  // An engaged optional can still hold "", which SensorPayload gives when both bytes are 0, so
  // check for both before parsing a number. Payload bytes 29 09 read little-endian as 0x0929 =
  // 2345, giving "23.45".
  const Text& temperature() const { return temperature_; }
  const Text& humidity() const { return humidity_; }
  const Text& uniqueId() const { return uniqueId_; }
  const Text& tbd() const { return tbd_; }
  const Text& xAccel() const { return xAccel_; }
  const Text& yAccel() const { return yAccel_; }
  const Text& zAccel() const { return zAccel_; }

  // Each setter goes through change() instead of assigning the field, so that ManagedObject takes
  // part in the write; a direct assignment would bypass it. Passing std::nullopt empties the
  // attribute.
  void setBeaconType(std::optional<std::uint64_t> v) { change(beaconType_, v); }
  void setBeaconId(Text v) { change(beaconId_, std::move(v)); }
  void setUuid(Text v) { change(uuid_, std::move(v)); }
  void setMajor(Number v) { change(major_, v); }
  void setMinor(Number v) { change(minor_, v); }
  void setRssi(Number v) { change(rssi_, v); }
  void setTxPower(Number v) { change(txPower_, v); }
  void setStatus(Number v) { change(status_, v); }
  void setStatusUpdatedDate(std::optional<Date> v) { change(statusUpdatedDate_, v); }
  void setEmergency(Number v) { change(emergency_, v); }
  void setBattery(Number v) { change(battery_, v); }
  void setTemperature(Text v) { change(temperature_, std::move(v)); }
  void setHumidity(Text v) { change(humidity_, std::move(v)); }
  void setUniqueId(Text v) { change(uniqueId_, std::move(v)); }
  void setTbd(Text v) { change(tbd_, std::move(v)); }
  void setXAccel(Text v) { change(xAccel_, std::move(v)); }
  void setYAccel(Text v) { change(yAccel_, std::move(v)); }
  void setZAccel(Text v) { change(zAccel_, std::move(v)); }

 private:
  // Unsigned, unlike the Number attributes, so values above the signed 64-bit maximum fit.
  std::optional<std::uint64_t> beaconType_;
  Text beaconId_;
  Text uuid_;
  // Empty and 0 are different states here, whereas SensorLogSeries has a plain integer for major
  // and minor.
  Number major_;
  Number minor_;
  Number rssi_;
  Number txPower_;
  Number status_;
  std::optional<Date> statusUpdatedDate_;
  Number emergency_;
  Number battery_;
  Text temperature_;
  Text humidity_;
  Text uniqueId_;
  Text tbd_;
  // Signed decimal text in the payload's form: bytes FF 38 read big-endian give -200. Compare as
  // numbers, since as text "10" sorts before "9".
  Text xAccel_;
  Text yAccel_;
  Text zAccel_;
};

}  // namespace ovt
