// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "orvelant/ManagedObject.h"
#include "orvelant/export.h"

namespace ovt {

/// One beacon tag: a row of the "OVTUserDataModel" entity. `uuid` is the tag key (any
/// text, compared exactly), `userData` the application's bytes; either may be empty
/// (std::nullopt; an empty byte string is data, not "no data"). The tag list hands out
/// the store's own objects: a change made through a setter is written with the next
/// save of the shared object context. See ManagedObject for ownership and threads.
class OVT_EXPORT OVTUserDataModel final : public ManagedObject {
 public:
  using Bytes = std::vector<std::uint8_t>;

  static constexpr std::string_view kEntityName = "OVTUserDataModel";

  /// Made by the store only.
  explicit OVTUserDataModel(const detail::ObjectKey& key) : ManagedObject(key) {}
  std::string_view entityName() const override { return kEntityName; }

  const std::optional<std::string>& uuid() const { return uuid_; }
  const std::optional<Bytes>& userData() const { return userData_; }

  void setUuid(std::optional<std::string> v) { change(uuid_, std::move(v)); }
  void setUserData(std::optional<Bytes> v) { change(userData_, std::move(v)); }

 private:
  std::optional<std::string> uuid_;
  std::optional<Bytes> userData_;
};

}  // namespace ovt
