#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "orvelant/platform/BleCentral.h"

namespace ovt::detail {

// The reports of a fleet's gateways put back in the order of their receive times, for a
// fleet central in virtual time. A report is released once it lies before the watermark:
// the least, over the gateways that count, of the time before which each has vouched to
// have sent everything it heard. A gateway counts from its first sign of life (its status
// "online" or a batch) until it goes offline; one that ended counts as having heard
// everything. Until `expectedGateways` gateways have shown themselves, nothing is
// released. Of reports of one time the strongest comes first, so that an advertisement
// heard by several gateways is delivered as the one that heard it best heard it (then
// by gateway name; one gateway's in the order they came). Copies of one advertisement
// that other gateways heard within one advertising event (kAdvertisingEvent, whatever
// their clocks' skew within it) are put in order too: the strongest is released first,
// at the time of the earliest, so that the stronger room's RSSI wins even when the weaker
// room's clock runs a little behind. Each gateway's first copy counts: its own repeats,
// however close, are advertisements of their own. Times are seconds of gateway time. Against gateways that lie: at most `maxHeld` reports are held, a vouch reaches at
// most `maxLead` past the latest report and the other gateways' vouches, and a gateway
// that holds the watermark back can be set aside until it vouches again. One thread at a time.
class FleetTimeline {
 public:
  static constexpr double kNever = -std::numeric_limits<double>::infinity();
  static constexpr double kForever = std::numeric_limits<double>::infinity();
  // One advertising event: on the air on its three channels within 10 ms.
  static constexpr double kAdvertisingEvent = 0.010;

  explicit FleetTimeline(std::size_t expectedGateways, std::size_t maxHeld = SIZE_MAX, double maxLead = kForever)
      : expected_(expectedGateways), maxHeld_(maxHeld), maxLead_(maxLead) {}

  // What is released: a report, or a gateway's going offline (no advertisement) at the
  // latest time it had reached, so that it stops counting for presence in its turn.
  struct Entry {
    double t = 0;
    std::string gateway;
    std::optional<Advertisement> advertisement;
  };

  // The gateway is there (its status "online", or a batch): it holds the watermark from now.
  void online(const std::string& gateway);
  // A report heard at `t` (the gateway is there). False when it was dropped: maxHeld are held.
  bool heard(const std::string& gateway, double t, Advertisement advertisement);
  // The gateway has sent everything it heard before `until` (a later vouch never goes
  // back), taken as at most maxLead past the latest report of any gateway and the other
  // gateways' vouches (without either: as it is).
  void vouch(const std::string& gateway, double until);
  // The gateway's source ended at `t`: nothing more comes from it, and its going offline
  // afterwards changes nothing.
  void ended(const std::string& gateway, double t);
  // The gateway's status turned "offline": it no longer holds the watermark (one never
  // there is not made known by it).
  void offline(const std::string& gateway);

  // The gateways that hold the watermark where it is: of those that count, the ones
  // whose vouch is the least.
  std::vector<std::string> holdingBack() const;
  // The gateway stops holding the watermark until its next sign of life.
  void setAside(const std::string& gateway);

  // The next entry before the watermark, taken out; nullopt when there is none (a report
  // waits until the watermark has passed its advertising event).
  std::optional<Entry> next();
  // The time before which everything has been heard: kNever until enough gateways showed
  // themselves or while one has vouched for nothing yet; kForever when none holds it.
  double watermark() const;
  // Enough gateways showed themselves, at least one ended, every one that counts ended,
  // and everything is released: nothing more can come.
  bool finished() const;
  // The latest end of a gateway's source; kNever before the first.
  double endTime() const { return endTime_; }
  std::size_t maxHeld() const { return maxHeld_; }

 private:
  struct Held {
    double t;
    std::optional<Advertisement> advertisement;  // none: the gateway went offline
    bool matched = false;  // a copy of an advertising event already released
  };
  struct Gateway {
    std::deque<Held> held;  // in order of time
    double vouched = kNever;
    double latest = kNever;  // of its reports and vouches
    bool online = true;
    bool ended = false;
    bool setAside = false;
    bool counts() const { return online && !ended && !setAside; }
  };

  static void hold(Gateway& gateway, Held held);
  static bool precedes(const Held& a, const Held& b);

  std::size_t expected_;
  std::size_t maxHeld_;
  double maxLead_;
  std::size_t held_ = 0;            // reports held, over every gateway
  double latestReport_ = kNever;    // of any gateway
  std::map<std::string, Gateway> gateways_;  // by name: the order of reports of one time
  double endTime_ = kNever;
};

}  // namespace ovt::detail
