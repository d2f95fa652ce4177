#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <string_view>
#include <utility>
#include <vector>

namespace ovt {

// The engine's index from sensor key to the slot of everything it knows under that key.
// Open addressing with linear probing over entries that hold the key's hash and the slot:
// finding a sensor among a million costs the cache miss of one entry and that of its slot,
// where a node-based map walks a bucket, the node before and the node itself.
// Slots are never removed and live in a deque, so a slot's address is stable.
// `Slot` gives its key with key(); a slot made by findOrAdd has its key set by the caller
// before the next call.
template <typename Slot>
class SensorIndex {
 public:
  Slot* find(std::string_view key) const {
    if (entries_.empty()) return nullptr;
    const std::uint64_t hash = hashOf(key);
    for (std::size_t i = hash & mask(); entries_[i].slot; i = (i + 1) & mask()) {
      if (entries_[i].hash == hash && entries_[i].slot->key() == key) return entries_[i].slot;
    }
    return nullptr;
  }

  // The slot of `key`, and whether it was made now.
  std::pair<Slot*, bool> findOrAdd(std::string_view key) {
    if (Slot* found = find(key)) return {found, false};
    if ((slots_.size() + 1) * 4 > entries_.size() * 3) grow();
    Slot* slot = &slots_.emplace_back();
    place({hashOf(key), slot});
    return {slot, true};
  }

  // Every slot, in the order they were made.
  std::deque<Slot>& slots() { return slots_; }

 private:
  struct Entry {
    std::uint64_t hash = 0;
    Slot* slot = nullptr;  // null: empty
  };

  static std::uint64_t hashOf(std::string_view key) { return std::hash<std::string_view>{}(key); }
  std::size_t mask() const { return entries_.size() - 1; }

  void place(Entry entry) {
    std::size_t i = entry.hash & mask();
    while (entries_[i].slot) i = (i + 1) & mask();
    entries_[i] = entry;
  }
  void grow() {
    std::vector<Entry> old(entries_.empty() ? 16 : entries_.size() * 2);
    old.swap(entries_);
    for (const Entry& entry : old) {
      if (entry.slot) place(entry);
    }
  }

  std::vector<Entry> entries_;  // a power of two of them, at most three quarters in use
  std::deque<Slot> slots_;
};

}  // namespace ovt
