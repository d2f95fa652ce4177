// SPDX-License-Identifier: Apache-2.0
#include <fmt/format.h>

#include "orvelant/platform/LocationManager.h"

namespace ovt {

std::string Region::description() const {
  return fmt::format("Region [{}] (notifyOnEntry {}, notifyOnExit {})", identifier_, notifyOnEntry_ ? "YES" : "NO",
                     notifyOnExit_ ? "YES" : "NO");
}

// A major or minor that a constructor does not take stays empty, which matches() treats as a
// wildcard.
BeaconRegion::BeaconRegion(Uuid proximityUUID, std::string identifier)
    : Region(std::move(identifier)), uuid_(proximityUUID) {}
BeaconRegion::BeaconRegion(Uuid proximityUUID, std::uint16_t major, std::string identifier)
    : Region(std::move(identifier)), uuid_(proximityUUID), major_(major) {}
BeaconRegion::BeaconRegion(Uuid proximityUUID, std::uint16_t major, std::uint16_t minor, std::string identifier)
    : Region(std::move(identifier)), uuid_(proximityUUID), major_(major), minor_(minor) {}

// With major 5 and no minor, the pairs 5/1 and 5/9 match but 6/1 does not. A major of 0 is a set
// value and matches only 0.
bool BeaconRegion::matches(const Uuid& uuid, std::uint16_t major, std::uint16_t minor) const {
  return uuid == uuid_ && (!major_ || *major_ == major) && (!minor_ || *minor_ == minor);
}

// An empty major or minor prints as *, which keeps it distinct from a set 0.
std::string BeaconRegion::description() const {
  return fmt::format("BeaconRegion [{}] (uuid {}, major {}, minor {})", identifier(), uuid_.string(),
                     major_ ? std::to_string(*major_) : "*", minor_ ? std::to_string(*minor_) : "*");
}

}  // namespace ovt
