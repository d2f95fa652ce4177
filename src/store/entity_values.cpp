/*
 * Converts store objects to and from flat lists of attribute values, with a make and a view
 * function per entity. The position is the contract: v[i] must mean the same attribute in both
 * functions and in the entity's attribute list, so a reordering has to change all of them
 * together. Making copies texts and bytes into the object, while viewing yields values that point
 * into the object and hold as long as it lives unchanged.
 */
#include "store/entity_values.h"

#include "orvelant/OVTUserDataModel.h"
#include "orvelant/SensorLog.h"

namespace ovt::detail {
namespace {

// A value of another type counts as absent rather than as an error, so the attribute is left
// unset.
std::optional<std::int64_t> number(const AttributeValue& v) {
  if (const auto* n = std::get_if<std::int64_t>(&v)) return *n;
  return std::nullopt;
}

// Copies the text, because the view may point into a database row that is gone after the next
// step.
std::optional<std::string> text(const AttributeValue& v) {
  if (const auto* t = std::get_if<std::string_view>(&v)) return std::string(*t);
  return std::nullopt;
}

AttributeValue view(const std::optional<std::int64_t>& n) { return n ? AttributeValue(*n) : AttributeValue(); }
AttributeValue view(const std::optional<std::string>& t) {
  return t ? AttributeValue(std::string_view(*t)) : AttributeValue();
}

}  // namespace

// Needs 18 values, v[0] to v[17]. A list of absent values gives an object with nothing set, which
// is how new objects are made.
std::shared_ptr<ManagedObject> makeSensorLog(std::span<const AttributeValue> v) {
  auto log = std::make_shared<SensorLog>(ObjectKey{});
  // beaconType is unsigned; its 64 bits are kept in the signed column unchanged.
  if (auto type = number(v[0])) log->setBeaconType(static_cast<std::uint64_t>(*type));
  log->setBeaconId(text(v[1]));
  log->setUuid(text(v[2]));
  log->setMajor(number(v[3]));
  log->setMinor(number(v[4]));
  log->setRssi(number(v[5]));
  log->setTxPower(number(v[6]));
  log->setStatus(number(v[7]));
  if (const auto* date = std::get_if<Date>(&v[8])) log->setStatusUpdatedDate(*date);
  log->setEmergency(number(v[9]));
  log->setBattery(number(v[10]));
  log->setTemperature(text(v[11]));
  log->setHumidity(text(v[12]));
  log->setUniqueId(text(v[13]));
  log->setTbd(text(v[14]));
  log->setXAccel(text(v[15]));
  log->setYAccel(text(v[16]));
  log->setZAccel(text(v[17]));
  return log;
}

void viewSensorLog(const ManagedObject& object, std::span<AttributeValue> v) {
  // The cast is unchecked: the caller must pass an object of this entity.
  const auto& log = static_cast<const SensorLog&>(object);
  // Keeps the bits, not the number: 18446744073709551615 becomes -1 here, and makeSensorLog()
  // turns -1 back into 18446744073709551615.
  v[0] = log.beaconType() ? AttributeValue(static_cast<std::int64_t>(*log.beaconType())) : AttributeValue();
  v[1] = view(log.beaconId());
  v[2] = view(log.uuid());
  v[3] = view(log.major());
  v[4] = view(log.minor());
  v[5] = view(log.rssi());
  v[6] = view(log.txPower());
  v[7] = view(log.status());
  v[8] = log.statusUpdatedDate() ? AttributeValue(*log.statusUpdatedDate()) : AttributeValue();
  v[9] = view(log.emergency());
  v[10] = view(log.battery());
  v[11] = view(log.temperature());
  v[12] = view(log.humidity());
  v[13] = view(log.uniqueId());
  v[14] = view(log.tbd());
  v[15] = view(log.xAccel());
  v[16] = view(log.yAccel());
  v[17] = view(log.zAccel());
}

std::shared_ptr<ManagedObject> makeUserDataModel(std::span<const AttributeValue> v) {
  auto tag = std::make_shared<OVTUserDataModel>(ObjectKey{});
  tag->setUuid(text(v[0]));
  // An empty span sets empty data, which stays distinct from an absent value, where the data
  // remains unset.
  if (const auto* bytes = std::get_if<std::span<const std::uint8_t>>(&v[1])) {
    tag->setUserData(OVTUserDataModel::Bytes(bytes->begin(), bytes->end()));
  }
  return tag;
}

void viewUserDataModel(const ManagedObject& object, std::span<AttributeValue> v) {
  const auto& tag = static_cast<const OVTUserDataModel&>(object);
  v[0] = view(tag.uuid());
  v[1] = tag.userData() ? AttributeValue(std::span<const std::uint8_t>(*tag.userData())) : AttributeValue();
}

}  // namespace ovt::detail
