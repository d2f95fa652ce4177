#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_set>

#include "orvelant/export.h"
#include "orvelant/platform/BleCentral.h"
#include "orvelant/platform/DispatchQueue.h"
#include "platform/bluetooth/service_filter.h"

namespace ovt::detail {

// What a central's loss of power does to its scan: an adapter's scan pauses until the
// power returns; the simulated central's ends, and a scan asked for without power is
// dropped, as the phone OS does.
enum class PowerLoss { PausesScan, EndsScan };

// What every backend's central shares with the tasks it posts to its queue, written
// once: the delegate and the central it reports for, the power state, the scan the
// central asked for (service filter, duplicates) and whether the central is still there.
// Held by shared_ptr, so that a task that runs after the central has gone reports
// nothing. Member functions may be called from any thread unless they say "on the
// queue"; no lock is held while the delegate runs.
class OVT_EXPORT CentralLink : public std::enable_shared_from_this<CentralLink> {
 public:
  CentralLink(BleCentralDelegate& delegate, std::shared_ptr<DispatchQueue> queue, CentralState state,
              PowerLoss powerLoss = PowerLoss::PausesScan);

  const std::shared_ptr<DispatchQueue>& queue() const { return queue_; }

  // The central reports through this link from attach() until detach(); a central
  // attaches in its constructor and detaches before it goes.
  void attach(BleCentral& central);
  void detach();
  bool attached() const;

  CentralState state() const;
  // Sets the power state; false when it already was `state`. Tells no one (see postState()).
  bool setState(CentralState state);
  // Posts to the queue the telling of the state to the delegate.
  void postState();
  // On the queue: tells the delegate the state, while attached.
  void tellState();

  // Starts (or restarts) a scan, a new generation of it, and returns the generation.
  // `services` as makeServiceFilter() gives them; `allowDuplicates` false keeps only the
  // first advertisement of each address of the scan (one without an address always counts).
  std::uint64_t startScan(ServiceFilter services, bool allowDuplicates);
  void stopScan();
  // Whether a scan was asked for and not stopped.
  bool scanRequested() const;
  // Whether an advertisement delivered now would reach the delegate: attached,
  // scanning and powered on.
  bool hearing() const;

  // On the queue: hands `advertisement` to the delegate when the running scan receives
  // it (of `generation`, when given). false once that scan no longer hears, so that a
  // batch stops: a delegate callback may stop the scan.
  bool deliver(const Advertisement& advertisement, std::optional<std::uint64_t> generation = std::nullopt);

 private:
  bool hearingLocked() const;

  BleCentralDelegate& delegate_;
  const std::shared_ptr<DispatchQueue> queue_;
  const PowerLoss powerLoss_;

  mutable std::mutex mutex_;  // guards what follows
  BleCentral* central_ = nullptr;
  CentralState state_;
  bool scanning_ = false;
  ServiceFilter services_;
  bool allowDuplicates_ = true;
  std::unordered_set<std::string> seen_;  // addresses delivered in this scan, without duplicates
  std::uint64_t generation_ = 0;
};

}  // namespace ovt::detail
