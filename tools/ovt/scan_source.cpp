// SPDX-License-Identifier: Apache-2.0
#include "scan_source.h"

#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include <functional>

#include <cmath>
#include <cstdio>
#include <future>
#include <random>
#include <stdexcept>

#include "capture_files.h"
#include "command.h"
#include "number_check.h"

namespace ovt::tool {
namespace {

// The end given to a replay when there is no --duration.
constexpr double kForever = CaptureReplay::kToTheEnd;
// A thousand times slower or a million times faster than real time: beyond, a replay
// takes weeks, or a year of capture passes in half a minute.
constexpr double kSlowestSpeed = 0.001;
constexpr double kFastestSpeed = 1e6;

// The current time rounded down, so the result is up to a second in the past.
std::chrono::system_clock::time_point wholeSecondNow() {
  return std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
}

// "simulate" or "simulate:N".
std::size_t fleetSize(const std::string& source) {
  if (source == "simulate") return SimulatedFleet::kDefaultSize;
  // Callers pass a name that is "simulate" or starts with "simulate:", so the prefix can be cut
  // off unchecked.
  const std::string count = source.substr(std::string("simulate:").size());
  std::size_t used = 0;
  unsigned long n = 0;
  try {
    n = std::stoul(count, &used);
  } catch (const std::exception&) {
    used = 0;
  }
  // Text after the number fails the length test: "8x" uses 1 of 2 characters. An empty count
  // passes that test, 0 of 0, but leaves n at 0 and fails the lower limit. "-1" wraps to the
  // largest unsigned long, which is left to the upper limit.
  if (used != count.size() || n < 1 || n > SimulatedFleet::kLargestSize) {
    throw UsageError(fmt::format("--source simulate:N needs N from 1 to {}, got \"{}\"", SimulatedFleet::kLargestSize, count));
  }
  return n;
}

// Receives the first power-state report of a probing central.
// The first power state of a central that `settled` takes.
class StateProbe final : public BleCentralDelegate {
 public:
  // `settled` picks the state worth waiting for: checkAdapter() takes any state of a radio, but
  // only PoweredOn of a fleet.
  explicit StateProbe(std::function<bool(CentralState)> settled) : settled_(std::move(settled)) {}
  void centralManagerDidUpdateState(BleCentral& central) override {
    const CentralState state = central.state();
    // A central may report several states, and setting a promise twice throws, so only the first
    // accepted state is kept.
    if (settled_(state)) std::call_once(once_, [&] { state_.set_value(state); });
  }
  void centralManagerDidDiscoverPeripheral(BleCentral&, const Advertisement&) override {}
  // To be called once: a promise gives out its future a single time and throws after that.
  std::future<CentralState> state() { return state_.get_future(); }

 private:
  std::function<bool(CentralState)> settled_;
  std::once_flag once_;
  std::promise<CentralState> state_;
};

// Why a fleet's broker could not be reached, in one line: the connection's own reason,
// without the "cannot connect to URL: " that would say the URL twice.
std::string unreachable(const std::string& source, std::string reason) {
  const auto colon = reason.find(": ");
  if (reason.starts_with("cannot connect to ") && colon != std::string::npos) reason.erase(0, colon + 2);
  if (reason.empty()) return fmt::format("cannot reach the broker of {}", source);
  return fmt::format("cannot reach the broker of {}: {}", source, reason);
}

}  // namespace

void SourceOptions::addTo(CLI::App& command, bool withTls) {
  command.add_option("--source", source,
                     "bluez (default: the machine's Bluetooth), simulate[:N] (a built-in fleet of N devices, "
                     "default 8), replay:FILE (a capture: JSON lines, btsnoop, pcap, pcapng or PacketLogger) or "
                     "mqtt://HOST[:PORT][/FLEET] (every gateway of a fleet; mqtts:// for TLS; user and password from "
                     "$OVT_MQTT_USERNAME and $OVT_MQTT_PASSWORD)");
  auto* speedOption = command.add_option("--speed", speed, "With simulate or replay: run X times faster than real time")
                          ->check(numberFrom(kSlowestSpeed, kFastestSpeed));
  auto* fastOption = command.add_flag("--fast", fast,
                                      "With simulate, replay or a fleet: run in virtual time, as fast as the machine "
                                      "allows (a fleet: in order of the gateways' receive times, until every gateway's "
                                      "source has ended)");
  // --fast has no pace to multiply, so giving both is refused while parsing.
  speedOption->excludes(fastOption);
  command.add_option("--gateways", gateways,
                     "With a fleet and --fast: wait until N gateways are there before time starts (default 1)")
      ->check(CLI::PositiveNumber);
  command.add_option("--gateway", allowedGateways,
                     "With a fleet: listen only to the gateway with this id (repeat for each; default: any gateway "
                     "of the fleet); the messages of any other are ignored");
  command.add_option("--gateway-timeout", gatewayTimeout,
                     "With a fleet and --fast: go on without a gateway that has not vouched for time in SECONDS "
                     "(default 10)")
      ->check(numberAboveAtMost(0, kLongestSeconds));
  command.add_option("--seed", seed, "With simulate: the fleet's random seed, for a run that can be repeated");
  command.add_option("--interval", interval, "With simulate: seconds between a device's advertisements")
      ->check(numberFrom(0.02, 3600))
      ->capture_default_str();
  command.add_option("--duration", duration, "Stop after SECONDS")->check(numberAboveAtMost(0, kLongestSeconds));
  // Up to the year 2200: the clocks count nanoseconds in 64 bits.
  command.add_option("--start-time", startTime,
                     "With simulate, replay or a fleet and --fast: the instant (seconds since 1970) that time 0 stands "
                     "for (default: the whole second a replay or a fleet starts, the instant a simulation starts), so "
                     "that gateways replaying parts of one capture and their fleet agree")
      ->check(numberFrom(0, 7.3e9));
  if (withTls) tls.addTo(command, "--source");
}

// Refuses options that don't fit the source before opening anything, then builds the source, the
// start time and the clock, in that order. A simulation or a capture sets replay_, a live fleet
// sets fleet_, a fleet in virtual time sets both, and bluez sets neither. The other methods choose
// their path by these pointers.
ScanSource::ScanSource(const SourceOptions& options, SimulatedFleet::Kind fleet)
    : name_(options.source.empty() ? "bluez" : options.source), duration_(options.duration) {
  const bool simulate = name_ == "simulate" || name_.starts_with("simulate:");
  const bool replay = name_.starts_with("replay:");
  const bool broker = name_.starts_with("mqtt://") || name_.starts_with("mqtts://");
  if (!simulate && !replay && !broker && name_ != "bluez") {
    throw UsageError(fmt::format(
        "--source: expected bluez, simulate[:N], replay:FILE or mqtt://HOST[:PORT][/FLEET], got \"{}\"", name_));
  }
  // Only with --fast does a fleet have a replay, a start time and gateways to wait for; several
  // checks below depend on this.
  const bool virtualFleet = broker && options.fast;
  if (!broker) options.tls.refuseAll();
  if (!simulate && options.seed) throw UsageError("--seed goes with --source simulate");
  // The value alone is compared, so an explicit --interval 1 passes with any source. --speed 1
  // does the same below.
  if (!simulate && options.interval != 1) throw UsageError("--interval goes with --source simulate");
  if (!simulate && !replay && !virtualFleet && options.startTime) {
    throw UsageError("--start-time goes with --source simulate, replay:FILE or a fleet with --fast");
  }
  if (!simulate && !replay && options.speed != 1) throw UsageError("--speed goes with --source simulate or replay:FILE");
  if (!simulate && !replay && !broker && options.fast) throw UsageError("--fast goes with --source simulate, replay:FILE or mqtt://");
  if (!virtualFleet && options.gateways) throw UsageError("--gateways goes with --source mqtt:// and --fast");
  if (!virtualFleet && options.gatewayTimeout) throw UsageError("--gateway-timeout goes with --source mqtt:// and --fast");
  if (!broker && !options.allowedGateways.empty()) throw UsageError("--gateway goes with --source mqtt://");
  // In virtual time no real time passes to limit the run, so an endless fleet needs an end of its
  // own.
  if (simulate && options.fast && !options.duration) {
    throw UsageError("--fast with a simulated fleet needs --duration: the fleet never ends");
  }

  if (simulate) {
    // Without --seed, each run draws a new one.
    const std::uint64_t seed = options.seed ? *options.seed : std::random_device{}();
    replay_ = std::make_unique<CaptureReplay>(std::make_unique<SimulatedFleet>(fleet, fleetSize(name_), seed, options.interval));
  } else if (broker) {
    FleetCentralOptions central;
    // A malformed URL is the user's mistake, so it is reported as a usage error, while a capture
    // that can't be opened is a Failure.
    try {
      central.broker = fleet::BrokerOptions::parse(name_);
      central.broker.loadCredentials(std::nullopt);
    } catch (const std::invalid_argument& e) {
      throw UsageError(fmt::format("--source: {}", e.what()));
    }
    options.tls.applyTo(central.broker);
    central.virtualTime = virtualFleet;
    central.expectedGateways = options.gateways.value_or(1);
    central.allowedGateways = options.allowedGateways;
    if (options.gatewayTimeout) {
      // Rounded up, so that a tiny timeout doesn't become zero: 0.0004 s gives 1 ms.
      central.gatewayTimeout = std::chrono::ceil<std::chrono::milliseconds>(std::chrono::duration<double>(*options.gatewayTimeout));
    }
    fleet_ = std::make_unique<FleetBluetooth>(std::move(central));
  } else if (replay) {
    const std::string file = name_.substr(std::string("replay:").size());
    if (file.empty()) throw UsageError("--source replay:FILE needs a file");
    try {
      replay_ = std::make_unique<CaptureReplay>(readAhead(openCapture(file, reportTo(file))));
    } catch (const std::runtime_error& e) {
      throw Failure(e.what());
    }
  }

  // Replayed time starts on a whole second, so that capture times keep their fractions; a
  // simulation starts now, so that at --speed 1 its times are the wall clock's.
  if (options.startTime) {
    start_ = std::chrono::system_clock::time_point(
        std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::duration<double>(*options.startTime)));
  } else {
    start_ = replay || virtualFleet ? wholeSecondNow() : std::chrono::system_clock::now();
  }
  // A fleet in virtual time is played as a replay of the capture its gateways make together.
  if (virtualFleet) replay_ = std::make_unique<CaptureReplay>(fleet_->capture(start_));
  // bluez and a live fleet run on the system's time. A replay gets a clock that starts at start_,
  // moved by hand with --fast and running at --speed otherwise. The typed pointer and clock_ share
  // one clock, so what run() plays is also what elapsed() reads.
  if (!replay_) {
    clock_ = std::make_shared<SystemClock>();
  } else if (options.fast) {
    manualClock_ = std::make_shared<ManualClock>(start_);
    clock_ = manualClock_;
  } else {
    scaledClock_ = std::make_shared<ScaledClock>(options.speed, start_);
    clock_ = scaledClock_;
  }
}

void ScanSource::configure(Platform& platform, ScanResponses scanResponses) const {
  platform.clock = clock_;
  // For a fleet in virtual time the replay's factory below replaces this one, so the engine hears
  // the merged capture and not the broker directly.
  if (fleet_) platform.makeCentral = fleet_->factory();
  // The gateways' reports are the advertisements their engines heard: merged already.
  if (replay_) platform.makeCentral = replay_->centralFactory(fleet_ ? ScanResponses::AsHeard : scanResponses);
}

void ScanSource::checkAdapter() const {
  // A simulation or a capture has no radio to ask. A fleet in virtual time is still checked, so
  // that a broker out of reach fails here and not while the replay waits for gateways.
  if (replay_ && !fleet_) return;
  // A radio is known by the first state it reports; a fleet is there once its central
  // is subscribed to the broker (it reports PoweredOff while the broker cannot be reached).
  StateProbe probe(fleet_ ? std::function<bool(CentralState)>([](CentralState s) { return s == CentralState::PoweredOn; })
                          : [](CentralState) { return true; });
  auto state = probe.state();
  // For bluez this uses the installed platform, so installPlatform() must come before this call.
  auto central = (fleet_ ? fleet_->factory() : Platform::current().makeCentral)(probe, DispatchQueue::create("ovt-probe"));
  const bool answered = state.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
  // No answer within 5 seconds counts as Unknown, which is refused below for a radio as for a
  // fleet.
  const CentralState found = answered ? state.get() : CentralState::Unknown;
  // The central reports to the probe, so it goes first, and before the throws below.
  central.reset();
  if (fleet_) {
    if (found != CentralState::PoweredOn) throw Failure(unreachable(name_, fleet_->lastError()));
    return;
  }
  // PoweredOff is let through: the adapter exists, even if it is switched off.
  if (found == CentralState::Unsupported || found == CentralState::Unknown) {
    throw Failure("no Bluetooth adapter here; try --source simulate");
  }
  if (found == CentralState::Unauthorized) throw Failure("not allowed to use Bluetooth; try --source simulate");
}

// Seconds on the scan's own clock, not the wall's: at --speed 10, one real second adds ten.
double ScanSource::elapsed() const { return std::chrono::duration<double>(clock_->now() - start_).count(); }

// Blocks until the source ends, the duration passes or stop() is called. A replay measures the
// duration in its own time, a live source in real time.
void ScanSource::run() {
  const double until = duration_ ? *duration_ : kForever;
  if (manualClock_) {
    replay_->playVirtual(*manualClock_, start_, until);
  } else if (scaledClock_) {
    replay_->play(*scaledClock_, until);
  } else {
    std::unique_lock lock(mutex_);
    // Tested before sleeping and after each wake-up, so a stop() that came before run() ends it at
    // once and a spurious wake-up doesn't.
    auto stopped = [this] { return stopping_; };
    if (duration_) {
      // The steady clock keeps the duration right when the system time is changed during the scan.
      wake_.wait_until(lock, std::chrono::steady_clock::now() + std::chrono::duration<double>(*duration_), stopped);
    } else {
      wake_.wait(lock, stopped);
    }
  }
}

// Ignores the duration and the end of a replay: only stop() ends this wait.
void ScanSource::waitUntilStopped() {
  std::unique_lock lock(mutex_);
  wake_.wait(lock, [this] { return stopping_; });
}

void ScanSource::runOn(double seconds) {
  std::unique_lock lock(mutex_);
  // Extra time is for a replay that reached its own end. A live source has no such end, a
  // --duration is kept exact, and a stopped scan shouldn't linger.
  if (!replay_ || duration_ || stopping_) return;
  if (manualClock_) {
    // stop() takes the same mutex, so holding it here would block a stop() called while the clock
    // advances.
    lock.unlock();
    manualClock_->advance(seconds);
  } else {
    // The wait is in real time: 1 second of the scan at --speed 4 takes 0.25 s. A stop() cuts it
    // short.
    wake_.wait_for(lock, std::chrono::duration<double>(seconds / scaledClock_->speed()), [this] { return stopping_; });
  }
}

// Ends whichever wait is in progress: the replay's play, the fleet's capture, or a wait on wake_.
void ScanSource::stop() {
  if (replay_) replay_->stop();
  if (fleet_) fleet_->stopCapture();  // a play waiting for the gateways
  {
    // Set under the mutex, so that a waiter can't test the flag, miss the notification and then
    // sleep on.
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  // Wakes all waiters, as run(), waitUntilStopped() and runOn() share this condition.
  wake_.notify_all();
}

}  // namespace ovt::tool
