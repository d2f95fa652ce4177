#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <optional>
#include <vector>

#include "orvelant/OVTBeaconDataModel.h"

namespace ovt {

// Where the lost sweep finds the present records that are due: the present records in the
// order they were last heard, oldest first, as a doubly linked list threaded through an
// array by list position, each link with the date of its record's last sighting. A
// sighting moves its record to the end in O(1); a sweep takes records from the front while
// they are due and stops at the first that is not, so a firing with nothing due looks at
// one link, and the records themselves are not touched to find the due ones. That holds
// while sightings come in date order; a wall clock set back breaks it, and then sweeps walk
// the whole order until it is in date order again.
class PresenceOrder {
 public:
  // Whether a record heard at `heard` is due for the lost sweep at `now`.
  static bool due(const std::optional<Date>& heard, Date now, double exitTime) {
    return !heard || !(std::chrono::duration<double>(now - *heard).count() < exitTime);
  }

  // The record at `index` was heard at `now` and is present: it goes to the end.
  void heard(std::uint32_t index, Date now) {
    if (latest_ && now < *latest_) outOfOrder_ = true;
    latest_ = now;
    if (index >= links_.size()) links_.resize(index + 1);
    if (index != tail_) {
      if (linked(index)) unlink(index);
      append(index);
    }
    links_[index].heard = now;
  }
  // Asks for the cache line of the record at `index`, which heard() will touch.
  void prefetch(std::uint32_t index) const {
    if (index < links_.size()) __builtin_prefetch(&links_[index]);
  }
  // Asks for the lines of its neighbours, which heard() unlinks it from; once the record's
  // own line is in.
  void prefetchNeighbours(std::uint32_t index) const {
    if (index >= links_.size()) return;
    const Link& link = links_[index];
    if (link.prev != kNone) __builtin_prefetch(&links_[link.prev]);
    if (link.next != kNone) __builtin_prefetch(&links_[link.next]);
  }
  // The record at `index` is no longer present.
  void remove(std::uint32_t index) {
    if (index < links_.size() && linked(index)) unlink(index);
  }
  // A record taken as due that was not reported, still present: back in, out of date order.
  void putBack(std::uint32_t index) {
    const Date heard = links_[index].heard;
    append(index);
    links_[index].heard = heard;
    outOfOrder_ = true;
  }
  // Takes out the records that are due at `now` and gives their list positions in order.
  std::vector<std::uint32_t> takeDue(Date now, double exitTime) {
    std::vector<std::uint32_t> taken;
    if (outOfOrder_) {
      takeDueWalkingAll(now, exitTime, taken);
    } else {
      while (head_ != kNone && due(links_[head_].heard, now, exitTime)) take(head_, taken);
    }
    // In list order already when the records were heard in it, as with a steady fleet.
    if (!std::is_sorted(taken.begin(), taken.end())) std::sort(taken.begin(), taken.end());
    return taken;
  }

 private:
  static constexpr std::uint32_t kNone = UINT32_MAX;
  struct Link {
    std::uint32_t prev = kNone;
    std::uint32_t next = kNone;
    Date heard;
  };

  // Every link is looked at; the order counts as in date order again when the links left
  // in it are.
  void takeDueWalkingAll(Date now, double exitTime, std::vector<std::uint32_t>& taken) {
    bool inOrder = true;
    std::optional<Date> previous;
    for (std::uint32_t i = head_; i != kNone;) {
      const Link link = links_[i];
      if (due(link.heard, now, exitTime)) {
        take(i, taken);
      } else {
        inOrder = inOrder && !(previous && link.heard < *previous);
        previous = link.heard;
      }
      i = link.next;
    }
    outOfOrder_ = !inOrder;
  }

  void take(std::uint32_t index, std::vector<std::uint32_t>& taken) {
    unlink(index);
    taken.push_back(index);
  }
  bool linked(std::uint32_t index) const { return index == head_ || links_[index].prev != kNone; }
  void unlink(std::uint32_t index) {
    Link& link = links_[index];
    (link.prev == kNone ? head_ : links_[link.prev].next) = link.next;
    (link.next == kNone ? tail_ : links_[link.next].prev) = link.prev;
    link.prev = link.next = kNone;
  }
  void append(std::uint32_t index) {
    links_[index].prev = tail_;
    links_[index].next = kNone;
    (tail_ == kNone ? head_ : links_[tail_].next) = index;
    tail_ = index;
  }

  std::vector<Link> links_;  // by list position
  std::uint32_t head_ = kNone;
  std::uint32_t tail_ = kNone;
  std::optional<Date> latest_;  // the date of the latest sighting
  bool outOfOrder_ = false;
};

}  // namespace ovt
