// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <chrono>
#include <cstddef>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "orvelant/export.h"
#include "orvelant/platform/BleCentral.h"
#include "orvelant/capture/Capture.h"
#include "orvelant/platform/Clock.h"
#include "orvelant/platform/DispatchQueue.h"
#include "orvelant/platform/ScaledClock.h"

namespace ovt {

namespace detail {
struct ReplayListener;
}

/// What a replay central does with scan responses, which captures of single reports
/// (HCI events, link-layer packets) hold as reports of their own.
enum class ScanResponses {
  /// Each report is handed over completed with the fields of the device's other kind
  /// of report (advertisement or scan response) heard within the last 30 s, as
  /// a phone or bluetoothd presents one device (see the README).
  Merged,
  /// Each report as the capture holds it, as a recording keeps them.
  AsHeard,
};

/// A central that hears a CaptureReplay instead of a radio. Made by the replay's
/// centralFactory(). It reports its power state to its delegate on its queue once soon
/// after creation and again at every power event of the capture; while a scan is
/// requested and the power is on it delivers, on its queue, every advertisement of the
/// capture that passes its service filter, repeats included. A scan requested while
/// the power is off resumes when it comes back, as an adapter's discovery does.
class OVT_EXPORT ReplayCentral final : public BleCentral {
 public:
  explicit ReplayCentral(std::shared_ptr<detail::ReplayListener> listener);
  /// Waits for a delivery under way on the queue (unless called on the queue itself),
  /// so the delegate is not called once this returns; must not be called while holding
  /// a lock the delegate's callbacks take.
  ~ReplayCentral() override;

  CentralState state() const override;
  void scanForPeripheralsWithServices(std::optional<std::vector<std::string>> services,
                                      bool allowDuplicates) override;
  void stopScan() override;
  bool isScanning() const override;

 private:
  std::shared_ptr<detail::ReplayListener> listener_;
};

/// Plays a capture to the centrals it makes, as a live adapter would, in real time or
/// in virtual time. The centrals start powered on (or as the last power event played
/// left them). Events are played in file order; an event stamped earlier than the one
/// before it (or not a number) is played at that one's time, and an event later than
/// kLatestCaptureTime ends the play as the end of the capture does. `until` is held to
/// kLatestCaptureTime too (kToTheEnd stays; below 0 or not a number is 0). An End event
/// delivers nothing: the play runs on to its time, so that what falls due before the
/// capture's end happens.
class OVT_EXPORT CaptureReplay {
 public:
  static constexpr double kToTheEnd = std::numeric_limits<double>::infinity();

  explicit CaptureReplay(std::unique_ptr<CaptureSource> source);
  ~CaptureReplay();
  CaptureReplay(const CaptureReplay&) = delete;
  CaptureReplay& operator=(const CaptureReplay&) = delete;

  /// A factory for Platform::makeCentral: every central it makes hears this replay,
  /// with scan responses as `scanResponses` says. Callable from any thread; the
  /// centrals may outlive the replay (they hear nothing more then).
  CentralFactory centralFactory(ScanResponses scanResponses = ScanResponses::Merged);

  /// Plays in real time at the clock's speed, blocking the calling thread: once the work
  /// waiting on the centrals' queues is done, the event at capture time t is posted to
  /// the centrals' queues when the clock reads clock.start() + t. Plays the events up to
  /// `until` seconds, then waits until the clock reads start + until when that is
  /// finite; returns, early after stop(), once the events posted have been delivered.
  /// Must not be called from a central's queue.
  void play(const ScaledClock& clock, double until = kToTheEnd);

  /// Plays in virtual time, as fast as the machine allows, with the results of a
  /// real-time run: for each event the clock is advanced to start + t (firing the
  /// timers due before it, each at its own time) and the event is delivered before the
  /// clock moves on, after the work it caused on the centrals' queues. Ends with the
  /// clock at start + until when that is finite; returns early after stop(). Must not be
  /// called from a central's queue or from a handler of the clock's timers.
  void playVirtual(ManualClock& clock, std::chrono::system_clock::time_point start, double until = kToTheEnd);

  /// Makes a play() or playVirtual() under way return soon, however far away its next
  /// event or end is and however many timers fall due before them. Any thread.
  void stop();

  /// How many events have been played so far. Any thread.
  std::size_t eventsPlayed() const;

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace ovt
