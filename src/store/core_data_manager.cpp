// SPDX-License-Identifier: Apache-2.0
#include "orvelant/OVTCoreDataManager.h"

#include <fmt/format.h>

#include "orvelant/platform/Platform.h"
#include "platform/log.h"
#include "platform/platform_components.h"
#include "store/managed_object_context.h"
#include "store/store_health.h"

namespace ovt {
namespace {

// Process-wide, as the shared instance is: a context that could not be created the
// first time is not tried again.
std::once_flag gContextCreation;

constexpr char kStoreName[] = "ServiceModel";
constexpr char kStoreExtension[] = "sqlite";

}  // namespace

OVTCoreDataManager::OVTCoreDataManager() {
  detail::logf("CoreDataManager initializing");
  auto& defaults = *detail::takeComponents().userDefaults;
  // A missing key reads as false, so the flag is set and written out on the first run, and later
  // runs skip the write.
  if (!defaults.boolForKey("CoredataCreateOnce")) {
    defaults.setBool("CoredataCreateOnce", true);
    defaults.synchronize();
  }
}

OVTCoreDataManager::~OVTCoreDataManager() = default;

std::shared_ptr<OVTCoreDataManager> OVTCoreDataManager::sharedManager() {
  // Never destroyed: store operations may run on other threads until the process ends.
  static auto* shared = new std::shared_ptr<OVTCoreDataManager>(new OVTCoreDataManager());
  return *shared;
}

std::shared_ptr<ManagedObjectContext> OVTCoreDataManager::sharedManagedObjectContext() {
  return sharedManager()->managedObjectContext();
}

StoreHealth OVTCoreDataManager::health() { return detail::StoreHealthMonitor::shared().snapshot(); }

// Saves without the hasChanges check and the exclusive use that saveContext adds.
void OVTCoreDataManager::save() {
  if (auto context = sharedManagedObjectContext()) context->save();
}

// Returns null when there is no context or the model has no entity of that name. The new object is
// not saved here.
std::shared_ptr<ManagedObject> OVTCoreDataManager::insertNewObjectForEntityForName(std::string_view entityName) {
  auto context = sharedManagedObjectContext();
  if (!context) return nullptr;
  const auto* entity = context->model().entity(entityName);
  return entity ? context->insertNewObject(*entity) : nullptr;
}

// nullopt covers a missing context and an unknown entity name as well as whatever the context's
// own fetch reports that way.
std::optional<OVTCoreDataManager::Objects> OVTCoreDataManager::fetch(std::string_view entityName) {
  auto context = managedObjectContext();
  if (!context) return std::nullopt;
  const auto* entity = context->model().entity(entityName);
  if (!entity) return std::nullopt;
  return context->fetch(*entity);
}

void OVTCoreDataManager::saveContext() {
  auto context = managedObjectContext();
  if (!context) return;
  // Held across both the check and the save, so that no other holder can change the context
  // between them.
  auto use = context->exclusiveUse();
  if (context->hasChanges()) context->save();
}

std::shared_ptr<ManagedObjectContext> OVTCoreDataManager::managedObjectContext() {
  // The acquire load pairs with the release store below: a thread that reads true also sees
  // context_ fully assigned, and needs no lock.
  if (hasContext_.load(std::memory_order_acquire)) return context_;
  detail::logf("QQ");
  // Threads that arrive during the first creation wait here until it ends. A refused store returns
  // normally, which uses up the flag, so later calls come straight through and get null.
  std::call_once(gContextCreation, [this] {
    detail::logf("AA");
    auto coordinator = persistentStoreCoordinator();
    if (coordinator && coordinator->hasStore()) {
      context_ = std::make_shared<ManagedObjectContext>(coordinator);
      // Must come after context_ is assigned, because the fast path reads context_ as soon as this
      // is true.
      hasContext_.store(true, std::memory_order_release);
      detail::StoreHealthMonitor::shared().opened();
    } else {
      // The coordinator exists even when its store was refused, so it can still name the file and
      // the reason; health() then reports from the same monitor.
      detail::StoreHealthMonitor::shared().refused(
          fmt::format("{} was not opened: {}", coordinator->storeFile().string(), coordinator->refusal()));
    }
  });
  return hasContext_.load(std::memory_order_acquire) ? context_ : nullptr;
}

// The pointer is not null although it has no owner, so dropping the last copy deletes nothing.
std::shared_ptr<const ManagedObjectModel> OVTCoreDataManager::managedObjectModel() const {
  // The model is an immutable constant of the library: shared without owning it.
  return {std::shared_ptr<const ManagedObjectModel>(), &ManagedObjectModel::shared()};
}

std::shared_ptr<PersistentStoreCoordinator> OVTCoreDataManager::persistentStoreCoordinator() {
  std::lock_guard lock(coordinatorMutex_);
  detail::logf("%s", "-[OVTCoreDataManager persistentStoreCoordinator]");
  // Created once under the mutex and kept even if adding the store fails, so later calls return
  // the same coordinator without another attempt.
  if (!coordinator_) {
    coordinator_ = std::make_shared<PersistentStoreCoordinator>(*managedObjectModel());
    // replace_extension supplies the dot, giving ServiceModel.sqlite in the documents directory.
    coordinator_->addSqliteStore(
        (applicationDocumentsDirectory() / kStoreName).replace_extension(kStoreExtension));
  }
  return coordinator_;
}

std::filesystem::path OVTCoreDataManager::applicationDocumentsDirectory() const {
  return Platform::current().documentsDirectory;
}

}  // namespace ovt
