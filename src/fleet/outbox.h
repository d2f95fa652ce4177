// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "store/sqlite.h"

namespace ovt::fleet::detail {

// One QoS 1 message waiting for the broker's acknowledgement.
struct OutboxMessage {
  std::int64_t seq = 0;
  std::string topic;
  std::string payload;
  bool retain = false;
};

// The durable outbox: an SQLite file of the QoS 1 messages not yet acknowledged, in
// the order they were made. A message is committed before add() returns, so it
// survives the end of the process (WAL, synchronous=NORMAL: a power cut may lose the
// last commits, never the file). Sequence numbers rise by one per message for the life
// of the file, also across emptying it. At `limit` messages the oldest is deleted to
// make room. Thread-safe.
class Outbox {
 public:
  // Throws std::runtime_error naming the file when it cannot be opened or is not an outbox.
  Outbox(const std::filesystem::path& file, std::size_t limit);
  ~Outbox();
  Outbox(const Outbox&) = delete;
  Outbox& operator=(const Outbox&) = delete;

  // Adds a message whose payload is made from its sequence number; gives that number.
  std::int64_t add(const std::string& topic, bool retain, const std::function<std::string(std::int64_t seq)>& payload);
  // Copies of up to `count` messages with seq greater than `after`, in order.
  std::vector<OutboxMessage> after(std::int64_t after, std::size_t count) const;
  // Removes the acknowledged messages. Now and then a thread of the outbox copies the
  // write-ahead log into the file, on a connection of its own, so that neither add()
  // nor the remover waits for that fsync.
  void remove(std::span<const std::int64_t> seqs);

  std::size_t size() const;
  std::uint64_t dropped() const;

 private:
  void dropOldest();
  void checkpoints();

  std::size_t limit_;
  mutable std::mutex mutex_;
  ovt::detail::SqliteConnection db_;
  ovt::detail::SqliteConnection checkpointer_;  // the checkpoint thread only
  std::mutex checkpointMutex_;
  std::condition_variable checkpointWanted_;
  std::size_t removedSinceCheckpoint_ = 0;
  bool closing_ = false;
  std::thread checkpointThread_;
  ovt::detail::SqliteStatement insert_;
  ovt::detail::SqliteStatement delete_;
  std::deque<OutboxMessage> messages_;  // what the file holds, in seq order
  std::int64_t nextSeq_ = 1;
  std::uint64_t dropped_ = 0;
  bool full_ = false;  // logged once per time the bound is reached
};

}  // namespace ovt::fleet::detail
