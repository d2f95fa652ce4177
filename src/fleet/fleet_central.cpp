#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cmath>
#include <mutex>
#include <stdexcept>

#include "fleet/mqtt_connection.h"
#include "orvelant/fleet/Topics.h"
#include "orvelant/capture/Capture.h"
#include "orvelant/platform/DispatchQueue.h"
#include "orvelant/fleet/FleetBluetooth.h"
#include "platform/bluetooth/service_filter.h"
#include "fleet/fleet_capture.h"
#include "fleet/fleet_merger.h"
#include "capture/capture_json.h"
#include "platform/log.h"

namespace ovt {
namespace {

// What one central shares with the tasks it posts, so that a task that runs after the
// central went reports nothing.
struct Listener {
  Listener(BleCentralDelegate& d, BleCentral& c, std::shared_ptr<DispatchQueue> q)
      : delegate(d), central(c), queue(std::move(q)) {}
  BleCentralDelegate& delegate;
  BleCentral& central;
  std::shared_ptr<DispatchQueue> queue;
  mutable std::mutex mutex;
  CentralState state = CentralState::Unknown;
  bool scanning = false;
  detail::ServiceFilter services;
  bool detached = false;

  void reportState() {
    {
      std::lock_guard lock(mutex);
      if (detached) return;
    }
    delegate.centralManagerDidUpdateState(central);
  }
  void setState(CentralState next, const std::shared_ptr<Listener>& self) {
    {
      std::lock_guard lock(mutex);
      if (state == next) return;
      state = next;
    }
    queue->async([self] { self->reportState(); });
  }
  bool passes(const Advertisement& advertisement) const {
    std::lock_guard lock(mutex);
    return !detached && scanning && state == CentralState::PoweredOn && detail::passes(advertisement, services);
  }
  void deliver(const std::shared_ptr<Listener>& self, std::shared_ptr<const std::vector<Advertisement>> batch) {
    queue->async([self, batch] {
      for (const auto& advertisement : *batch) {
        if (self->passes(advertisement)) self->delegate.centralManagerDidDiscoverPeripheral(self->central, advertisement);
      }
    });
  }
};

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
        merger_(options_),
        capture_(options_.virtualTime ? std::make_shared<detail::FleetCapture>(options_.expectedGateways, merge())
                                      : nullptr),
        connection_(options_.broker, clientId(), std::nullopt, handlers()) {}

  const std::shared_ptr<detail::FleetCapture>& capture() const { return capture_; }

  // Connects, once: with its first central, or in virtual time with its capture, by when
  // the platform that holds them is installed and the connection's log lines go to its sink.
  void start() {
    std::call_once(started_, [this] { connection_.start(); });
  }

  void stop() { connection_.stop(); }
  std::string lastError() const { return connection_.lastError(); }

  void attach(const std::shared_ptr<Listener>& listener) {
    {
      std::lock_guard lock(mutex_);
      listeners_.push_back(listener);
      {
        std::lock_guard state(listener->mutex);
        listener->state = state_;
      }
      listener->queue->async([listener] { listener->reportState(); });
    }
    start();
  }
  void detach(const std::shared_ptr<Listener>& listener) {
    std::lock_guard lock(mutex_);
    std::erase(listeners_, listener);
  }

  std::optional<RoomPresence> presence(std::string_view key) const {
    std::lock_guard lock(mergerMutex_);
    return merger_.presence(key);
  }
  void setPresenceHandler(std::function<void(const std::string&, const RoomPresence&)> handler) {
    std::lock_guard lock(mergerMutex_);
    presenceHandler_ = std::move(handler);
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
    for (const auto& listener : listeners_) listener->setState(state, listener);
  }

  void received(std::string_view topic, std::string_view payload, const fleet::detail::ReceivedProperties& properties) {
    const auto gateway = topics_.gatewayOf(topic);
    if (!gateway) return;
    if (topic.ends_with("/status")) {
      if (capture_ && payload == "online") capture_->gatewayOnline(*gateway);
      if (capture_ && payload == "offline") capture_->gatewayOffline(*gateway);
      if (!capture_ && payload == "offline") {
        std::lock_guard lock(mergerMutex_);
        merger_.gatewayOffline(*gateway);
      }
      return;
    }
    if (capture_) {
      warnOnce(*gateway, capture_->batch(*gateway, payload, heardUntil(properties)));
      return;
    }
    auto batch = std::make_shared<std::vector<Advertisement>>();
    {
      std::unique_lock lock(mergerMutex_);
      const auto now = detail::FleetMerger::Clock::now();
      detail::forEachCaptureLine(
          payload, event_,
          [&] {
            if (event_.kind != CaptureEvent::Kind::Advertisement) return;
            if (merger_.offer(*gateway, event_.t, event_.advertisement, now)) batch->push_back(event_.advertisement);
          },
          [&](const std::string& problem) { warnOnce(*gateway, problem); });
      tellPresence(lock);
    }
    if (batch->empty()) return;
    std::lock_guard lock(mutex_);
    for (const auto& listener : listeners_) listener->deliver(listener, batch);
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
  mutable std::mutex mergerMutex_;
  detail::FleetMerger merger_;
  detail::FleetMerger::Clock::time_point virtualNow_;  // the latest receive time released, in virtual time
  std::function<void(const std::string&, const RoomPresence&)> presenceHandler_;
  CaptureEvent event_;  // the connection's thread only
  bool warned_ = false;  // the connection's thread only
  std::shared_ptr<detail::FleetCapture> capture_;  // virtual time only
  std::mutex mutex_;
  CentralState state_ = CentralState::Unknown;
  std::vector<std::shared_ptr<Listener>> listeners_;
  std::once_flag started_;
  fleet::detail::MqttConnection connection_;  // last: stopped before the rest goes
};

namespace {

// One engine's view of the fleet.
class FleetCentral final : public BleCentral {
 public:
  FleetCentral(std::shared_ptr<FleetBluetooth::Impl> fleet, BleCentralDelegate& delegate,
               std::shared_ptr<DispatchQueue> queue)
      : fleet_(std::move(fleet)), listener_(std::make_shared<Listener>(delegate, *this, std::move(queue))) {
    fleet_->attach(listener_);
  }
  ~FleetCentral() override {
    fleet_->detach(listener_);
    std::lock_guard lock(listener_->mutex);
    listener_->detached = true;
  }

  CentralState state() const override {
    std::lock_guard lock(listener_->mutex);
    return listener_->state;
  }
  void scanForPeripheralsWithServices(std::optional<std::vector<std::string>> services, bool) override {
    std::lock_guard lock(listener_->mutex);
    listener_->scanning = true;
    listener_->services = detail::makeServiceFilter(services);  // applied as BlueZ's scans apply theirs
  }
  void stopScan() override {
    std::lock_guard lock(listener_->mutex);
    listener_->scanning = false;
  }
  bool isScanning() const override {
    std::lock_guard lock(listener_->mutex);
    return listener_->scanning;
  }

 private:
  std::shared_ptr<FleetBluetooth::Impl> fleet_;
  std::shared_ptr<Listener> listener_;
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

std::unique_ptr<CaptureSource> FleetBluetooth::capture(std::chrono::system_clock::time_point start) {
  if (!impl_->capture()) throw std::logic_error("FleetBluetooth::capture needs FleetCentralOptions::virtualTime");
  impl_->start();
  return detail::FleetCapture::source(impl_->capture(), start);
}

void FleetBluetooth::stopCapture() {
  if (impl_->capture()) impl_->capture()->stop();
}

std::string FleetBluetooth::lastError() const { return impl_->lastError(); }

void FleetBluetooth::setPresenceHandler(std::function<void(const std::string&, const RoomPresence&)> handler) {
  impl_->setPresenceHandler(std::move(handler));
}

}  // namespace ovt
