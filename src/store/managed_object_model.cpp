/*
 * Describes the store's tables once, as constant data, and derives from it both the SQL that
 * creates a new store file and the check that recognises such a file later. The two halves meet in
 * the SQLite header: schemaSql() writes an application id and a version there, and
 * identifyStoreHeader() compares the same two fields with the model's constants. The descriptions
 * are never changed after they are built, so pointers and references to them can be kept for the
 * life of the program.
 */
#include "store/managed_object_model.h"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>

#include "records/record_fields.h"
#include "store/entity_values.h"
#include "support/coding.h"

namespace ovt::detail {
namespace {

// The return after the switch is reached only by a value outside the enumerators, which is then
// treated as Text.
constexpr AttributeKind attributeKind(RecordFieldKind kind) {
  switch (kind) {
    case RecordFieldKind::Unsigned: return AttributeKind::Unsigned;
    case RecordFieldKind::Integer: return AttributeKind::Integer;
    case RecordFieldKind::Text: return AttributeKind::Text;
    case RecordFieldKind::Date: return AttributeKind::Date;
  }
  return AttributeKind::Text;
}

// One column per record field, named and ordered as the fields.
constexpr auto kSensorLogAttributes = [] {
  std::array<AttributeDescription, kRecordFields.size()> attributes{};
  for (std::size_t i = 0; i < attributes.size(); ++i) {
    attributes[i] = {kRecordFields[i].key, attributeKind(kRecordFields[i].kind)};
  }
  return attributes;
}();

constexpr std::array kUserDataModelAttributes{
    AttributeDescription{"uuid", AttributeKind::Text},
    AttributeDescription{"userData", AttributeKind::Bytes},
};

// The order matters: sensorLog() and userDataModel() pick their entity by position, so a new
// entity belongs at the end.
const std::array kEntities{
    EntityDescription{"SensorLog", kSensorLogAttributes, &makeSensorLog, &viewSensorLog},
    EntityDescription{"OVTUserDataModel", kUserDataModelAttributes, &makeUserDataModel, &viewUserDataModel},
};

// Unsigned shares INTEGER with the signed kinds because only its bits are kept:
// 18446744073709551615 is stored as -1, so SQL comparisons on such a column follow the signed
// order.
const char* sqlType(AttributeKind kind) {
  switch (kind) {
    case AttributeKind::Integer:
    case AttributeKind::Unsigned:
    case AttributeKind::Date:  // nanoseconds since the Unix epoch
      return "INTEGER";
    case AttributeKind::Text:
      return "TEXT";
    case AttributeKind::Bytes:
      return "BLOB";
  }
  return "";
}

}  // namespace

std::optional<std::size_t> EntityDescription::attributeIndex(std::string_view attribute) const {
  for (std::size_t i = 0; i < attributes.size(); ++i) {
    if (attributes[i].name == attribute) return i;
  }
  return std::nullopt;
}

}  // namespace ovt::detail

namespace ovt {
using detail::EntityDescription;
using detail::kEntities;
using detail::sqlType;

const ManagedObjectModel& ManagedObjectModel::shared() {
  static const ManagedObjectModel model;
  return model;
}

std::span<const EntityDescription> ManagedObjectModel::entities() const { return kEntities; }

// Matches the name exactly, case included; null when the model has no such entity.
const EntityDescription* ManagedObjectModel::entity(std::string_view name) const {
  for (const auto& entity : kEntities) {
    if (entity.name == name) return &entity;
  }
  return nullptr;
}

const EntityDescription& ManagedObjectModel::sensorLog() const { return kEntities[0]; }
const EntityDescription& ManagedObjectModel::userDataModel() const { return kEntities[1]; }

// A change to the columns needs a new kVersion as well, since identifyStoreHeader() looks at the
// stamp and not at the tables: a file with the old columns would still pass as ThisModel.
std::string ManagedObjectModel::schemaSql() const {
  // Each table keeps its rows in insertion order under objectId, which only grows
  // between deletions. entityRowCounts holds, per entity, how many rows have an
  // objectId up to throughId: a count reads that and counts only the rows after it.
  // Saves that delete recount it, and inserting saves move it on now and then, in the
  // same transaction as the rows, so a count never reads more than a few rows.
  std::string sql =
      "CREATE TABLE entityRowCounts(entity TEXT PRIMARY KEY, rowCount INTEGER NOT NULL, throughId INTEGER NOT NULL);\n";
  for (const auto& entity : kEntities) {
    sql += "CREATE TABLE \"" + std::string(entity.name) + "\"(objectId INTEGER PRIMARY KEY";
    for (const auto& attribute : entity.attributes) {
      sql += ", \"" + std::string(attribute.name) + "\" " + sqlType(attribute.kind);
    }
    // An empty table starts with no rows up to id 0, so the first rows, numbered from 1, all count
    // as coming after throughId.
    sql += ");\nINSERT INTO entityRowCounts VALUES('" + std::string(entity.name) + "', 0, 0);\n";
  }
  // The table and column are spelled out here, so renaming either in the descriptions means
  // changing this line too.
  sql += "CREATE INDEX OVTUserDataModel_uuid ON OVTUserDataModel(uuid);\n";
  sql += "PRAGMA application_id = " + std::to_string(kApplicationId) + ";\n";
  sql += "PRAGMA user_version = " + std::to_string(kVersion) + ";\n";
  return sql;
}

}  // namespace ovt

namespace ovt::detail {

StoreFileIdentity identifyStoreFile(const std::filesystem::path& file) {
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT || errno == ENOTDIR) return StoreFileIdentity{StoreFileIdentity::Verdict::Missing};
    return StoreFileIdentity{StoreFileIdentity::Verdict::Unreadable, 0, 0, std::strerror(errno)};
  }
  std::uint8_t header[kStoreHeaderSize];
  std::size_t got = 0;
  // One read may give fewer bytes than asked for, so reading goes on until the header is full or
  // the file ends; a 40-byte file passes on just its 40 bytes.
  while (got < sizeof header) {
    const ssize_t n = ::read(fd, header + got, sizeof header - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  ::close(fd);
  return identifyStoreHeader({header, got});
}

StoreFileIdentity identifyStoreHeader(std::span<const std::uint8_t> firstBytes) {
  if (firstBytes.empty()) return StoreFileIdentity{StoreFileIdentity::Verdict::Empty};
  static constexpr char kMagic[] = "SQLite format 3";  // with its NUL: 16 bytes
  // The size is tested first, so a 99-byte file is NotSqlite whatever it holds, and the fixed
  // offsets below stay within the span.
  if (firstBytes.size() < kStoreHeaderSize || std::memcmp(firstBytes.data(), kMagic, sizeof kMagic) != 0) {
    return StoreFileIdentity{StoreFileIdentity::Verdict::NotSqlite};
  }
  // SQLite keeps user_version at offset 60 and application_id at 68, both big-endian: the bytes 4F
  // 56 54 53 at 68 give kApplicationId.
  const std::int32_t version = static_cast<std::int32_t>(decodeFixed32BE(firstBytes.subspan(60)));
  const std::int32_t applicationId = static_cast<std::int32_t>(decodeFixed32BE(firstBytes.subspan(68)));
  // The application id is judged before the version, because a version number means something only
  // within its own model; another application's file with version 1 is OtherModel.
  if (applicationId != ManagedObjectModel::kApplicationId) {
    return StoreFileIdentity{StoreFileIdentity::Verdict::OtherModel, applicationId, version};
  }
  if (version != ManagedObjectModel::kVersion) {
    return StoreFileIdentity{StoreFileIdentity::Verdict::OtherVersion, applicationId, version};
  }
  return StoreFileIdentity{StoreFileIdentity::Verdict::ThisModel, applicationId, version};
}

}  // namespace ovt::detail
