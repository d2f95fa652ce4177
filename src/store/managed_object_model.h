// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "orvelant/SensorDictionary.h"

namespace ovt {

class ManagedObject;

namespace detail {

// Unsigned: a 64-bit unsigned number, its bits kept in a signed INTEGER column.
enum class AttributeKind { Integer, Unsigned, Text, Date, Bytes };

struct AttributeDescription {
  std::string_view name;
  AttributeKind kind;
};

// One attribute's value as a view of where it is kept (a row of a statement or a store
// object); monostate is "no value".
using AttributeValue =
    std::variant<std::monostate, std::int64_t, std::string_view, Date, std::span<const std::uint8_t>>;

// An entity: its table and attributes (one column each, named as the attribute, in
// this order), and the conversion between its objects and attribute values.
struct EntityDescription {
  std::string_view name;
  std::span<const AttributeDescription> attributes;
  // A new object (not yet in a context) holding `values`.
  std::shared_ptr<ManagedObject> (*makeObject)(std::span<const AttributeValue> values);
  // Views of `object`'s values, valid while the object is unchanged.
  void (*viewValues)(const ManagedObject& object, std::span<AttributeValue> values);

  // The index of the attribute called `name`, if there is one.
  std::optional<std::size_t> attributeIndex(std::string_view attribute) const;
};

}  // namespace detail

// The object model "ServiceModel": the two entities and the identity written into the
// store file's header, so that a file of another model or version is recognised
// before anything in it is touched.
class ManagedObjectModel {
 public:
  static constexpr std::string_view kName = "ServiceModel";
  // "OVTS" in the SQLite header's application_id field.
  static constexpr std::int32_t kApplicationId = 0x4F565453;
  static constexpr std::int32_t kVersion = 1;

  // The one model; immutable, so it is safe to share between threads.
  static const ManagedObjectModel& shared();

  std::span<const detail::EntityDescription> entities() const;
  const detail::EntityDescription* entity(std::string_view name) const;
  const detail::EntityDescription& sensorLog() const;
  const detail::EntityDescription& userDataModel() const;
  // CREATE statements of the tables, run once in the transaction that stamps a new file.
  std::string schemaSql() const;
};

namespace detail {

// What the first bytes of a store file say about it.
struct StoreFileIdentity {
  // Blank: a SQLite database of one page, unstamped: nothing in it (a new store's first
  // commit sets its page options alone, before the one that writes the schema).
  enum class Verdict { Missing, Empty, Blank, ThisModel, NotSqlite, OtherModel, OtherVersion, Unreadable };
  explicit StoreFileIdentity(Verdict v, std::int32_t application = 0, std::int32_t modelVersion = 0,
                             std::string why = {})
      : verdict(v), applicationId(application), version(modelVersion), detail(std::move(why)) {}
  Verdict verdict;
  std::int32_t applicationId;
  std::int32_t version;
  std::string detail;  // for Unreadable: why
};

// The size of an SQLite file's header.
inline constexpr std::size_t kStoreHeaderSize = 100;

// Reads the SQLite header of `file` directly (not through SQLite, so nothing is created
// next to a file that is not ours) and compares it with the model's identity.
StoreFileIdentity identifyStoreFile(const std::filesystem::path& file);
// The same for the first bytes of a file (kStoreHeaderSize, or fewer when the file is
// shorter); never Missing or Unreadable.
StoreFileIdentity identifyStoreHeader(std::span<const std::uint8_t> firstBytes);

}  // namespace detail
}  // namespace ovt
