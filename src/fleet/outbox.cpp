// SPDX-License-Identifier: Apache-2.0
#include "fleet/outbox.h"

#include <fmt/format.h>

#include <algorithm>
#include <stdexcept>

#include "platform/log.h"

namespace ovt::fleet::detail {

using ovt::detail::SqliteStatement;

Outbox::Outbox(const std::filesystem::path& file, std::size_t limit)
    : limit_(std::max<std::size_t>(limit, 1)),
      db_(file, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX),
      checkpointer_(file, SQLITE_OPEN_READWRITE | SQLITE_OPEN_FULLMUTEX) {
  auto fail = [&](const std::string& what) {
    return std::runtime_error(fmt::format("cannot open the outbox {}: {}", file.string(), what));
  };
  if (!db_.isOpen()) throw fail(db_.error());
  // Checkpoints are the remover's (see remove()), never a commit's.
  if (!db_.exec("PRAGMA busy_timeout=5000; PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL; PRAGMA wal_autocheckpoint=0;"
                "CREATE TABLE IF NOT EXISTS outbox (seq INTEGER PRIMARY KEY AUTOINCREMENT, topic TEXT NOT NULL,"
                " payload BLOB NOT NULL, retain INTEGER NOT NULL)")) {
    throw fail(db_.error());
  }
  // sqlite_sequence keeps the largest seq ever given, also once the table is empty.
  if (auto last = db_.queryInt("SELECT seq FROM sqlite_sequence WHERE name = 'outbox'")) nextSeq_ = *last + 1;
  SqliteStatement all(db_.handle(), "SELECT seq, topic, payload, retain FROM outbox ORDER BY seq");
  if (!all) throw fail(db_.error());
  while (all.step() == SQLITE_ROW) {
    const auto payload = all.columnBlob(2);
    messages_.push_back({all.columnInt(0), std::string(all.columnText(1)),
                         std::string(reinterpret_cast<const char*>(payload.data()), payload.size()),
                         all.columnInt(3) != 0});
  }
  insert_ = SqliteStatement(db_.handle(), "INSERT INTO outbox (seq, topic, payload, retain) VALUES (?, ?, ?, ?)");
  delete_ = SqliteStatement(db_.handle(), "DELETE FROM outbox WHERE seq = ?");
  if (!insert_ || !delete_) throw fail(db_.error());
  checkpointThread_ = std::thread([this] { checkpoints(); });
}

Outbox::~Outbox() {
  {
    std::lock_guard lock(checkpointMutex_);
    closing_ = true;
  }
  checkpointWanted_.notify_one();
  checkpointThread_.join();
}

void Outbox::checkpoints() {
  constexpr std::size_t kEvery = 1000;  // removed messages between checkpoints
  std::unique_lock lock(checkpointMutex_);
  for (;;) {
    checkpointWanted_.wait(lock, [&] { return closing_ || removedSinceCheckpoint_ >= kEvery; });
    if (closing_) return;
    removedSinceCheckpoint_ = 0;
    lock.unlock();
    checkpointer_.exec("PRAGMA wal_checkpoint(PASSIVE)");
    lock.lock();
  }
}

std::int64_t Outbox::add(const std::string& topic, bool retain,
                         const std::function<std::string(std::int64_t seq)>& payload) {
  std::lock_guard lock(mutex_);
  while (messages_.size() >= limit_) dropOldest();
  const std::int64_t seq = nextSeq_;
  OutboxMessage message{seq, topic, payload(seq), retain};
  {
    ovt::detail::StatementReset reset(insert_);
    insert_.bindInt(1, seq);
    insert_.bindText(2, message.topic);
    insert_.bindBlob(3, std::span(reinterpret_cast<const std::uint8_t*>(message.payload.data()), message.payload.size()));
    insert_.bindInt(4, retain ? 1 : 0);
    if (insert_.step() != SQLITE_DONE) {
      throw std::runtime_error(fmt::format("Cannot store a message in the outbox: {}", db_.error()));
    }
  }
  ++nextSeq_;
  messages_.push_back(std::move(message));
  if (messages_.size() < limit_) full_ = false;
  return seq;
}

void Outbox::dropOldest() {
  if (!full_) {
    ovt::detail::logf("Outbox full (%ld messages): dropping the oldest to make room", static_cast<long>(limit_));
    full_ = true;
  }
  const std::int64_t seq = messages_.front().seq;
  ovt::detail::StatementReset reset(delete_);
  delete_.bindInt(1, seq);
  delete_.step();
  messages_.pop_front();
  ++dropped_;
}

std::vector<OutboxMessage> Outbox::after(std::int64_t after, std::size_t count) const {
  std::lock_guard lock(mutex_);
  auto from = std::upper_bound(messages_.begin(), messages_.end(), after,
                               [](std::int64_t seq, const OutboxMessage& m) { return seq < m.seq; });
  std::vector<OutboxMessage> out;
  for (; from != messages_.end() && out.size() < count; ++from) out.push_back(*from);
  return out;
}

void Outbox::remove(std::span<const std::int64_t> seqs) {
  if (seqs.empty()) return;
  std::lock_guard lock(mutex_);
  db_.exec("BEGIN");
  for (const std::int64_t seq : seqs) {
    ovt::detail::StatementReset reset(delete_);
    delete_.bindInt(1, seq);
    delete_.step();
  }
  if (!db_.exec("COMMIT")) {
    ovt::detail::logf("Cannot remove acknowledged messages from the outbox: %s", db_.error());
    db_.exec("ROLLBACK");
    return;  // they stay and are sent again: at least once
  }
  {
    std::lock_guard checkpoint(checkpointMutex_);
    removedSinceCheckpoint_ += seqs.size();
  }
  checkpointWanted_.notify_one();
  for (const std::int64_t seq : seqs) {
    auto at = std::lower_bound(messages_.begin(), messages_.end(), seq,
                               [](const OutboxMessage& m, std::int64_t s) { return m.seq < s; });
    if (at != messages_.end() && at->seq == seq) messages_.erase(at);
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

}  // namespace ovt::fleet::detail
