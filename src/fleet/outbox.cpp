// SPDX-License-Identifier: Apache-2.0
#include "fleet/outbox.h"

#include <fmt/format.h>

#include <algorithm>
#include <stdexcept>

#include "platform/log.h"

namespace ovt::fleet::detail {
namespace {

using ovt::detail::SqliteStatement;
using ovt::detail::StatementReset;

// Pages of log between checkpoints (about 1 MB), and the size the log is cut back to.
constexpr int kCheckpointPages = 256;
constexpr const char* kLogSizeLimit = "4194304";

}  // namespace

// Members are built in the order the class declares them, so the lock is taken before the database
// is opened and a second process is refused without touching it. They are destroyed in reverse, so
// the lock goes after the statements and the connection. A limit of 0 is raised to 1.
Outbox::Outbox(const std::filesystem::path& file, std::size_t limit, const std::string& holder)
    : limit_(std::max<std::size_t>(limit, 1)),
      lock_(file.string() + ".lock", holder),
      db_(file, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX) {
  auto fail = [&](const std::string& what) {
    return std::runtime_error(fmt::format("cannot open the outbox {}: {}", file.string(), what));
  };
  if (!db_.isOpen()) throw fail(db_.error());
  const std::string setup = fmt::format(
      "PRAGMA busy_timeout=5000; PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL; PRAGMA wal_autocheckpoint={};"
      " PRAGMA journal_size_limit={};"
      "CREATE TABLE IF NOT EXISTS outbox (seq INTEGER PRIMARY KEY AUTOINCREMENT, topic TEXT NOT NULL,"
      " payload BLOB NOT NULL, retain INTEGER NOT NULL)",
      kCheckpointPages, kLogSizeLimit);
  // SQLite reads the file lazily, so a file that is no database can pass the open and is refused
  // here.
  if (!db_.exec(setup.c_str())) throw fail(db_.error());
  // sqlite_sequence keeps the largest seq ever stored, also once the table is empty.
  if (auto last = db_.queryInt("SELECT seq FROM sqlite_sequence WHERE name = 'outbox'")) nextSeq_ = *last + 1;
  SqliteStatement all(db_.handle(), "SELECT seq, topic, payload, retain FROM outbox ORDER BY seq");
  if (!all) throw fail(db_.error());
  while (all.step() == SQLITE_ROW) {
    const auto payload = all.columnBlob(2);
    const std::int64_t seq = all.columnInt(0);
    const auto& message = messages_[seq] = {seq, std::string(all.columnText(1)),
                      std::string(reinterpret_cast<const char*>(payload.data()), payload.size()), all.columnInt(3) != 0};
    // Rows come in rising seq, so a later retained message of a topic overwrites an earlier one
    // and the entry ends at the newest.
    if (message.retain) latestByTopic_[message.topic] = seq;
  }
  insert_ = SqliteStatement(db_.handle(), "INSERT INTO outbox (seq, topic, payload, retain) VALUES (?, ?, ?, ?)");
  delete_ = SqliteStatement(db_.handle(), "DELETE FROM outbox WHERE seq = ?");
  if (!insert_ || !delete_) throw fail(db_.error());
}

bool Outbox::insert(const OutboxMessage& message) {
  StatementReset reset(insert_);
  insert_.bindInt(1, message.seq);
  insert_.bindText(2, message.topic);
  insert_.bindBlob(3, std::span(reinterpret_cast<const std::uint8_t*>(message.payload.data()), message.payload.size()));
  insert_.bindInt(4, message.retain ? 1 : 0);
  return insert_.step() == SQLITE_DONE;
}

// Deleting a seq that has no row also ends in SQLITE_DONE. remove() needs that: a message
// acknowledged late may have lost its row to the limit already, and must not fail the whole
// transaction.
bool Outbox::deleteRow(std::int64_t seq) {
  StatementReset reset(delete_);
  delete_.bindInt(1, seq);
  return delete_.step() == SQLITE_DONE;
}

// Changes memory only; the callers delete the row. The topic entry goes only while it still points
// to this seq, so forgetting an older message leaves a newer retained one of the same topic known.
// An unknown seq is ignored.
void Outbox::forget(std::int64_t seq) {
  auto at = messages_.find(seq);
  if (at == messages_.end()) return;
  auto latest = latestByTopic_.find(at->second.topic);
  if (latest != latestByTopic_.end() && latest->second == seq) latestByTopic_.erase(latest);
  messages_.erase(at);
}

// Runs `work` in one transaction. When the disk refuses it, the log is copied into the
// file first and the work tried once more: a restarted log reuses its own space, which
// is how a delete still goes through on a full disk.
std::optional<std::string> Outbox::inTransaction(const std::function<bool()>& work) {
  std::string error;
  for (int attempt = 0; attempt < 2; ++attempt) {
    // `work` may run twice, so it must change nothing but the database. Both callers keep to this
    // and leave their maps and lists alone inside it.
    if (db_.exec("BEGIN IMMEDIATE") && work() && db_.exec("COMMIT")) return std::nullopt;
    // Read before the ROLLBACK, which would replace the connection's last error.
    error = db_.error();
    // SQLite ends the transaction by itself on some errors, such as a full disk, and a ROLLBACK
    // would then fail. No transaction may be open when the checkpoint below runs.
    if (!sqlite3_get_autocommit(db_.handle())) db_.exec("ROLLBACK");
    if (attempt == 0) db_.exec("PRAGMA wal_checkpoint(RESTART)");
  }
  return error;
}

std::vector<std::int64_t> Outbox::add(std::span<const NewMessage> messages) {
  std::lock_guard lock(mutex_);
  std::vector<OutboxMessage> made;
  std::vector<std::int64_t> replaced;
  for (const auto& message : messages) {
    const std::int64_t seq = nextSeq_++;  // used even when the store fails: a gap
    // payload() runs with the mutex held, so it must not call back into this outbox: the mutex is
    // not recursive.
    made.push_back({seq, message.topic, message.payload(seq), message.retain});
    auto waiting = message.retain ? latestByTopic_.find(message.topic) : latestByTopic_.end();
    if (waiting != latestByTopic_.end()) replaced.push_back(waiting->second);
  }
  auto isReplaced = [&](std::int64_t seq) { return std::find(replaced.begin(), replaced.end(), seq) != replaced.end(); };
  const std::size_t total = messages_.size() - replaced.size() + made.size();
  std::vector<std::int64_t> dropping;  // the oldest, to stay within the limit
  // With a limit of 100, 100 waiting, 3 new and 1 of the waiting replaced, total is 102 and the 2
  // oldest are dropped. Replaced messages are passed over, since they are already counted as gone.
  for (auto at = messages_.begin(); at != messages_.end() && total - dropping.size() > limit_; ++at) {
    if (!isReplaced(at->first)) dropping.push_back(at->first);
  }
  const auto failure = inTransaction([&] {
    auto deleted = [&](std::int64_t seq) { return deleteRow(seq); };
    // The deletes come first, so that the inserts can use the pages they free.
    return std::all_of(replaced.begin(), replaced.end(), deleted) && std::all_of(dropping.begin(), dropping.end(), deleted) &&
           std::all_of(made.begin(), made.end(), [&](const OutboxMessage& m) { return insert(m); });
  });
  // Nothing in memory has changed yet apart from nextSeq_, so the messages that were to be
  // replaced or dropped are still waiting, as their rows are.
  if (failure) throw OutboxStoreError(fmt::format("Cannot store a message in the outbox: {}", *failure), made.size());

  // The commit went through, so memory now follows the file. The old entries go before the new
  // ones are recorded, as forget() looks up the topic by the old message.
  for (const std::int64_t seq : replaced) forget(seq);
  for (const std::int64_t seq : dropping) forget(seq);
  if (!dropping.empty() && !full_) {
    ovt::detail::logf("Outbox full (%ld messages): dropping the oldest to make room", static_cast<long>(limit_));
  }
  dropped_ += dropping.size();
  std::vector<std::int64_t> seqs;
  for (std::size_t i = 0; i < made.size(); ++i) {
    seqs.push_back(made[i].seq);
    // The topic is needed here, so this stands before the move below empties the message.
    if (made[i].retain) latestByTopic_[made[i].topic] = made[i].seq;
    messages_.emplace(made[i].seq, std::move(made[i]));
  }
  // While adds keep dropping, full_ stays true and the line above is logged once, not for every
  // add. With a limit of 100, an add that drops nothing and leaves 99 waiting clears it.
  full_ = !dropping.empty() || (full_ && messages_.size() >= limit_);
  return seqs;
}

// `after` itself is left out, so a caller can page through by passing the last seq it got.
std::vector<OutboxMessage> Outbox::after(std::int64_t after, std::size_t count) const {
  std::lock_guard lock(mutex_);
  std::vector<OutboxMessage> out;
  for (auto at = messages_.upper_bound(after); at != messages_.end() && out.size() < count; ++at) out.push_back(at->second);
  return out;
}

void Outbox::remove(std::span<const std::int64_t> seqs) {
  if (seqs.empty()) return;
  std::lock_guard lock(mutex_);
  for (const std::int64_t seq : seqs) {
    forget(seq);
    undeleted_.push_back(seq);
  }
  const auto failure = inTransaction([&] {
    // One failed delete rolls back the others too, so the whole list is kept and tried again with
    // the next removal.
    return std::all_of(undeleted_.begin(), undeleted_.end(), [&](std::int64_t seq) { return deleteRow(seq); });
  });
  if (failure) {
    ovt::detail::logf("Cannot remove %ld acknowledged messages from the outbox yet: %s",
                      static_cast<long>(undeleted_.size()), *failure);
  } else {
    undeleted_.clear();
  }
}

std::size_t Outbox::size() const {
  std::lock_guard lock(mutex_);
  return messages_.size();
}

std::uint64_t Outbox::dropped() const {
  std::lock_guard lock(mutex_);
  return dropped_;
}

bool Outbox::full() const {
  std::lock_guard lock(mutex_);
  return full_;
}

}  // namespace ovt::fleet::detail
