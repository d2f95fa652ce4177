// SPDX-License-Identifier: Apache-2.0
#include "store/managed_object_context.h"

#include <condition_variable>
#include <mutex>
#include <thread>

#include "orvelant/StoreHealth.h"
#include "orvelant/platform/Platform.h"
#include "platform/log.h"
#include "store/store_health.h"

namespace ovt {
namespace {

using detail::AttributeKind;
using detail::AttributeValue;
using detail::EntityDescription;
using detail::SqliteConnection;
using detail::SqliteStatement;
using detail::StatementReset;

// How many rows a count may have to count past the saved row count.
constexpr std::int64_t kRowsBetweenCountMoves = 1000;

// Quotes inside the name are not doubled, so a name must not contain one.
std::string quoted(std::string_view name) {
  std::string out;
  out.reserve(name.size() + 2);
  out.append(1, '"').append(name).append(1, '"');
  return out;
}

// The attribute order set here is the column order of both the selects and the inserts, and
// readRow and bindValues count on it.
std::string columnList(const EntityDescription& entity) {
  std::string list;
  for (const auto& attribute : entity.attributes) {
    if (!list.empty()) list += ", ";
    list += quoted(attribute.name);
  }
  return list;
}

// objectId is column 0 and the attributes start at column 1. Sorting by id gives callers the saved
// objects in a stable order.
std::string selectSql(const EntityDescription& entity, const std::string& where) {
  return "SELECT objectId, " + columnList(entity) + " FROM " + quoted(entity.name) + where + " ORDER BY objectId";
}

// Two attributes a and b give ("a", "b") VALUES(?1, ?2). objectId is left out, so SQLite assigns
// it and writeChanges reads it back.
std::string insertSql(const EntityDescription& entity) {
  std::string params;
  for (std::size_t i = 1; i <= entity.attributes.size(); ++i) params += (i > 1 ? ", ?" : "?") + std::to_string(i);
  return "INSERT INTO " + quoted(entity.name) + "(" + columnList(entity) + ") VALUES(" + params + ")";
}

// The object id takes the parameter after the last attribute: with two attributes the values are
// ?1 and ?2, and the id is ?3.
std::string updateSql(const EntityDescription& entity) {
  std::string sets;
  for (std::size_t i = 0; i < entity.attributes.size(); ++i) {
    sets += (i ? ", " : "") + quoted(entity.attributes[i].name) + " = ?" + std::to_string(i + 1);
  }
  return "UPDATE " + quoted(entity.name) + " SET " + sets +
         " WHERE objectId = ?" + std::to_string(entity.attributes.size() + 1);
}

// Dates are stored as nanoseconds since the clock's epoch. Comparisons in SQL, such as the one in
// deleteSavedBefore, need their bound converted the same way.
std::int64_t dateColumn(Date date) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(date.time_since_epoch()).count();
}

Date dateFromColumn(std::int64_t nanoseconds) {
  return Date(std::chrono::duration_cast<Date::duration>(std::chrono::nanoseconds(nanoseconds)));
}

// Reads columns 1... of the current row into `values`, by the entity's attribute kinds.
void readRow(const SqliteStatement& row, const EntityDescription& entity, std::vector<AttributeValue>& values) {
  // The text and byte values are views into SQLite's current row. They end when the statement
  // steps or is reset, so a visitor must copy what it wants to keep.
  for (std::size_t i = 0; i < entity.attributes.size(); ++i) {
    sqlite3_value* value = row.columnValue(static_cast<int>(i) + 1);
    if (entity.attributes[i].kind == AttributeKind::Text) {
      // The text of NULL is a null pointer; an empty text is not.
      const auto* text = reinterpret_cast<const char*>(sqlite3_value_text(value));
      if (text) {
        // The length is asked for after the text, since fetching the text may convert the value
        // and change its byte count.
        values[i] = std::string_view(text, static_cast<std::size_t>(sqlite3_value_bytes(value)));
      } else {
        values[i] = std::monostate{};
      }
      continue;
    }
    // Has to come before the integer reads, which would turn a NULL into 0.
    if (sqlite3_value_type(value) == SQLITE_NULL) {
      values[i] = std::monostate{};
      continue;
    }
    switch (entity.attributes[i].kind) {
      case AttributeKind::Integer:
      case AttributeKind::Unsigned:
        values[i] = sqlite3_value_int64(value);
        break;
      case AttributeKind::Text:
        break;
      case AttributeKind::Date:
        values[i] = dateFromColumn(sqlite3_value_int64(value));
        break;
      case AttributeKind::Bytes: {
        const auto* bytes = static_cast<const std::uint8_t*>(sqlite3_value_blob(value));
        // SQLite gives a null pointer for a blob of length zero. It becomes an empty span here,
        // not a missing value.
        values[i] = std::span<const std::uint8_t>(bytes, bytes ? static_cast<std::size_t>(sqlite3_value_bytes(value)) : 0);
        break;
      }
    }
  }
}

// A null, or an attribute that isn't text, matches no filter.
bool matches(const std::optional<FetchFilter>& filter, ManagedObjectContext::Values values) {
  if (!filter) return true;
  const auto* text = std::get_if<std::string_view>(&values[filter->attribute]);
  return text && *text == filter->text;
}

}  // namespace

ManagedObjectContext::ManagedObjectContext(std::shared_ptr<PersistentStoreCoordinator> coordinator)
    : coordinator_(std::move(coordinator)), db_(*coordinator_->connection()), clock_(Platform::current().clock) {
  sqlite3* db = db_.handle();
  // IMMEDIATE takes the write lock at the start, so a busy store shows up here and not halfway
  // through the changes.
  begin_ = SqliteStatement(db, "BEGIN IMMEDIATE");
  commit_ = SqliteStatement(db, "COMMIT");
  rollback_ = SqliteStatement(db, "ROLLBACK");
  // The states are created in the order of the model's entities, because state() finds them by
  // position.
  for (const auto& entity : model().entities()) {
    EntityState& s = states_.emplace_back();
    s.entity = &entity;
    s.values.resize(entity.attributes.size());
    s.insert = SqliteStatement(db, insertSql(entity));
    s.update = SqliteStatement(db, updateSql(entity));
    s.deleteOne = SqliteStatement(db, "DELETE FROM " + quoted(entity.name) + " WHERE objectId = ?1");
    s.deleteEvery = SqliteStatement(db, "DELETE FROM " + quoted(entity.name));
    s.selectAll = SqliteStatement(db, selectSql(entity, ""));
    const std::string table = quoted(entity.name);
    // Counts only the rows added after the saved count. With rowCount 5000, throughId 5200 and 300
    // rows above id 5200, the result is 5300.
    s.readCount = SqliteStatement(db, "SELECT rowCount + (SELECT count(*) FROM " + table +
                                          " WHERE objectId > throughId) FROM entityRowCounts WHERE entity = ?1");
    s.readThrough = SqliteStatement(db, "SELECT throughId FROM entityRowCounts WHERE entity = ?1");
    // Both assignments read the old throughId, as SQL evaluates an UPDATE's right-hand sides
    // before it writes. In an empty table max() is null, and coalesce then keeps the old
    // throughId.
    s.moveCountOn = SqliteStatement(db, "UPDATE entityRowCounts SET rowCount = rowCount + (SELECT count(*) FROM " +
                                            table + " WHERE objectId > throughId), throughId = (SELECT " +
                                            "coalesce(max(objectId), throughId) FROM " + table + ") WHERE entity = ?1");
    // Counts the whole table again instead of adding to the old count, for when rows that it
    // already covers may be gone.
    s.recount = SqliteStatement(db, "UPDATE entityRowCounts SET rowCount = (SELECT count(*) FROM " + table +
                                        "), throughId = (SELECT coalesce(max(objectId), 0) FROM " + table +
                                        ") WHERE entity = ?1");
    s.countedThrough = readThrough(s).value_or(0);
  }
}

// Gives nullopt both when the entity has no row in entityRowCounts and when the read fails.
std::optional<std::int64_t> ManagedObjectContext::readThrough(EntityState& s) {
  StatementReset reset(s.readThrough);
  s.readThrough.bindText(1, s.entity->name);
  if (s.readThrough.step() != SQLITE_ROW) return std::nullopt;
  return s.readThrough.columnInt(0);
}

ManagedObjectContext::~ManagedObjectContext() = default;

// Takes the index from the address, so `entity` must be an element of the model's own list. A copy
// of a description would give a meaningless index.
ManagedObjectContext::EntityState& ManagedObjectContext::state(const EntityDescription& entity) {
  return states_[static_cast<std::size_t>(&entity - model().entities().data())];
}

std::shared_ptr<ManagedObject> ManagedObjectContext::insertNewObject(const EntityDescription& entity) {
  Lock lock(mutex_);
  EntityState& s = state(entity);
  std::fill(s.values.begin(), s.values.end(), std::monostate{});
  auto object = entity.makeObject(s.values);
  object->context_ = weak_from_this();
  object->state_ = ManagedObject::State::Inserted;
  s.inserted.push_back(object);
  return object;
}

// Shows the entity as it would look after a save: saved rows with the pending updates and
// deletions applied, then the unsaved objects. Callers must hold the mutex, since s.values and the
// statements are shared.
bool ManagedObjectContext::scan(EntityState& s, const std::optional<FetchFilter>& filter, const Visit& visit) {
  const EntityDescription& entity = *s.entity;
  if (!s.allDeleted) {
    // Unsaved changes may move an object in or out of the filter: then the filter is
    // applied to what the objects hold rather than to the rows.
    const bool filterRows = filter && s.updated.empty();
    SqliteStatement* rows = &s.selectAll;
    if (filterRows) {
      // The filtered statement is prepared on first use and kept for each attribute. If preparing
      // fails, the slot stays empty and is tried again at the next fetch.
      auto& slot = s.selectWhere[filter->attribute];
      if (!slot) {
        slot = SqliteStatement(db_.handle(),
                               selectSql(entity, " WHERE " + quoted(entity.attributes[filter->attribute].name) + " = ?1"));
      }
      rows = &slot;
    }
    if (!*rows) return false;
    StatementReset reset(*rows);
    if (filterRows) rows->bindText(1, filter->text);
    if (!visitRows(s, *rows, rows->step(), filter, filterRows, s.values, visit)) return false;
  }
  visitInserted(s, filter, visit);
  return true;
}

// The caller makes the first step and passes its result as `rc`. The row buffer is passed in too,
// so that parallel readers can each use their own while `s` is only read.
bool ManagedObjectContext::visitRows(const EntityState& s, SqliteStatement& rows, int rc,
                                     const std::optional<FetchFilter>& filter, bool filterRows,
                                     std::vector<AttributeValue>& values, const Visit& visit) const {
  const EntityDescription& entity = *s.entity;
  for (; rc == SQLITE_ROW; rc = rows.step()) {
    const std::int64_t id = rows.columnInt(0);
    if (!s.deleted.empty() && s.deleted.contains(id)) continue;
    if (!s.updated.empty()) {
      if (auto it = s.updated.find(id); it != s.updated.end()) {
        // The row is out of date for an object with unsaved changes, so its values come from the
        // object and the filter is tested against those.
        entity.viewValues(*it->second, values);
        if (matches(filter, values)) visit(id, values, &it->second);
        continue;
      }
    }
    readRow(rows, entity, values);
    if (filterRows || matches(filter, values)) visit(id, values, nullptr);
  }
  // Ending on another code, such as a busy store or an error, means failure, though `visit` may
  // already have seen some rows.
  return rc == SQLITE_DONE;
}

void ManagedObjectContext::visitInserted(EntityState& s, const std::optional<FetchFilter>& filter, const Visit& visit) {
  for (const auto& object : s.inserted) {
    s.entity->viewValues(*object, s.values);
    // Unsaved objects have no row id yet, so they are reported with id 0 and are recognised by the
    // object pointer.
    if (matches(filter, s.values)) visit(0, s.values, &object);
  }
}

std::optional<std::vector<std::shared_ptr<ManagedObject>>> ManagedObjectContext::fetch(
    const EntityDescription& entity, const std::optional<FetchFilter>& filter) {
  Lock lock(mutex_);
  EntityState& s = state(entity);
  std::vector<std::shared_ptr<ManagedObject>> objects;
  const bool ok = scan(s, filter, [&](std::int64_t id, Values values, const std::shared_ptr<ManagedObject>* live) {
    if (live) {
      objects.push_back(*live);
      return;
    }
    // A row whose object is still held somewhere gives that same object, so two fetches don't
    // produce two objects for one row. The map's references are weak and may have expired, in
    // which case a new object replaces the entry.
    if (auto it = s.registered.find(id); it != s.registered.end()) {
      if (auto held = it->second.lock()) {
        objects.push_back(std::move(held));
        return;
      }
    }
    auto object = entity.makeObject(values);
    object->context_ = weak_from_this();
    object->state_ = ManagedObject::State::Saved;
    object->objectId_ = id;
    s.registered[id] = object;
    objects.push_back(std::move(object));
  });
  sweep(s);
  if (!ok) {
    logFetchFailure(entity, db_.error());
    return std::nullopt;
  }
  return objects;
}

// `visit` runs with the mutex held, and the values it gets are good only during the call.
bool ManagedObjectContext::forEachValues(const EntityDescription& entity, const std::function<void(Values)>& visit) {
  Lock lock(mutex_);
  const bool ok = scan(state(entity), std::nullopt,
                       [&](std::int64_t, Values values, const std::shared_ptr<ManagedObject>*) { visit(values); });
  if (!ok) logFetchFailure(entity, db_.error());
  return ok;
}

// The object ids of the saved rows, cut into batches of `batchIds` consecutive ids.
struct ManagedObjectContext::IdRange {
  std::int64_t first = 0;
  std::int64_t last = -1;
  std::int64_t batchIds = 1;

  // With ids 5 to 24 and 10 ids per batch there are two batches, 5 to 14 and 15 to 24. An id 25
  // would add a third batch holding just that id. The default range, with last before first, has
  // none. Deleted ids leave gaps, so a batch may hold fewer rows than ids, or none.
  std::size_t batches() const { return last < first ? 0 : static_cast<std::size_t>((last - first) / batchIds) + 1; }
  std::int64_t from(std::size_t batch) const { return first + static_cast<std::int64_t>(batch) * batchIds; }
  std::int64_t to(std::size_t batch) const { return std::min(last, from(batch) + batchIds - 1); }
};

// Returns the number of rows passed to `add`, which may be 0, or nullopt if reading failed
// partway. Rows added before a failure are not taken back.
std::optional<std::size_t> ManagedObjectContext::readBatch(const EntityState& s, SqliteStatement& rows,
                                                           const IdRange& ids, std::size_t batch,
                                                           std::vector<AttributeValue>& values,
                                                           const std::function<void(Values)>& add) const {
  StatementReset reset(rows);
  rows.bindInt(1, ids.from(batch));
  rows.bindInt(2, ids.to(batch));
  std::size_t count = 0;
  const bool ok = visitRows(s, rows, rows.step(), std::nullopt, false, values,
                            [&](std::int64_t, Values row, const std::shared_ptr<ManagedObject>*) {
                              add(row);
                              ++count;
                            });
  if (!ok) return std::nullopt;
  return count;
}

// Hands over the saved rows first, then the unsaved objects, which use slot 0. `add` collects rows
// into a slot and `take` consumes the slot. A false from `take` ends the read as Stopped.
ManagedObjectContext::ReadEnd ManagedObjectContext::readInBatches(const EntityDescription& entity,
                                                                  const BatchRead& read) {
  Lock lock(mutex_);
  EntityState& s = state(entity);
  if (!s.allDeleted) {
    const ReadEnd saved = readSaved(s, read);
    if (saved != ReadEnd::Complete) return saved;
  }
  std::size_t rows = 0;
  for (const auto& object : s.inserted) {
    entity.viewValues(*object, s.values);
    read.add(0, s.values);
    // With 100 per batch and 250 unsaved objects, `take` runs after 100 and 200, and the last 50
    // are handed over after the loop.
    if (static_cast<std::int64_t>(++rows) < read.batchIds) continue;
    rows = 0;
    if (!read.take(0)) return ReadEnd::Stopped;
  }
  return rows == 0 || read.take(0) ? ReadEnd::Complete : ReadEnd::Stopped;
}

ManagedObjectContext::ReadEnd ManagedObjectContext::readSaved(EntityState& s, const BatchRead& read) {
  auto run = [](SqliteStatement& statement) {
    StatementReset reset(statement);
    return statement && statement.step() == SQLITE_DONE;
  };
  auto fail = [&](const std::string& why) {
    logFetchFailure(*s.entity, why);
    return ReadEnd::Failed;
  };
  // Readers: while this connection holds the write lock, no commit (from this process or
  // another) can come between the moments they take their views. Alone: one read
  // transaction keeps one view from batch to batch.
  SqliteStatement deferred(db_.handle(), "BEGIN");
  // Declared before `transaction`, so that on leaving, the rollback runs first and the turn is
  // given up after it.
  std::optional<detail::WriteTurn> turn;
  if (read.readers > 0) turn.emplace(coordinator_->writeTurns(), PersistentStoreCoordinator::kWriteWait);
  // Without the turn or the write lock the read still goes ahead, alone, in the deferred
  // transaction.
  const bool locked = turn && *turn && run(begin_);
  if (!locked && !run(deferred)) return fail(db_.error());
  // Ended however the read ends, also by an exception from `take`.
  struct Transaction {
    ManagedObjectContext& context;
    ~Transaction() {
      // Autocommit is on when no transaction is open, as after the rollback that comes before a
      // parallel read. Another rollback would then be an error.
      if (sqlite3_get_autocommit(context.db_.handle())) return;  // ended already
      StatementReset reset(context.rollback_);
      context.rollback_.step();
    }
  } transaction{*this};
  const std::string table = quoted(s.entity->name);
  IdRange ids{.batchIds = std::max<std::int64_t>(read.batchIds, 1)};
  {
    // Apart, min() and max() are each one step down the table's tree.
    SqliteStatement bounds(db_.handle(),
                           "SELECT (SELECT min(objectId) FROM " + table + "), (SELECT max(objectId) FROM " + table + ")");
    if (!bounds || bounds.step() != SQLITE_ROW) return fail(db_.error());
    // The bounds are null for an empty table. The range then keeps its default and has no batches.
    if (!bounds.isNull(0)) {
      ids.first = bounds.columnInt(0);
      ids.last = bounds.columnInt(1);
    }
  }
  const std::string sql = selectSql(*s.entity, " WHERE objectId BETWEEN ?1 AND ?2");
  std::vector<std::unique_ptr<SqliteConnection>> connections;
  if (locked) {
    // Further connections than there are batches would have nothing to read.
    for (std::size_t i = 0; i < std::min(read.readers, ids.batches()); ++i) {
      auto& connection = connections.emplace_back(
          std::make_unique<SqliteConnection>(coordinator_->storeFile(), SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX));
      // The reader's view is taken by its first statement.
      if (!connection->isOpen() || !connection->exec("BEGIN") ||
          !connection->queryInt("SELECT count(*) FROM (SELECT 1 FROM " + table + " LIMIT 1)")) {
        // If one reader can't be set up, all are dropped and this connection reads alone, still
        // inside its own transaction.
        connections.clear();
        break;
      }
    }
  }
  if (!connections.empty()) {
    // Each reader has taken its view by now, so the write lock is no longer needed.
    run(rollback_);
    return readSavedInParallel(s, read, ids, sql, connections);
  }
  // Alone, on this connection, in the transaction begun above.
  SqliteStatement rows(db_.handle(), sql);
  ReadEnd end = rows ? ReadEnd::Complete : fail(db_.error());
  // `take` is called only for batches that had rows, so gaps in the ids cause no empty handovers.
  for (std::size_t batch = 0; end == ReadEnd::Complete && batch < ids.batches(); ++batch) {
    const auto count = readBatch(s, rows, ids, batch, s.values, [&](Values values) { read.add(0, values); });
    if (!count) {
      end = fail(db_.error());
    } else if (*count > 0 && !read.take(0)) {
      end = ReadEnd::Stopped;
    }
  }
  return end;
}

// The readers fill slots in parallel, while the calling thread hands the batches over strictly in
// order. Batch n uses slot n % slots: with 4 slots, batch 5 goes into slot 1 and must wait until
// batch 1 was taken. This bounds the memory held to `slots` batches.
ManagedObjectContext::ReadEnd ManagedObjectContext::readSavedInParallel(
    EntityState& s, const BatchRead& read, const IdRange& ids, const std::string& sql,
    std::vector<std::unique_ptr<SqliteConnection>>& connections) {
  const std::size_t slots = std::max<std::size_t>(read.slots, 1);
  const std::size_t batches = ids.batches();
  struct {
    std::mutex mutex;
    std::condition_variable changed;
    std::size_t next = 0;                      // the next batch a reader takes on
    std::size_t taken = 0;                     // batches handed over so far
    std::vector<std::size_t> filled;           // by slot: the batch it holds complete, or `batches`
    std::vector<std::size_t> rows;             // by slot: that batch's rows
    bool stopping = false;
    std::optional<std::string> failure;
  } shared;
  // `batches` is one past the last batch number, so it can't be mistaken for a finished batch.
  shared.filled.assign(slots, batches);
  shared.rows.assign(slots, 0);

  auto reader = [&](SqliteConnection& connection) {
    SqliteStatement statement(connection.handle(), sql);
    std::vector<AttributeValue> values(s.entity->attributes.size());
    std::unique_lock lock(shared.mutex);
    if (!statement) {
      shared.failure = connection.error();
      shared.changed.notify_all();
      return;
    }
    while (!shared.stopping && shared.next < batches) {
      // Claimed under the lock, so no two readers get the same batch. The reader then waits for
      // the slot, not for a turn in the order of reading.
      const std::size_t batch = shared.next++;
      const std::size_t slot = batch % slots;
      // The slot is free once the batch before in it was handed over.
      shared.changed.wait(lock, [&] { return shared.stopping || shared.taken + slots > batch; });
      if (shared.stopping) return;
      // Reading runs unlocked, or the readers would work one at a time. It is possible because
      // each reader has its own connection and row buffer, the slot belongs to this batch until it
      // is taken, and readInBatches holds the context's mutex, so the pending changes don't move.
      lock.unlock();
      const auto count = readBatch(s, statement, ids, batch, values, [&](Values row) { read.add(slot, row); });
      lock.lock();
      if (!count) {
        shared.failure = connection.error();
        shared.stopping = true;
      }
      shared.filled[slot] = batch;
      shared.rows[slot] = count.value_or(0);
      shared.changed.notify_all();
    }
  };

  ReadEnd end = ReadEnd::Complete;
  {
    // Declared before `stop` because locals are destroyed in reverse order: the flag is set first,
    // and then the threads are joined. The other way round, the join could wait for readers that
    // nobody wakes.
    std::vector<std::jthread> readers;
    // Before the readers are joined, however the loop below ends (also by an exception
    // from `take`), they are told to stop.
    struct Stop {
      decltype(shared)& state;
      ~Stop() {
        std::lock_guard lock(state.mutex);
        state.stopping = true;
        state.changed.notify_all();
      }
    } stop{shared};
    for (auto& connection : connections) readers.emplace_back(reader, std::ref(*connection));
    for (std::size_t batch = 0; batch < batches; ++batch) {
      const std::size_t slot = batch % slots;
      std::unique_lock lock(shared.mutex);
      // Waits for this very batch even if later ones are complete, which keeps the handover in id
      // order.
      shared.changed.wait(lock, [&] { return shared.failure || shared.filled[slot] == batch; });
      if (shared.failure) break;
      const std::size_t rows = shared.rows[slot];
      lock.unlock();
      // Called without the lock, so the readers go on filling other slots meanwhile. This slot
      // can't be refilled yet, since `taken` is raised only afterwards.
      const bool more = rows == 0 || read.take(slot);
      lock.lock();
      shared.taken = batch + 1;
      if (!more) {
        shared.stopping = true;
        end = ReadEnd::Stopped;
      }
      shared.changed.notify_all();
      if (!more) break;
    }
  }
  // The readers were joined at the end of the block above, so `failure` can be read without the
  // lock. A failure takes precedence over a stop asked for by `take`.
  if (shared.failure) {
    logFetchFailure(*s.entity, *shared.failure);
    return ReadEnd::Failed;
  }
  return end;
}

void ManagedObjectContext::logFetchFailure(const EntityDescription& entity, const std::string& why) const {
  detail::logf("%s: a fetch of %s failed: %s", coordinator_->storeFile().string(), std::string(entity.name), why);
}

// Adds up without loading objects: with 5300 saved rows, 2 pending deletions and 3 unsaved
// objects, the result is 5301. After deleteAll the saved rows count as 0 even before the save.
std::optional<std::size_t> ManagedObjectContext::count(const EntityDescription& entity) {
  Lock lock(mutex_);
  EntityState& s = state(entity);
  std::int64_t rows = 0;
  if (!s.allDeleted) {
    StatementReset reset(s.readCount);
    s.readCount.bindText(1, entity.name);
    if (!s.readCount || s.readCount.step() != SQLITE_ROW) {
      detail::logf("%s: counting %s failed: %s", coordinator_->storeFile().string(), std::string(entity.name),
                   db_.error());
      return std::nullopt;
    }
    rows = s.readCount.columnInt(0) - static_cast<std::int64_t>(s.deleted.size());
  }
  // A negative difference is raised to 0 first, as it would turn into a huge number when made
  // unsigned.
  return static_cast<std::size_t>(std::max<std::int64_t>(rows, 0)) + s.inserted.size();
}

// Null, objects of another context and objects already deleted or detached are ignored.
void ManagedObjectContext::deleteObject(const std::shared_ptr<ManagedObject>& object) {
  Lock lock(mutex_);
  if (!object || object->context_.lock().get() != this) return;
  const EntityDescription* entity = model().entity(object->entityName());
  EntityState& s = state(*entity);
  switch (object->state_) {
    case ManagedObject::State::Inserted:
      // It never had a row, so dropping it from the list is all there is to do, and save() has
      // nothing to delete for it.
      std::erase(s.inserted, object);
      object->state_ = ManagedObject::State::Detached;
      break;
    case ManagedObject::State::Saved:
      // The row stays in the database until save(), and scan() skips it by this id. Its pending
      // update is dropped, as there will be no row to update.
      s.deleted.insert(object->objectId_);
      s.updated.erase(object->objectId_);
      s.registered.erase(object->objectId_);
      object->state_ = ManagedObject::State::Deleted;
      break;
    default:
      break;
  }
}

// Only marks the deletion, which save() carries out. Objects inserted after this call survive,
// because writeChanges empties the table before it inserts.
void ManagedObjectContext::deleteAll(const EntityDescription& entity) {
  Lock lock(mutex_);
  EntityState& s = state(entity);
  for (const auto& object : s.inserted) object->state_ = ManagedObject::State::Detached;
  for (const auto& [id, weak] : s.registered) {
    // Objects still held by callers learn that they are deleted, so later changes to them are no
    // longer noted for saving.
    if (auto object = weak.lock()) object->state_ = ManagedObject::State::Deleted;
  }
  s.inserted.clear();
  s.updated.clear();
  s.deleted.clear();
  s.registered.clear();
  s.allDeleted = true;
}

// Unlike deleteAll, this deletes from the database at once, in a transaction of its own, and
// leaves the unsaved objects alone. Returns how many ids it handled, at most `limit`, or nullopt
// on failure. A caller can repeat it to work through a large log in short turns.
std::optional<std::size_t> ManagedObjectContext::deleteSavedBefore(const EntityDescription& entity,
                                                                   std::string_view attribute, Date before,
                                                                   std::size_t limit) {
  Lock lock(mutex_);
  EntityState& s = state(entity);
  const std::string table = quoted(entity.name);
  std::vector<std::int64_t> ids;
  {
    // A null date never compares as less, so rows without one are kept.
    SqliteStatement find(db_.handle(), "SELECT objectId FROM " + table + " WHERE " + quoted(attribute) +
                                           " < ?1 ORDER BY objectId LIMIT ?2");
    if (!find) return std::nullopt;
    find.bindInt(1, dateColumn(before));
    find.bindInt(2, static_cast<std::int64_t>(limit));
    while (find.step() == SQLITE_ROW) ids.push_back(find.columnInt(0));
  }
  if (ids.empty()) return 0;
  auto step = [](SqliteStatement& statement) {
    StatementReset reset(statement);
    return statement && statement.step() == SQLITE_DONE;
  };
  detail::WriteTurn turn(coordinator_->writeTurns(), PersistentStoreCoordinator::kWriteWait);
  bool ok = turn && step(begin_);
  // The saved count holds the rows up to throughId: those deleted among them leave it.
  const std::int64_t through = ok ? readThrough(s).value_or(0) : 0;
  std::int64_t counted = 0;
  for (std::size_t i = 0; ok && i < ids.size(); ++i) {
    s.deleteOne.bindInt(1, ids[i]);
    ok = step(s.deleteOne);
    // Adds 1 when the comparison holds: with throughId 100, deleting ids 90, 100 and 101 gives 2.
    // Row 101 was not in the saved count yet.
    counted += ids[i] <= through;
  }
  if (ok) {
    // throughId stays where it is, so the saved count remains right without counting the whole
    // table again.
    SqliteStatement uncount(db_.handle(), "UPDATE entityRowCounts SET rowCount = rowCount - ?1 WHERE entity = ?2");
    uncount.bindInt(1, counted);
    uncount.bindText(2, entity.name);
    ok = uncount && uncount.step() == SQLITE_DONE;
  }
  ok = ok && step(commit_);
  if (!ok) {
    // If BEGIN itself failed, or SQLite has already rolled back on its own, there is no
    // transaction left to end.
    if (!sqlite3_get_autocommit(db_.handle())) step(rollback_);
    return std::nullopt;
  }
  // The objects in memory follow only after the commit, so a failed deletion leaves them as they
  // were.
  for (const std::int64_t id : ids) {
    if (auto at = s.registered.find(id); at != s.registered.end()) {
      if (auto object = at->second.lock()) object->state_ = ManagedObject::State::Deleted;
      s.registered.erase(at);
    }
    s.updated.erase(id);
    s.deleted.erase(id);
  }
  // About a page per 20 rows: give back as many as they freed, in the same turn.
  const std::string vacuum = "PRAGMA incremental_vacuum(" + std::to_string(ids.size() / 20 + 1) + ")";
  // For 1000 ids this asks for 51 pages. The result is ignored, since the rows are already gone
  // whether or not pages are returned.
  db_.exec(vacuum.c_str());
  return ids.size();
}

// save() calls this with the mutex already held, so the mutex must allow the same thread to lock
// it again.
bool ManagedObjectContext::hasChanges() const {
  Lock lock(mutex_);
  return std::any_of(states_.begin(), states_.end(), [](const EntityState& s) { return s.hasChanges(); });
}

// Must run before the change, with the context locked. The entry in `updated` is a strong
// reference, so a changed object lives until the save even if its caller lets go. Unsaved objects
// need no entry, as save() writes whatever they hold by then.
void ManagedObjectContext::objectWillChange(ManagedObject& object) {
  if (object.state_ != ManagedObject::State::Saved) return;
  state(*model().entity(object.entityName())).updated.try_emplace(object.objectId_, object.shared_from_this());
}

// The values are views into the object and pass through the shared s.values, so the statement has
// to run before the object changes or another one is viewed.
void ManagedObjectContext::bindValues(SqliteStatement& statement, EntityState& s, const ManagedObject& object) {
  s.entity->viewValues(object, s.values);
  for (std::size_t i = 0; i < s.values.size(); ++i) {
    const int index = static_cast<int>(i) + 1;
    std::visit(
        [&](const auto& v) {
          using T = std::decay_t<decltype(v)>;
          if constexpr (std::is_same_v<T, std::monostate>) {
            statement.bindNull(index);
          } else if constexpr (std::is_same_v<T, std::int64_t>) {
            statement.bindInt(index, v);
          } else if constexpr (std::is_same_v<T, std::string_view>) {
            statement.bindText(index, v);
          } else if constexpr (std::is_same_v<T, Date>) {
            statement.bindInt(index, dateColumn(v));
          } else {
            statement.bindBlob(index, v);
          }
        },
        s.values[i]);
  }
}

// Runs inside save()'s transaction and changes nothing in the pending lists, so a failure can be
// rolled back and the same changes tried again. The new ids are added in the order of s.inserted,
// and save() pairs them by that position.
bool ManagedObjectContext::writeChanges(EntityState& s, std::vector<std::int64_t>& newIds,
                                        std::optional<std::int64_t>& newThrough) {
  auto run = [&](SqliteStatement& statement) {
    StatementReset reset(statement);
    return statement && statement.step() == SQLITE_DONE;
  };
  // Comes first, so that it can't remove the rows inserted below in the same save.
  if (s.allDeleted && !run(s.deleteEvery)) return false;
  for (const std::int64_t id : s.deleted) {
    s.deleteOne.bindInt(1, id);
    if (!run(s.deleteOne)) return false;
  }
  for (const auto& [id, object] : s.updated) {
    bindValues(s.update, s, *object);
    s.update.bindInt(static_cast<int>(s.values.size()) + 1, id);
    if (!run(s.update)) return false;
  }
  for (const auto& object : s.inserted) {
    bindValues(s.insert, s, *object);
    if (!run(s.insert)) return false;
    newIds.push_back(db_.lastInsertRowid());
  }
  // Deletions may free ids below throughId: recount (a deleted log is empty, so cheap).
  // Otherwise the count moves on once enough rows came after it.
  SqliteStatement* counter = nullptr;
  if (s.allDeleted || !s.deleted.empty()) {
    counter = &s.recount;
  } else if (!newIds.empty() && newIds.back() - s.countedThrough >= kRowsBetweenCountMoves) {
    // With countedThrough at 5000, a newest id of 5999 leaves the count alone and 6000 moves it
    // on. A count then has only a short stretch of rows to go through, and most small saves skip
    // the extra write.
    counter = &s.moveCountOn;
  }
  if (!counter) return true;
  counter->bindText(1, s.entity->name);
  if (!run(*counter)) return false;
  // Read back within the transaction. save() adopts it as countedThrough only after the commit.
  newThrough = readThrough(s);
  return newThrough.has_value();
}

// Writes the changes of all entities in one transaction, so they are stored together or not at
// all. The objects and pending lists are updated only after the commit; after a failure they stay
// for the next attempt.
bool ManagedObjectContext::save() {
  Lock lock(mutex_);
  if (!hasChanges()) return true;
  auto step = [](SqliteStatement& statement) {
    StatementReset reset(statement);
    return statement && statement.step() == SQLITE_DONE;
  };
  std::vector<std::vector<std::int64_t>> newIds(states_.size());
  std::vector<std::optional<std::int64_t>> newThrough(states_.size());
  // The turn first, so that a process writing without pause does not starve this one.
  detail::WriteTurn turn(coordinator_->writeTurns(), PersistentStoreCoordinator::kWriteWait);
  bool ok = turn && step(begin_);
  for (std::size_t i = 0; ok && i < states_.size(); ++i) {
    if (states_[i].hasChanges()) ok = writeChanges(states_[i], newIds[i], newThrough[i]);
  }
  ok = ok && step(commit_);
  if (!ok) {
    // The error text is taken before the rollback, which would replace it.
    const std::string why = turn ? db_.error() : "another process kept the store busy for too long";
    if (!sqlite3_get_autocommit(db_.handle())) step(rollback_);
    saveFailed(why);
    return false;
  }
  for (std::size_t i = 0; i < states_.size(); ++i) {
    EntityState& s = states_[i];
    for (std::size_t k = 0; k < s.inserted.size(); ++k) {
      auto& object = s.inserted[k];
      object->state_ = ManagedObject::State::Saved;
      // From here on the object is registered under its row id, so the next fetch returns it
      // instead of making a second one.
      object->objectId_ = newIds[i][k];
      s.registered[object->objectId_] = object;
    }
    if (newThrough[i]) s.countedThrough = *newThrough[i];
    s.inserted.clear();
    s.updated.clear();
    s.deleted.clear();
    s.allDeleted = false;
    sweep(s);
  }
  saveSucceeded();
  return true;
}

// While the pause after a failed save lasts, returns false without touching the database, and only
// holds the unsaved rows to their limit. A direct save() doesn't wait for the pause.
bool ManagedObjectContext::saveWhenDue() {
  Lock lock(mutex_);
  if (retryAt_ && clock_->monotonicNow() < *retryAt_) {
    keepUnsavedLogRowsBounded();
    return false;
  }
  return save();
}

void ManagedObjectContext::saveFailed(const std::string& why) {
  const std::size_t unsaved = state(model().sensorLog()).inserted.size();
  detail::logf("%s: saving failed: %s; the unsaved changes (%zu log rows) are kept for the next save",
               coordinator_->storeFile().string(), why, unsaved);
  ++failedInRow_;
  // retryAt_ is set only during a run of failures, so the first failure starts with the short
  // pause and each further one doubles it up to the longest. It has to be tested before the next
  // line sets it.
  retryPause_ = retryAt_ ? std::min(retryPause_ * 2, kLongestRetryPause) : kFirstRetryPause;
  retryAt_ = clock_->monotonicNow() + retryPause_;
  detail::StoreHealthMonitor::shared().saveFailed(why, unsaved);
  keepUnsavedLogRowsBounded();
}

void ManagedObjectContext::saveSucceeded() {
  // No retry time means the save before this one didn't fail, so there is no recovery to report.
  if (!retryAt_) return;
  detail::logf("%s: saved again after %llu failed saves; %zu unsaved log rows were dropped meanwhile",
               coordinator_->storeFile().string(), static_cast<unsigned long long>(failedInRow_), droppedInRow_);
  retryAt_.reset();
  failedInRow_ = 0;
  droppedInRow_ = 0;
  detail::StoreHealthMonitor::shared().saveSucceeded();
}

// Limits memory while saving fails. Only unsaved log rows are dropped; the other entities' changes
// are kept.
void ManagedObjectContext::keepUnsavedLogRowsBounded() {
  auto& inserted = state(model().sensorLog()).inserted;
  auto& health = detail::StoreHealthMonitor::shared();
  if (inserted.size() <= StoreHealth::kMaxUnsavedLogRows) {
    health.unsavedLogRowsKept(inserted.size());
    return;
  }
  const std::size_t excess = inserted.size() - StoreHealth::kMaxUnsavedLogRows;
  // Nothing dropped yet in this run of failures, so the message appears once per run and not at
  // every drop.
  if (droppedInRow_ == 0) {
    detail::logf("%s: saving keeps failing: past %zu unsaved log rows the oldest are dropped",
                 coordinator_->storeFile().string(), StoreHealth::kMaxUnsavedLogRows);
  }
  // New objects are appended at the back, so the front holds the oldest. They are detached before
  // they leave the list, so that callers still holding one can't have it saved or deleted later.
  for (std::size_t i = 0; i < excess; ++i) inserted[i]->state_ = ManagedObject::State::Detached;
  inserted.erase(inserted.begin(), inserted.begin() + static_cast<std::ptrdiff_t>(excess));
  droppedInRow_ += excess;
  health.unsavedLogRowsDropped(excess, inserted.size());
}

// Removes entries whose objects are gone, but only once the map has grown to the threshold. If 100
// entries remain, the next sweep waits for 200, so its cost spreads over the entries added in
// between. The floor of 64 avoids sweeping small maps again and again.
void ManagedObjectContext::sweep(EntityState& s) {
  if (s.registered.size() < s.sweepAt) return;
  std::erase_if(s.registered, [](const auto& entry) { return entry.second.expired(); });
  s.sweepAt = std::max<std::size_t>(64, 2 * s.registered.size());
}

}  // namespace ovt
