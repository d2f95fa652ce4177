#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "orvelant/platform/BleCentral.h"
#include "orvelant/platform/DispatchQueue.h"
#include "orvelant/capture/ReplayCentral.h"
#include "platform/bluetooth/scan_response_merge.h"

namespace ovt::detail {

// What a replay knows of one of its centrals: where and to whom it delivers, and what
// the central asked for. Shared by the central and the replay, so either may go first.
struct ReplayListener {
  ReplayListener(BleCentralDelegate& d, std::shared_ptr<DispatchQueue> q, bool poweredOn, ScanResponses responses)
      : delegate(d),
        queue(std::move(q)),
        state(poweredOn ? CentralState::PoweredOn : CentralState::PoweredOff),
        mergeScanResponses(responses == ScanResponses::Merged) {}

  // Whether an advertisement delivered now would reach the delegate. Any thread.
  bool hearing() const;
  // On the queue: hands `advertisement`, heard at capture time `t`, to the delegate when
  // the central would hear it (merged with its scan response, unless asked otherwise).
  void deliver(const Advertisement& advertisement, double t);
  // On the queue: switches the power and tells the delegate.
  void power(bool on);

  BleCentralDelegate& delegate;
  const std::shared_ptr<DispatchQueue> queue;
  std::atomic<CentralState> state;
  const bool mergeScanResponses;
  hci::ScanResponseMerge scanResponses;  // only on the queue

  mutable std::mutex mutex;  // guards what follows; never held during a delegate call
  BleCentral* central = nullptr;  // null once the central is gone
  bool scanRequested = false;
  std::optional<std::vector<std::string>> services;  // nullopt: no filter
};

}  // namespace ovt::detail
