#pragma once

#include <memory>

#include "orvelant/capture/ReplayCentral.h"
#include "orvelant/platform/BleCentral.h"
#include "orvelant/platform/DispatchQueue.h"
#include "platform/bluetooth/central_link.h"
#include "platform/bluetooth/scan_response_merge.h"

namespace ovt::detail {

// What a replay knows of one of its centrals: the link it delivers through, and how it
// merges scan responses. Shared by the central and the replay, so either may go first.
struct ReplayListener {
  ReplayListener(BleCentralDelegate& delegate, std::shared_ptr<DispatchQueue> queue, bool poweredOn,
                 ScanResponses responses)
      : link(std::make_shared<CentralLink>(delegate, std::move(queue),
                                           poweredOn ? CentralState::PoweredOn : CentralState::PoweredOff)),
        mergeScanResponses(responses == ScanResponses::Merged) {}

  // On the queue: hands `advertisement`, heard at capture time `t`, to the delegate when
  // the central would hear it (merged with its scan response, unless asked otherwise).
  void deliver(const Advertisement& advertisement, double t) {
    link->deliver(mergeScanResponses ? scanResponses.merge(advertisement, t) : advertisement);
  }
  // On the queue: switches the power and tells the delegate.
  void power(bool on) {
    link->setState(on ? CentralState::PoweredOn : CentralState::PoweredOff);
    link->tellState();
  }

  const std::shared_ptr<CentralLink> link;
  const bool mergeScanResponses;
  hci::ScanResponseMerge scanResponses;  // only on the queue
};

}  // namespace ovt::detail
