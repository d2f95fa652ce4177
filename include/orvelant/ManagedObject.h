// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string_view>

#include "orvelant/export.h"

namespace ovt {

class ManagedObjectContext;
namespace detail {
struct ObjectKey;
}  // namespace detail

/// An object of the store: one row of an entity, as the shared object context sees it.
///
/// Store objects are made by the store only (inserted into, or fetched from, the shared
/// object context). A change through a setter is part of the context's unsaved work and
/// is written with its next save; a setter waits while another thread has exclusive use
/// of the context. Getters take no lock: read an object on one thread at a time, or
/// while no other thread changes it.
class OVT_EXPORT ManagedObject : public std::enable_shared_from_this<ManagedObject> {
 public:
  virtual ~ManagedObject();
  ManagedObject(const ManagedObject&) = delete;
  ManagedObject& operator=(const ManagedObject&) = delete;

  /// The entity's name: "SensorLog" or "OVTUserDataModel".
  virtual std::string_view entityName() const = 0;

 protected:
  explicit ManagedObject(const detail::ObjectKey& key);

  /// Sets `field` to `value` as a change of this object, under the context's lock.
  template <typename Field, typename Value>
  void change(Field& field, Value&& value) {
    const ChangeScope scope = beginChange();
    field = std::forward<Value>(value);
  }

 private:
  friend class ManagedObjectContext;
  enum class State : std::uint8_t { Detached, Inserted, Saved, Deleted };

  // Holds the context (and its lock) while a setter changes the object.
  struct ChangeScope {
    std::shared_ptr<ManagedObjectContext> context;
    std::unique_lock<std::recursive_mutex> lock;
  };
  ChangeScope beginChange();

  // Set once by the context before the object is handed out.
  std::weak_ptr<ManagedObjectContext> context_;
  // Both change only under the context's lock.
  State state_ = State::Detached;
  std::int64_t objectId_ = 0;  // the row's id once saved
};

}  // namespace ovt
