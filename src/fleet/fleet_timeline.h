// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <cstddef>
#include <deque>
#include <limits>
#include <map>
#include <optional>
#include <string>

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
// by gateway name; one gateway's in the order they came). Times are seconds of gateway
// time. One thread at a time.
class FleetTimeline {
 public:
  static constexpr double kNever = -std::numeric_limits<double>::infinity();
  static constexpr double kForever = std::numeric_limits<double>::infinity();

  explicit FleetTimeline(std::size_t expectedGateways) : expected_(expectedGateways) {}

  // What is released: a report, or a gateway's going offline (no advertisement) at the
  // latest time it had reached, so that it stops counting for presence in its turn.
  struct Entry {
    double t = 0;
    std::string gateway;
    std::optional<Advertisement> advertisement;
  };

  // The gateway is there (its status "online", or a batch): it holds the watermark from now.
  void online(const std::string& gateway);
  // A report heard at `t` (the gateway is there).
  void heard(const std::string& gateway, double t, Advertisement advertisement);
  // The gateway has sent everything it heard before `until` (a later vouch never goes back).
  void vouch(const std::string& gateway, double until);
  // The gateway's source ended at `t`: nothing more comes from it, and its going offline
  // afterwards changes nothing.
  void ended(const std::string& gateway, double t);
  // The gateway's status turned "offline": it no longer holds the watermark (one never
  // there is not made known by it).
  void offline(const std::string& gateway);

  // The next entry before the watermark, taken out; nullopt when there is none.
  std::optional<Entry> next();
  // The time before which everything has been heard: kNever until enough gateways showed
  // themselves or while one has vouched for nothing yet; kForever when none holds it.
  double watermark() const;
  // Enough gateways showed themselves, at least one ended, every one that counts ended,
  // and everything is released: nothing more can come.
  bool finished() const;
  // The latest end of a gateway's source; kNever before the first.
  double endTime() const { return endTime_; }

 private:
  struct Held {
    double t;
    std::optional<Advertisement> advertisement;  // none: the gateway went offline
  };
  struct Gateway {
    std::deque<Held> held;  // in order of time
    double vouched = kNever;
    double latest = kNever;  // of its reports and vouches
    bool online = true;
    bool ended = false;
  };

  static void hold(Gateway& gateway, Held held);
  static bool precedes(const Held& a, const Held& b);

  std::size_t expected_;
  std::map<std::string, Gateway> gateways_;  // by name: the order of reports of one time
  double endTime_ = kNever;
};

}  // namespace ovt::detail
