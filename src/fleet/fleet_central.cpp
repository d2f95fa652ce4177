// SPDX-License-Identifier: Apache-2.0
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cmath>
#include <mutex>
#include <stdexcept>
#include <unordered_map>
#include <unordered_set>

#include "fleet/mqtt_connection.h"
#include "orvelant/fleet/Topics.h"
#include "orvelant/capture/Capture.h"
#include "orvelant/platform/DispatchQueue.h"
#include "orvelant/fleet/FleetBluetooth.h"
#include "platform/bluetooth/central_link.h"
#include "fleet/fleet_capture.h"
#include "fleet/fleet_merger.h"
#include "orvelant/capture/CaptureLines.h"
#include "platform/log.h"

namespace ovt {
namespace {

using detail::CentralLink;

std::string clientId() {
  static std::atomic<int> count{0};
  return "ovt-fleet-" + std::to_string(::getpid()) + "-" + std::to_string(count++);
}

}  // namespace

// One subscription and one merger for every central of a FleetBluetooth, so that they
// all hear the same and agree on presence.
class FleetBluetooth::Impl {
 public:
  explicit Impl(FleetCentralOptions options)
      : options_(std::move(options)),
        topics_(options_.broker.fleet),
        allowed_(options_.allowedGateways.begin(), options_.allowedGateways.end()),
        merger_(options_),
        capture_(options_.virtualTime ? std::make_shared<detail::FleetCapture>(options_, merge()) : nullptr),
        connection_(options_.broker, clientId(), std::nullopt, handlers()) {}

  const std::shared_ptr<detail::FleetCapture>& capture() const { return capture_; }

  // Connects, once: with its first central, or in virtual time with its capture, by when
  // the platform that holds them is installed and the connection's log lines go to its sink.
  void start() {
    std::call_once(started_, [this] { connection_.start(); });
  }

  void stop() { connection_.stop(); }
  std::string lastError() const { return connection_.lastError(); }

  void attach(const std::shared_ptr<CentralLink>& link) {
    {
      std::lock_guard lock(mutex_);
      links_.push_back(link);
      link->setState(state_);
      link->postState();
    }
    start();
  }
  void detach(const std::shared_ptr<CentralLink>& link) {
    std::lock_guard lock(mutex_);
    std::erase(links_, link);
  }

  std::optional<RoomPresence> presence(std::string_view key) const {
    std::lock_guard lock(mergerMutex_);
    return merger_.presence(key);
  }
  std::vector<RoomPresence> hearers(std::string_view key) const {
    std::lock_guard lock(mergerMutex_);
    return merger_.hearers(key);
  }
  void setPresenceHandler(std::function<void(const std::string&, const RoomPresence&)> handler) {
    std::lock_guard lock(mergerMutex_);
    presenceHandler_ = std::move(handler);
  }

  FleetCentralStatus status() const {
    FleetCentralStatus status;
    {
      std::lock_guard lock(gatewaysMutex_);
      status.missedBatches = missedBatches_;
      status.ignoredMessages = ignoredMessages_;
    }
    {
      std::lock_guard lock(mergerMutex_);
      status.droppedReports = merger_.refusedReports();
    }
    if (capture_) {
      const auto counts = capture_->counts();
      status.droppedReports += counts.droppedReports;
      status.gatewaysSetAside = counts.gatewaysSetAside;
      status.reportsBeforeStart = counts.reportsBeforeStart;
    }
    return status;
  }

 private:
  fleet::detail::MqttConnection::Handlers handlers() {
    fleet::detail::MqttConnection::Handlers h;
    h.connected = [this] {
      connection_.subscribe(topics_.allGatewayStatus(), 1);
      connection_.subscribe(topics_.allAdvertisements(), 0);
      detail::logf("Fleet central subscribed to %s", topics_.allAdvertisements());
      setState(CentralState::PoweredOn);
    };
    h.disconnected = [this] { setState(CentralState::PoweredOff); };
    h.message = [this](std::string_view topic, std::string_view payload, const fleet::detail::ReceivedProperties& p) {
      received(topic, payload, p);
    };
    h.service = [this] {
      deliverTurn();
      return fleet::detail::MqttConnection::Clock::time_point::max();
    };
    return h;
  }

  // Virtual time: the merger sees the reports as the capture releases them, in order of
  // receive time, and forgets advertisements by that time too.
  detail::FleetCapture::Merge merge() {
    detail::FleetCapture::Merge m;
    m.report = [this](const std::string& gateway, double t, Advertisement& advertisement) {
      std::unique_lock lock(mergerMutex_);
      virtualNow_ = std::max(virtualNow_, detail::FleetMerger::Clock::time_point(
                                              std::chrono::duration_cast<detail::FleetMerger::Clock::duration>(
                                                  std::chrono::duration<double>(t))));
      const bool fresh = merger_.offer(gateway, t, advertisement, virtualNow_);
      tellPresence(lock);
      return fresh;
    };
    m.gatewayLeft = [this](const std::string& gateway) {
      std::unique_lock lock(mergerMutex_);
      merger_.gatewayOffline(gateway);
      tellPresence(lock);
    };
    return m;
  }

  // Hands the merger's presence changes to the handler, after letting go of `lock` on the merger.
  void tellPresence(std::unique_lock<std::mutex>& lock) {
    const auto changes = merger_.takePresenceChanges();
    const auto handler = changes.empty() ? nullptr : presenceHandler_;
    lock.unlock();
    if (handler) {
      for (const auto& [key, presence] : changes) handler(key, presence);
    }
  }

  void setState(CentralState state) {
    std::lock_guard lock(mutex_);
    state_ = state;
    for (const auto& link : links_) {
      if (link->setState(state)) link->postState();
    }
  }

  // Whether the gateway's messages are listened to: one allowed, within maxGateways.
  // Connection's thread.
  bool admitted(const std::string& gateway) {
    if (known_.contains(gateway)) return true;
    const bool allowed = allowed_.empty() || allowed_.contains(gateway);
    if (allowed && known_.size() < options_.maxGateways) {
      known_.insert(gateway);
      return true;
    }
    std::lock_guard lock(gatewaysMutex_);
    if (ignoredMessages_++ > 0) return false;
    if (allowed) {
      detail::logf("Fleet central: more than %zu gateways; %s and any later ones are ignored", options_.maxGateways,
                   gateway);
    } else {
      detail::logf("Fleet central: gateway %s is not allowed; its messages and those of any other are ignored", gateway);
    }
    return false;
  }

  // Counts the raw batches of the gateway missed before this one ("seq" rises by one per
  // batch; one lower than before is a gateway that started again).
  void countMissed(const std::string& gateway, const fleet::detail::ReceivedProperties& properties) {
    const auto text = properties.user("seq");
    std::uint64_t seq = 0;
    if (!text || std::from_chars(text->data(), text->data() + text->size(), seq).ec != std::errc()) return;
    auto& last = lastSeq_[gateway];
    if (last == 0 || seq <= last) {
      last = seq;
      return;
    }
    const std::uint64_t missed = seq - last - 1;
    last = seq;
    if (missed == 0) return;
    std::lock_guard lock(gatewaysMutex_);
    if (missedBatches_ == 0) {
      detail::logf("Fleet central: %llu batches of gateway %s never arrived (the broker drops what a reader "
                   "cannot take in time)",
                   static_cast<unsigned long long>(missed), gateway);
    }
    missedBatches_ += missed;
  }

  void received(std::string_view topic, std::string_view payload, const fleet::detail::ReceivedProperties& properties) {
    const auto gateway = topics_.gatewayOf(topic);
    if (!gateway || !admitted(*gateway)) return;
    if (topic.ends_with("/status")) {
      if (capture_ && payload == "online") capture_->gatewayOnline(*gateway);
      if (capture_ && payload == "offline") capture_->gatewayOffline(*gateway);
      if (!capture_ && payload == "offline") {
        std::lock_guard lock(mergerMutex_);
        merger_.gatewayOffline(*gateway);
      }
      return;
    }
    countMissed(*gateway, properties);
    if (capture_) {
      warnOnce(*gateway, capture_->batch(*gateway, payload, heardUntil(properties)));
      return;
    }
    std::unique_lock lock(mergerMutex_);
    const auto now = detail::FleetMerger::Clock::now();
    forEachCaptureLine(
        payload, event_,
        [&] {
          if (event_.kind != CaptureEvent::Kind::Advertisement) return;
          if (merger_.offer(*gateway, event_.t, event_.advertisement, now)) turn_.push_back(event_.advertisement);
        },
        [&](const std::string& problem) { warnOnce(*gateway, problem); });
    tellPresence(lock);
  }

  // Hands what the messages of this turn of the connection's loop brought to the
  // centrals at once: one hand-off per turn, however small the messages, where a task
  // per message bounded the central below the broker's rate.
  void deliverTurn() {
    if (turn_.empty()) return;
    auto batch = std::make_shared<const std::vector<Advertisement>>(std::exchange(turn_, {}));
    std::lock_guard lock(mutex_);
    for (const auto& link : links_) {
      link->queue()->async([link, batch] {
        for (const auto& advertisement : *batch) link->deliver(advertisement);
      });
    }
  }

  // A batch's "until": seconds of gateway time; nullopt when it has none (or not a number).
  static std::optional<double> heardUntil(const fleet::detail::ReceivedProperties& properties) {
    const auto text = properties.user("until");
    if (!text) return std::nullopt;
    double until = 0;
    const auto [end, error] = std::from_chars(text->data(), text->data() + text->size(), until);
    if (error != std::errc() || end != text->data() + text->size() || !std::isfinite(until)) return std::nullopt;
    return until;
  }

  void warnOnce(const std::string& gateway, const std::optional<std::string>& problem) {
    if (!problem || warned_) return;
    detail::logf("Fleet central: an unreadable advertisement from %s: %s", gateway, *problem);
    warned_ = true;
  }

  FleetCentralOptions options_;
  fleet::FleetTopics topics_;
  const std::unordered_set<std::string> allowed_;  // empty: any
  std::unordered_set<std::string> known_;          // the gateways admitted; the connection's thread only
  std::unordered_map<std::string, std::uint64_t> lastSeq_;  // by gateway; the connection's thread only
  mutable std::mutex gatewaysMutex_;
  std::uint64_t missedBatches_ = 0;    // under gatewaysMutex_
  std::uint64_t ignoredMessages_ = 0;  // under gatewaysMutex_
  mutable std::mutex mergerMutex_;
  detail::FleetMerger merger_;
  detail::FleetMerger::Clock::time_point virtualNow_;  // the latest receive time released, in virtual time
  std::function<void(const std::string&, const RoomPresence&)> presenceHandler_;
  CaptureEvent event_;  // the connection's thread only
  std::vector<Advertisement> turn_;  // to deliver at the end of the loop's turn; the connection's thread only
  bool warned_ = false;  // the connection's thread only
  std::shared_ptr<detail::FleetCapture> capture_;  // virtual time only
  std::mutex mutex_;
  CentralState state_ = CentralState::Unknown;
  std::vector<std::shared_ptr<CentralLink>> links_;
  std::once_flag started_;
  fleet::detail::MqttConnection connection_;  // last: stopped before the rest goes
};

namespace {

// One engine's view of the fleet.
class FleetCentral final : public BleCentral {
 public:
  FleetCentral(std::shared_ptr<FleetBluetooth::Impl> fleet, BleCentralDelegate& delegate,
               std::shared_ptr<DispatchQueue> queue)
      : fleet_(std::move(fleet)),
        link_(std::make_shared<CentralLink>(delegate, std::move(queue), CentralState::Unknown)) {
    link_->attach(*this);
    fleet_->attach(link_);
  }
  ~FleetCentral() override {
    fleet_->detach(link_);
    link_->detach();
  }

  CentralState state() const override { return link_->state(); }
  // Every repeat is delivered: the merger has already dropped the copies that other gateways heard.
  void scanForPeripheralsWithServices(std::optional<std::vector<std::string>> services, bool) override {
    link_->startScan(detail::makeServiceFilter(services), true);
  }
  void stopScan() override { link_->stopScan(); }
  bool isScanning() const override { return link_->scanRequested(); }

 private:
  std::shared_ptr<FleetBluetooth::Impl> fleet_;
  std::shared_ptr<CentralLink> link_;
};

}  // namespace

FleetBluetooth::FleetBluetooth(FleetCentralOptions options) : impl_(std::make_shared<Impl>(std::move(options))) {}

FleetBluetooth::~FleetBluetooth() { impl_->stop(); }

CentralFactory FleetBluetooth::factory() {
  return [impl = impl_](BleCentralDelegate& delegate, std::shared_ptr<DispatchQueue> queue) -> std::unique_ptr<BleCentral> {
    return std::make_unique<FleetCentral>(impl, delegate, std::move(queue));
  };
}

std::optional<RoomPresence> FleetBluetooth::presence(std::string_view sensorKey) const {
  return impl_->presence(sensorKey);
}

std::vector<RoomPresence> FleetBluetooth::hearers(std::string_view sensorKey) const {
  return impl_->hearers(sensorKey);
}

std::unique_ptr<CaptureSource> FleetBluetooth::capture(std::chrono::system_clock::time_point start) {
  if (!impl_->capture()) throw std::logic_error("FleetBluetooth::capture needs FleetCentralOptions::virtualTime");
  impl_->start();
  return detail::FleetCapture::source(impl_->capture(), start);
}

void FleetBluetooth::stopCapture() {
  if (impl_->capture()) impl_->capture()->stop();
}

std::string FleetBluetooth::lastError() const { return impl_->lastError(); }
FleetCentralStatus FleetBluetooth::status() const { return impl_->status(); }

void FleetBluetooth::setPresenceHandler(std::function<void(const std::string&, const RoomPresence&)> handler) {
  impl_->setPresenceHandler(std::move(handler));
}

}  // namespace ovt
