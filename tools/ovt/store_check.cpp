// SPDX-License-Identifier: Apache-2.0
#include "store_check.h"

#include "command.h"
#include "orvelant/OVTCoreDataManager.h"

namespace ovt::tool {

// Asking for the context opens the store, so it comes before health() is read. A failing save is
// let through without `mustHaveSaved`, since reading does not depend on it.
void checkStore(const std::string& what, bool mustHaveSaved) {
  OVTCoreDataManager::sharedManagedObjectContext();
  const StoreHealth health = OVTCoreDataManager::health();
  if (health.state == StoreHealth::State::Unavailable) throw Failure(what + ": " + health.error);
  if (mustHaveSaved && health.state == StoreHealth::State::SaveFailing) {
    throw Failure(what + ": saving failed: " + health.error);
  }
}

}  // namespace ovt::tool
