// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <memory>
#include <span>

#include "store/managed_object_model.h"

namespace ovt::detail {

// The passkey with which only the store makes store objects.
struct ObjectKey {};

// Conversion between the entities' objects and attribute values, in the order of the
// entities' attribute lists.
std::shared_ptr<ManagedObject> makeSensorLog(std::span<const AttributeValue> values);
void viewSensorLog(const ManagedObject& object, std::span<AttributeValue> values);
std::shared_ptr<ManagedObject> makeUserDataModel(std::span<const AttributeValue> values);
void viewUserDataModel(const ManagedObject& object, std::span<AttributeValue> values);

}  // namespace ovt::detail
