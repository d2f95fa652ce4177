#include <climits>
#include <cstdint>
#include <string_view>
#include <type_traits>

#include "orvelant/OVTBeaconDataModel.h"
#include "records/date_text.h"
#include "records/record_fields.h"

namespace ovt {

namespace {

using detail::RecordFieldValue;
using detail::RecordFieldKind;

// How a record reads a value of another kind than its field's:
// - a text under a number key gives the integer its text starts with (optional
//   whitespace, an optional sign, decimal digits), 0 when it starts with none,
//   clamped to the signed 32-bit range, as the platform's text intValue reads it;
// - a date under a number key gives 0: a date has no integer value;
// - a number under a text key gives its decimal text;
// - a date under a text key gives its local "yyyy-MM-dd HH:mm:ss" text, the form the
//   sensor log writes;
// - under "statusUpdatedDate", a date is taken, a text in the log's
//   "yyyy-MM-dd HH:mm:ss" local form is read back as that date, anything else (the
//   null marker included) gives none.

constexpr const char* kLogDatePattern = "%Y-%m-%d %H:%M:%S";

std::int32_t leadingInt32(std::string_view text) {
  std::size_t at = 0;
  while (at < text.size() && (text[at] == ' ' || (text[at] >= '\t' && text[at] <= '\r'))) ++at;
  bool negative = false;
  if (at < text.size() && (text[at] == '+' || text[at] == '-')) negative = text[at++] == '-';
  // Accumulated as a negative number so that INT32_MIN needs no special case.
  std::int64_t value = 0;
  for (; at < text.size() && text[at] >= '0' && text[at] <= '9'; ++at) {
    value = value * 10 - (text[at] - '0');
    if (value < INT32_MIN) return negative ? INT32_MIN : INT32_MAX;
  }
  if (negative) return static_cast<std::int32_t>(value);
  return value < -INT32_MAX ? INT32_MAX : static_cast<std::int32_t>(-value);
}

// The platform's intValue: numbers keep their low 32 bits, taken as signed.
std::int32_t intValue(const RecordFieldValue& value) {
  return std::visit(
      [](const auto& v) -> std::int32_t {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, std::int64_t> || std::is_same_v<T, std::uint64_t>) {
          return static_cast<std::int32_t>(v);
        } else if constexpr (std::is_same_v<T, std::string_view>) {
          return leadingInt32(v);
        } else {
          return 0;  // absent, the null marker, a date
        }
      },
      value);
}

OVTBeaconDataModel::Text text(const RecordFieldValue& value) {
  return std::visit(
      [](const auto& v) -> OVTBeaconDataModel::Text {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, std::monostate>) {
          return std::nullopt;
        } else if constexpr (std::is_same_v<T, std::string_view>) {
          return std::string(v);
        } else if constexpr (std::is_same_v<T, Date>) {
          return detail::formatLocalDate(v, kLogDatePattern);
        } else if constexpr (std::is_same_v<T, NullMarker>) {
          return std::string();
        } else {
          return std::to_string(v);
        }
      },
      value);
}

std::optional<Date> date(const RecordFieldValue& value) {
  if (const auto* d = std::get_if<Date>(&value)) return *d;
  if (const auto* t = std::get_if<std::string_view>(&value)) return detail::parseLocalDate(*t);
  return std::nullopt;
}

}  // namespace

BeaconRecord detail::RecordBuilder::make(const RecordFields& f) {
  auto record = std::make_shared<OVTBeaconDataModel>();
  forEachRecordFieldIndex([&](auto i) {
    auto& member = (*record).*std::get<i>(kMembers);
    using Member = std::decay_t<decltype(member)>;
    constexpr RecordFieldKind kind = kRecordFields[i].kind;
    const RecordFieldValue& value = f[i];
    if constexpr (kind == RecordFieldKind::Unsigned) {
      static_assert(std::is_same_v<Member, std::uint64_t>);
      // The unsigned type keeps the bits of the sign-widened value: -1 gives all bits set.
      member = static_cast<std::uint64_t>(std::int64_t{intValue(value)});
    } else if constexpr (kind == RecordFieldKind::Integer) {
      static_assert(std::is_same_v<Member, std::int64_t>);
      member = intValue(value);
    } else if constexpr (kind == RecordFieldKind::Text) {
      static_assert(std::is_same_v<Member, OVTBeaconDataModel::Text>);
      member = text(value);
    } else {
      static_assert(std::is_same_v<Member, std::optional<Date>>);
      member = date(value);
    }
  });
  return record;
}

std::shared_ptr<OVTBeaconDataModel> OVTBeaconDataModel::initWithDictionary(const SensorDictionary* dictionary) {
  if (dictionary == nullptr) return std::make_shared<OVTBeaconDataModel>();
  detail::RecordFields fields;
  for (std::size_t i = 0; i < fields.size(); ++i) {
    const auto it = dictionary->find(detail::kRecordFields[i].key);
    if (it == dictionary->end()) continue;
    fields[i] = std::visit(
        [](const auto& v) -> detail::RecordFieldValue {
          if constexpr (std::is_same_v<std::decay_t<decltype(v)>, std::string>) {
            return std::string_view(v);
          } else {
            return v;
          }
        },
        it->second);
  }
  return detail::RecordBuilder::make(fields);
}

}  // namespace ovt
