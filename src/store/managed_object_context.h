#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "orvelant/ManagedObject.h"
#include "orvelant/platform/Clock.h"
#include "store/managed_object_model.h"
#include "store/persistent_store_coordinator.h"
#include "store/sqlite.h"

namespace ovt {

// Selects the objects whose text attribute equals `text` exactly (case and every byte).
struct FetchFilter {
  std::size_t attribute;
  std::string_view text;
};

// The object context: a unit of work over the coordinator's SQLite store. Inserted,
// changed and deleted objects are held as unsaved work until save(), which writes all
// of it in one transaction. Fetches see the unsaved work: unsaved inserts are found
// (after the saved rows), unsaved deletions are hidden, unsaved changes are seen.
//
// Every member takes the context's lock, which is recursive: a store operation holds
// exclusiveUse() from its first fetch or insert through its save, and store objects'
// setters take it too, so nothing else touches the context meanwhile.
//
// A failed save is logged and rolled back; its work stays unsaved, still seen by
// fetches, and is written by the next save that succeeds. Saves after a failure are
// retried with a growing pause (saveWhenDue), and while they fail at most
// StoreHealth::kMaxUnsavedLogRows log rows are kept, the oldest dropped first. The
// outcome of every save reaches the process's store health.
class ManagedObjectContext : public std::enable_shared_from_this<ManagedObjectContext> {
 public:
  using Lock = std::unique_lock<std::recursive_mutex>;
  using Values = std::span<const detail::AttributeValue>;

  explicit ManagedObjectContext(std::shared_ptr<PersistentStoreCoordinator> coordinator);
  ~ManagedObjectContext();

  Lock exclusiveUse() { return Lock(mutex_); }

  const ManagedObjectModel& model() const { return coordinator_->model(); }

  // A new object of `entity` with every attribute empty, registered as an unsaved insert.
  std::shared_ptr<ManagedObject> insertNewObject(const detail::EntityDescription& entity);
  // The objects of `entity` (those matching `filter`, if any) in row order; the same
  // object for the same row while somebody holds it. None when the store fails.
  std::optional<std::vector<std::shared_ptr<ManagedObject>>> fetch(const detail::EntityDescription& entity,
                                                                   const std::optional<FetchFilter>& filter = {});
  // Visits the values of every object a fetch of `entity` would give, in the same order,
  // without making objects; the views last for the visit. False when the store fails.
  bool forEachValues(const detail::EntityDescription& entity, const std::function<void(Values)>& visit);
  // Visits what forEachValues would, split into `parts` runs of consecutive objects
  // (fewer when there are fewer rows) that are read at the same time, each on a thread
  // and a read-only connection of its own, all seeing the store in the one state:
  // visit(part, values) is called concurrently for different parts, in order within a
  // part, and the objects of a part come before those of the next. The unsaved inserts
  // come last, in the last part read, on the calling thread. When the readers cannot be
  // set up, everything is read as forEachValues does, as part 0. The visits must not use
  // the context (the calling thread holds it meanwhile). False when the store fails.
  using PartVisit = std::function<void(std::size_t part, Values)>;
  bool forEachValuesInParts(const detail::EntityDescription& entity, std::size_t parts, const PartVisit& visit);
  // How many objects a fetch of `entity` would give, without reading them.
  std::optional<std::size_t> count(const detail::EntityDescription& entity);

  // Marks `object` deleted (an unsaved insert is simply dropped).
  void deleteObject(const std::shared_ptr<ManagedObject>& object);
  // Marks every object of `entity` deleted, saved or not.
  void deleteAll(const detail::EntityDescription& entity);

  bool hasChanges() const;
  // Writes the unsaved work in one transaction; nothing is written when there is none.
  // False (logged) when the store failed; the work then stays unsaved.
  bool save();
  // save(), unless a save failed and its retry is not due yet (false then): after a
  // failure the next try comes 0.1 s later, each further failure doubling the pause up
  // to kLongestRetryPause, on the platform clock.
  bool saveWhenDue();

  static constexpr std::chrono::milliseconds kFirstRetryPause{100};
  static constexpr std::chrono::milliseconds kLongestRetryPause{10000};

 private:
  friend class ManagedObject;

  // The unsaved work and the statements of one entity.
  struct EntityState {
    const detail::EntityDescription* entity = nullptr;
    std::vector<std::shared_ptr<ManagedObject>> inserted;
    std::unordered_map<std::int64_t, std::shared_ptr<ManagedObject>> updated;
    std::unordered_set<std::int64_t> deleted;
    bool allDeleted = false;
    // Saved objects handed out, so that a row is one object while it is held.
    std::unordered_map<std::int64_t, std::weak_ptr<ManagedObject>> registered;
    std::size_t sweepAt = 64;
    // The saved row count's throughId as last seen; tells when to move it on.
    std::int64_t countedThrough = 0;
    detail::SqliteStatement insert, update, deleteOne, deleteEvery, selectAll;
    detail::SqliteStatement readCount, readThrough, moveCountOn, recount;
    std::unordered_map<std::size_t, detail::SqliteStatement> selectWhere;
    std::vector<detail::AttributeValue> values;  // scratch row

    bool hasChanges() const { return !inserted.empty() || !updated.empty() || !deleted.empty() || allDeleted; }
  };

  // Called by a setter, under the lock, before `object` changes.
  void objectWillChange(ManagedObject& object);

  EntityState& state(const detail::EntityDescription& entity);
  // Visits (objectId or 0 for an unsaved insert, values, the live object if one holds
  // the values) for each object a fetch would give.
  using Visit = std::function<void(std::int64_t, Values, const std::shared_ptr<ManagedObject>*)>;
  bool scan(EntityState& s, const std::optional<FetchFilter>& filter, const Visit& visit);
  // Visits the rows `rows` gives (objectId, then the attributes), the first one already
  // stepped to with result `rc`, as a fetch would see them. `filterRows`: the statement
  // selects by the filter already. Reads the unsaved work without changing it, so
  // several may run at once over `values` of their own.
  bool visitRows(const EntityState& s, detail::SqliteStatement& rows, int rc, const std::optional<FetchFilter>& filter,
                 bool filterRows, std::vector<detail::AttributeValue>& values, const Visit& visit) const;
  void visitInserted(EntityState& s, const std::optional<FetchFilter>& filter, const Visit& visit);
  // Statements over `parts` ranges of consecutive rows, each on a connection of its
  // own, which all see the store as it is now; none when they cannot be set up.
  struct RowRange;
  std::vector<RowRange> openRowRanges(EntityState& s, std::size_t parts);
  void logFetchFailure(const detail::EntityDescription& entity, const std::string& why) const;
  // Writes one entity's work inside the save's transaction: the ids of the inserted
  // rows, and the row count's new throughId when it moved.
  bool writeChanges(EntityState& s, std::vector<std::int64_t>& newIds, std::optional<std::int64_t>& newThrough);
  std::optional<std::int64_t> readThrough(EntityState& s);
  void bindValues(detail::SqliteStatement& statement, EntityState& s, const ManagedObject& object);
  void sweep(EntityState& s);
  // Records a failed save: its health, the next retry, the bound on the kept log rows.
  void saveFailed(const std::string& why);
  void saveSucceeded();
  // Drops the oldest unsaved log rows past StoreHealth::kMaxUnsavedLogRows.
  void keepUnsavedLogRowsBounded();

  std::shared_ptr<PersistentStoreCoordinator> coordinator_;
  detail::SqliteConnection& db_;
  mutable std::recursive_mutex mutex_;
  std::vector<EntityState> states_;
  detail::SqliteStatement begin_, commit_, rollback_;
  std::shared_ptr<Clock> clock_;
  // Since the first of the failed saves in a row: when to try again, the pause after
  // the next failure, and the log rows dropped meanwhile.
  std::optional<std::chrono::steady_clock::time_point> retryAt_;
  std::chrono::milliseconds retryPause_ = kFirstRetryPause;
  std::uint64_t failedInRow_ = 0;
  std::size_t droppedInRow_ = 0;
};

}  // namespace ovt
