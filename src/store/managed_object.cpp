// SPDX-License-Identifier: Apache-2.0
#include "orvelant/ManagedObject.h"

#include "store/entity_values.h"
#include "store/managed_object_context.h"

namespace ovt {

ManagedObject::ManagedObject(const detail::ObjectKey&) {}

ManagedObject::~ManagedObject() = default;

ManagedObject::ChangeScope ManagedObject::beginChange() {
  ChangeScope scope{context_.lock(), {}};
  if (scope.context) {
    // The lock is taken before the change is noted and travels in the returned scope, so it stays
    // held while the caller changes the object.
    scope.lock = scope.context->exclusiveUse();
    scope.context->objectWillChange(*this);
  }
  return scope;
}

}  // namespace ovt
