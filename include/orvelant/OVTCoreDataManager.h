// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <atomic>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <vector>

#include "orvelant/ManagedObject.h"
#include "orvelant/StoreHealth.h"
#include "orvelant/export.h"

namespace ovt {

class ManagedObjectModel;
class PersistentStoreCoordinator;

/// The store stack: the object model "ServiceModel", its store file ServiceModel.sqlite
/// in the platform's Documents directory, and the one shared object context through
/// which every insert, fetch, delete and save of the library goes.
///
/// A process-wide singleton (sharedManager), never torn down. Nothing is built before it
/// is needed: the store file is opened at the first use of the context. A file that
/// cannot be opened (damaged, or of another model or version) is left untouched and
/// logged; there is then no context for the rest of the process, and every operation
/// reads as a store without rows. All member functions are thread-safe.
///
/// When a save fails (a full disk, a file that became read-only, another process that
/// kept the store busy for more than 10 s), its transaction is rolled back and its work
/// kept in memory, where reads still see it; it is lost if the process ends before a
/// save succeeds. A logged reading does not try again at once: the next try comes 0.1 s
/// later, each further failure doubling the pause up to 10 s (on the platform clock);
/// tag operations, deleteBeaconLog and save() try at once. The first save that succeeds
/// writes all the kept work in one transaction. While saves fail, at most
/// StoreHealth::kMaxUnsavedLogRows (10,000) log rows are kept: past that the oldest are
/// dropped, with a log line and a count in health().
///
/// Processes sharing the Documents directory take turns at writing, through the lock
/// file ServiceModel.sqlite-writers beside the store: a write waits for the one in
/// progress (up to 10 s), and a process that writes without pause lets a waiting one
/// go first.
class OVT_EXPORT OVTCoreDataManager {
 public:
  using Objects = std::vector<std::shared_ptr<ManagedObject>>;

  virtual ~OVTCoreDataManager();

  /// The shared store stack, created on the first call (once, also from two threads):
  /// it logs "CoreDataManager initializing" and sets "CoredataCreateOnce" in the user
  /// defaults.
  static std::shared_ptr<OVTCoreDataManager> sharedManager();
  /// The shared instance's managedObjectContext(); null when the store is unavailable.
  static std::shared_ptr<ManagedObjectContext> sharedManagedObjectContext();
  /// Saves the shared object context; the outcome is logged and shows in health().
  static void save();
  /// The store's health in this process: whether it is open, whether saves succeed,
  /// the log rows waiting in memory and those lost. Any thread; never waits for the store.
  static StoreHealth health();
  /// A new empty object of the entity "SensorLog" or "OVTUserDataModel", inserted into
  /// the shared object context; it is written to the file by the next save. Null for an
  /// unknown entity or when the store is unavailable.
  static std::shared_ptr<ManagedObject> insertNewObjectForEntityForName(std::string_view entityName);

  /// Every object of the entity as the context sees it (unsaved work included), in row
  /// order; an empty list when it has none; none when the fetch failed, the entity is
  /// unknown or the store is unavailable.
  std::optional<Objects> fetch(std::string_view entityName);
  /// Saves the shared object context when it has unsaved changes.
  void saveContext();

  /// The shared object context, created at the first call (logs "QQ", then once per
  /// process "AA" and opens the store). When that creation gave no context, every
  /// later call logs "QQ" again and gives null.
  std::shared_ptr<ManagedObjectContext> managedObjectContext();
  /// The object model "ServiceModel".
  std::shared_ptr<const ManagedObjectModel> managedObjectModel() const;
  /// Logs "-[OVTCoreDataManager persistentStoreCoordinator]"; on the first call creates
  /// the coordinator and adds the store file to it.
  std::shared_ptr<PersistentStoreCoordinator> persistentStoreCoordinator();
  /// The platform's Documents directory.
  std::filesystem::path applicationDocumentsDirectory() const;

 protected:
  /// init: see sharedManager.
  OVTCoreDataManager();

 private:
  std::mutex coordinatorMutex_;
  std::shared_ptr<PersistentStoreCoordinator> coordinator_;
  std::shared_ptr<ManagedObjectContext> context_;
  std::atomic<bool> hasContext_{false};
};

}  // namespace ovt
