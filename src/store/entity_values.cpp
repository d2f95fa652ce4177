/*
 * Converts the store's two kinds of objects to and from rows of attribute values. The make
 * functions copy text and bytes out of the values into a new object, while the view functions fill
 * a caller's span with views into the object, which hold only as long as the object stays
 * unchanged. Position is the sole link between a value and its field, so both directions must keep
 * the same order.
 */
#include "store/entity_values.h"

#include "orvelant/OVTUserDataModel.h"
#include "orvelant/SensorLog.h"
#include "store/sensor_log_fields.h"

namespace ovt::detail {
namespace {

// A null or a value of another type gives nullopt, so a missing number stays distinct from 0.
std::optional<std::int64_t> number(const AttributeValue& v) {
  if (const auto* n = std::get_if<std::int64_t>(&v)) return *n;
  return std::nullopt;
}

std::optional<std::string> text(const AttributeValue& v) {
  if (const auto* t = std::get_if<std::string_view>(&v)) return std::string(*t);
  return std::nullopt;
}

AttributeValue view(const std::optional<std::int64_t>& n) { return n ? AttributeValue(*n) : AttributeValue(); }
// Unsigned: its bits in the signed column.
AttributeValue view(const std::optional<std::uint64_t>& n) {
  return n ? AttributeValue(static_cast<std::int64_t>(*n)) : AttributeValue();
}
AttributeValue view(const std::optional<Date>& date) { return date ? AttributeValue(*date) : AttributeValue(); }
// Refers to the caller's string, so `t` must outlive the returned value.
AttributeValue view(const std::optional<std::string>& t) {
  return t ? AttributeValue(std::string_view(*t)) : AttributeValue();
}

}  // namespace

std::shared_ptr<ManagedObject> makeSensorLog(std::span<const AttributeValue> v) {
  auto log = std::make_shared<SensorLog>(ObjectKey{});
  // The index is a compile-time constant, which lets each field pick its accessor and its branch
  // by type.
  forEachRecordFieldIndex([&](auto i) {
    const auto set = std::get<i>(kSensorLogAccessors).second;
    constexpr RecordFieldKind kind = kRecordFields[i].kind;
    if constexpr (kind == RecordFieldKind::Unsigned) {
      // Its 64 bits are kept in the signed column unchanged.
      if (auto n = number(v[i])) ((*log).*set)(static_cast<std::uint64_t>(*n));
    } else if constexpr (kind == RecordFieldKind::Integer) {
      ((*log).*set)(number(v[i]));
    } else if constexpr (kind == RecordFieldKind::Text) {
      ((*log).*set)(text(v[i]));
    } else {
      if (const auto* date = std::get_if<Date>(&v[i])) ((*log).*set)(*date);
    }
  });
  return log;
}

void viewSensorLog(const ManagedObject& object, std::span<AttributeValue> v) {
  const auto& log = static_cast<const SensorLog&>(object);
  forEachRecordFieldIndex([&](auto i) { v[i] = view((log.*std::get<i>(kSensorLogAccessors).first)()); });
}

std::shared_ptr<ManagedObject> makeUserDataModel(std::span<const AttributeValue> v) {
  auto tag = std::make_shared<OVTUserDataModel>(ObjectKey{});
  tag->setUuid(text(v[0]));
  // A null leaves the user data unset, while a blob of length zero sets it to an empty vector.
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
