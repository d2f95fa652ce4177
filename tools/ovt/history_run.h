// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <memory>

#include "orvelant/OVTContextManagerDelegate.h"
#include "orvelant/history/History.h"

namespace ovt::tool {

// The history of the home of the installed platform (Failure when it cannot be kept);
// `readOnly` for a command that only reads it; `ownThread` to write it on a thread of its
// own (HistoryOptions::writeOnOwnThread).
std::unique_ptr<History> openHistory(bool readOnly = false, bool ownThread = false);
// Makes `delegate` record into `history` what it hears, after what it did before.
void feedHistory(OVTContextManagerDelegate& delegate, History& history);
// Writes what the history holds in memory: Failure when that fails.
void closeHistory(History& history);

}  // namespace ovt::tool
