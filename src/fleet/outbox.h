// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <vector>

#include "fleet/outbox_lock.h"
#include "store/sqlite.h"

namespace ovt::fleet::detail {

// One QoS 1 message waiting for the broker's acknowledgement.
struct OutboxMessage {
  std::int64_t seq = 0;
  std::string topic;
  std::string payload;
  bool retain = false;
};

// A message to add: its payload is made from the sequence number it gets.
struct NewMessage {
  std::string topic;
  // Retained: latest wins. It replaces a message of the same topic still waiting, as the
  // broker would keep only the latest, so a backlog holds one per topic (a sensor's state).
  bool retain = false;
  std::function<std::string(std::int64_t seq)> payload;
};

// Thrown by Outbox::add() when the messages could not be stored; they are lost, and
// their sequence numbers are used all the same, so that a consumer sees the gap.
struct OutboxStoreError : std::runtime_error {
  OutboxStoreError(const std::string& what, std::size_t lost) : std::runtime_error(what), lost(lost) {}
  std::size_t lost;
};

// The durable outbox: an SQLite file of the QoS 1 messages not yet acknowledged, in
// the order they were made. Messages are committed before add() returns, so they
// survive the end of the process (WAL, synchronous=NORMAL: a power cut may lose the
// last commits, never the file). Sequence numbers rise by one per message for the life
// of the file, also across emptying it. At `limit` messages the oldest is deleted to
// make room.
//
// The files stay small at any rate: the write-ahead log is copied into the file and
// started again every kCheckpointPages pages, on the committing connection (no other
// connection reads it, so the log always restarts), and is cut back to a few MB after.
// One process at a time: a lock file beside it names the holder. Thread-safe.
class Outbox {
 public:
  // Throws std::runtime_error naming the file when it cannot be opened, is not an
  // outbox, or is held by another process (`holder` is what this one leaves there).
  Outbox(const std::filesystem::path& file, std::size_t limit, const std::string& holder);
  Outbox(const Outbox&) = delete;
  Outbox& operator=(const Outbox&) = delete;

  // Stores `messages` in one transaction and gives their sequence numbers. Throws
  // OutboxStoreError when the disk refuses them even after a checkpoint freed the log.
  std::vector<std::int64_t> add(std::span<const NewMessage> messages);
  // Copies of up to `count` messages with seq greater than `after`, in order.
  std::vector<OutboxMessage> after(std::int64_t after, std::size_t count) const;
  // Removes the acknowledged messages. They leave the outbox at once; should the disk
  // refuse even the delete (full, and the log cannot be restarted), their rows go with
  // the next removal, or are sent again after a restart: at least once.
  void remove(std::span<const std::int64_t> seqs);

  std::size_t size() const;
  // Messages deleted at the bound since the start.
  std::uint64_t dropped() const;
  // True from when a message was dropped at the bound until the outbox has room again.
  bool full() const;

 private:
  bool insert(const OutboxMessage& message);
  bool deleteRow(std::int64_t seq);
  void forget(std::int64_t seq);
  // Runs `work` in one transaction; the error when it could not be committed.
  std::optional<std::string> inTransaction(const std::function<bool()>& work);

  std::size_t limit_;
  OutboxLock lock_;
  mutable std::mutex mutex_;
  ovt::detail::SqliteConnection db_;
  ovt::detail::SqliteStatement insert_;
  ovt::detail::SqliteStatement delete_;
  std::map<std::int64_t, OutboxMessage> messages_;              // what the file holds, by seq
  std::unordered_map<std::string, std::int64_t> latestByTopic_;  // the waiting retained messages
  std::vector<std::int64_t> undeleted_;                          // acknowledged, their rows not yet deleted
  std::int64_t nextSeq_ = 1;
  std::uint64_t dropped_ = 0;
  bool full_ = false;
};

}  // namespace ovt::fleet::detail
