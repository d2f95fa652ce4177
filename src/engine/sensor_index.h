#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>
#include <vector>

namespace ovt {

// The engine's index from sensor key to the slot of everything it knows under that key.
// Open addressing with linear probing over entries of 16 bytes, four to a cache line, that
// hold 32 bits of the key's hash, the slot's number and the slot's hot field (`Slot::Hot`,
// a pointer fixed when the slot is made: what an advertisement needs first). A lookup
// among a million sensors costs the cache miss of its entry; the key is then checked
// through the hot field (`Slot::hasKey`), whose memory the caller needs anyway, while the
// slot itself, with the cold fields, and whatever else the caller asks for are fetched
// alongside.
// Slots are never removed and live in chunks that never move, so a slot's address is
// stable; the table of chunks is small enough to stay in the cache (a deque's map of
// 512-byte blocks, 800 KB at a million slots, was one more miss on the way to the slot).
template <typename Slot>
class SensorIndex {
 public:
  using Hot = typename Slot::Hot;

  // What find() gives: the slot and its hot field; `slot` null when the key is unknown.
  struct Found {
    Slot* slot = nullptr;
    Hot hot{};
  };

  // `fetch(slot, hot)` runs for a candidate before its key is checked: what it asks the
  // memory for then comes in alongside the key.
  template <typename Fetch>
  Found find(std::string_view key, const Fetch& fetch) {
    if (entries_.empty()) return {};
    const std::uint64_t hash = hashOf(key);
    const auto tag = static_cast<std::uint32_t>(hash >> 32);
    for (std::size_t i = hash & mask(); entries_[i].slot != kEmpty; i = (i + 1) & mask()) {
      const Entry& entry = entries_[i];
      if (entry.tag != tag) continue;
      Slot* slot = &at(entry.slot);
      fetch(slot, entry.hot);
      if (Slot::hasKey(entry.hot, key)) return {slot, entry.hot};
    }
    return {};
  }
  Found find(std::string_view key) {
    return find(key, [](const Slot* slot, Hot) { __builtin_prefetch(slot); });
  }

  // Adds the slot of a key that find() does not know, with its hot field.
  Slot& add(std::string_view key, Hot hot) {
    if ((count_ + 1) * 4 > entries_.size() * 3) grow();
    const std::uint64_t hash = hashOf(key);
    place({static_cast<std::uint32_t>(hash >> 32), static_cast<std::uint32_t>(count_), hot}, hash);
    if (count_ % kChunkSlots == 0) chunks_.push_back(std::make_unique<Slot[]>(kChunkSlots));
    return at(count_++);
  }

  std::size_t size() const { return count_; }
  // The slot made `n`-th, from 0.
  Slot& at(std::size_t n) { return chunks_[n / kChunkSlots][n % kChunkSlots]; }
  // Calls `visit` with every slot, in the order they were made.
  template <typename Visit>
  void forEachSlot(const Visit& visit) {
    for (std::size_t n = 0; n < count_; ++n) visit(at(n));
  }

 private:
  static constexpr std::uint32_t kEmpty = UINT32_MAX;
  // Slots per chunk: a chunk stays below malloc's threshold for a mapping of its own.
  static constexpr std::size_t kChunkSlots = 1024;
  struct Entry {
    std::uint32_t tag = 0;  // the high half of the key's hash; the low half picks the entry
    std::uint32_t slot = kEmpty;
    Hot hot{};
  };
  static_assert(sizeof(Entry) == 16, "four entries to a cache line");

  static std::uint64_t hashOf(std::string_view key) { return std::hash<std::string_view>{}(key); }
  std::size_t mask() const { return entries_.size() - 1; }

  void place(const Entry& entry, std::uint64_t hash) {
    std::size_t i = hash & mask();
    while (entries_[i].slot != kEmpty) i = (i + 1) & mask();
    entries_[i] = entry;
  }
  // The table is twice as large: every entry is placed anew, its hash taken from its key.
  void grow() {
    std::vector<Entry> old(entries_.empty() ? 16 : entries_.size() * 2);
    old.swap(entries_);
    for (const Entry& entry : old) {
      if (entry.slot != kEmpty) place(entry, hashOf(Slot::keyOf(entry.hot)));
    }
  }

  std::vector<Entry> entries_;  // a power of two of them, at most three quarters in use
  std::vector<std::unique_ptr<Slot[]>> chunks_;
  std::size_t count_ = 0;
};

}  // namespace ovt
