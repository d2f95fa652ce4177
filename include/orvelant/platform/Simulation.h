// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <chrono>

#include "orvelant/export.h"
#include "orvelant/platform/SimulatedCentral.h"
#include "orvelant/platform/SimulatedLocationManager.h"

namespace ovt {

/// For applications' tests on the simulated backends: waits until the engine, its queues
/// and the simulated backends are quiet, that is until the queue of every central that
/// `bluetooth` made (the engine's operations queue), the queue of every location service
/// that `location` made and the platform's main queue run nothing and have nothing queued,
/// all at the same moment. Work that one queue causes on another (a power report starting
/// a scan, a state report starting ranging) is waited for too. A manual main queue is left
/// to its owner's drain(), and timers count only once they have fired (ManualClock::advance
/// runs them). False when the backends were not quiet within `timeout`. Must not be called
/// on any of those queues.
OVT_EXPORT bool waitUntilQuiet(const SimulatedBluetooth& bluetooth, const SimulatedLocation& location,
                               std::chrono::milliseconds timeout = std::chrono::seconds(10));

}  // namespace ovt
