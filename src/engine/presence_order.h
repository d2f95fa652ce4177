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
// array by list position. A sighting moves its record to the end in O(1); a sweep takes
// records from the front while they are due and stops at the first that is not, so a
// firing with nothing due looks at one record. That holds while sightings come in date
// order; a wall clock set back breaks it, and then sweeps walk the whole order until it
// is in date order again.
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
    if (index == tail_) return;
    if (index >= links_.size()) links_.resize(index + 1);
    if (linked(index)) unlink(index);
    append(index);
  }
  // The record at `index` is no longer present.
  void remove(std::uint32_t index) {
    if (index < links_.size() && linked(index)) unlink(index);
  }
  // A record taken as due that was not reported: back in, out of date order.
  void putBack(std::uint32_t index) {
    append(index);
    outOfOrder_ = true;
  }
  // Takes out the present records of `list` that are due at `now` and gives their
  // positions in list order.
  std::vector<std::uint32_t> takeDue(const std::vector<BeaconRecord>& list, Date now, double exitTime) {
    std::vector<std::uint32_t> taken;
    if (outOfOrder_) {
      takeDueWalkingAll(list, now, exitTime, taken);
    } else {
      while (head_ != kNone && dueOrGone(*list[head_], now, exitTime)) take(head_, *list[head_], taken);
    }
    std::sort(taken.begin(), taken.end());
    return taken;
  }

 private:
  static constexpr std::uint32_t kNone = UINT32_MAX;
  struct Link {
    std::uint32_t prev = kNone;
    std::uint32_t next = kNone;
  };

  // Every record is looked at; the order counts as in date order again when the records
  // left in it are.
  void takeDueWalkingAll(const std::vector<BeaconRecord>& list, Date now, double exitTime,
                         std::vector<std::uint32_t>& taken) {
    bool inOrder = true;
    std::optional<Date> previous;
    for (std::uint32_t i = head_; i != kNone;) {
      const std::uint32_t next = links_[i].next;
      const OVTBeaconDataModel& record = *list[i];
      if (dueOrGone(record, now, exitTime)) {
        take(i, record, taken);
      } else {
        inOrder = inOrder && !(previous && record.statusUpdatedDate() < previous);
        previous = record.statusUpdatedDate();
      }
      i = next;
    }
    outOfOrder_ = !inOrder;
  }

  static bool dueOrGone(const OVTBeaconDataModel& record, Date now, double exitTime) {
    return record.status() != 1 || due(record.statusUpdatedDate(), now, exitTime);
  }
  // Out of the order; among the taken ones when it is still present.
  void take(std::uint32_t index, const OVTBeaconDataModel& record, std::vector<std::uint32_t>& taken) {
    unlink(index);
    if (record.status() == 1) taken.push_back(index);
  }
  bool linked(std::uint32_t index) const { return index == head_ || links_[index].prev != kNone; }
  void unlink(std::uint32_t index) {
    Link& link = links_[index];
    (link.prev == kNone ? head_ : links_[link.prev].next) = link.next;
    (link.next == kNone ? tail_ : links_[link.next].prev) = link.prev;
    link = Link{};
  }
  void append(std::uint32_t index) {
    links_[index] = Link{tail_, kNone};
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
