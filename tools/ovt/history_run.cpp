// SPDX-License-Identifier: Apache-2.0
#include "history_run.h"

#include <fmt/format.h>

#include "command.h"
#include "orvelant/platform/Platform.h"

namespace ovt::tool {

// Opens the history store, hooks it behind a delegate's callbacks, and writes out what is pending
// at the end. feedHistory keeps a reference, so the history must outlive the use of those
// callbacks, and a callback assigned to the delegate afterwards would replace the recording one.
std::unique_ptr<History> openHistory(bool readOnly, bool ownThread) {
  HistoryOptions options;
  options.readOnly = readOnly;
  options.writeOnOwnThread = ownThread;
  std::string error;
  auto history = History::open(Platform::current().documentsDirectory, options, &error);
  if (!history) throw Failure("cannot keep the history: " + error);
  return history;
}

void feedHistory(OVTContextManagerDelegate& delegate, History& history) {
  // The old callback moves into the new one, which tests it before the call because the slot may
  // have been empty.
  delegate.contextManagerForBeacon = [before = std::move(delegate.contextManagerForBeacon), &history](
                                         OVTContextManager& manager, const BeaconRecord& record) {
    if (before) before(manager, record);
    history.record(*record);
  };
  delegate.contextManagerDidRangeBeaconSensors = [before = std::move(delegate.contextManagerDidRangeBeaconSensors),
                                                  &history](OVTContextManager& manager,
                                                            const std::vector<BeaconRecord>& records) {
    if (before) before(manager, records);
    for (const BeaconRecord& record : records) history.record(*record);
  };
}

void closeHistory(History& history) {
  // The history stays open here; its owner still has to destroy it.
  if (!history.flush()) throw Failure("the history could not be written: " + history.stats().lastError);
}

}  // namespace ovt::tool
