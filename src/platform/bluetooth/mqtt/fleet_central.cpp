/*
 * Makes centrals whose advertisements come from a fleet's gateways over MQTT instead of a local
 * radio. The connection's callbacks feed received(), which parses a message line by line, offers
 * each advertisement to the central's merger and posts the accepted ones to the dispatch queue as
 * one batch. The tasks there check the scan state and call the delegate. A FleetBluetooth and its
 * centrals share an Impl, which lists the live centrals so that presence() can ask them.
 */
#include <algorithm>
#include <atomic>
#include <mutex>
#include <unistd.h>

#include "fleet/mqtt_connection.h"
#include "orvelant/fleet/Topics.h"
#include "orvelant/platform/Capture.h"
#include "orvelant/platform/DispatchQueue.h"
#include "orvelant/platform/FleetCentral.h"
#include "platform/bluetooth/mqtt/fleet_merger.h"
#include "platform/bluetooth/replay/capture_json.h"
#include "platform/log.h"

namespace ovt {
namespace {
class FleetCentral;
}

// What a FleetBluetooth shares with its centrals.
class FleetBluetooth::Impl {
 public:
  explicit Impl(FleetCentralOptions options) : options(std::move(options)) {}
  FleetCentralOptions options;
  std::function<void(const std::string&, const RoomPresence&)> presenceHandler;
  // Guards `centrals`. FleetBluetooth::presence() takes a central's mergerMutex_ while holding it,
  // so code that holds a mergerMutex_ must not lock this one.
  std::mutex mutex;
  std::vector<FleetCentral*> centrals;  // live, latest last
};

namespace {

// A central over the fleet's advertisements: one subscription, one merger.
class FleetCentral final : public BleCentral {
 public:
  // fleet_ is declared first because the members after it read its options. The connection starts
  // last, when the central is listed and its first state report is queued.
  FleetCentral(std::shared_ptr<FleetBluetooth::Impl> fleet, BleCentralDelegate& delegate,
               std::shared_ptr<DispatchQueue> queue)
      : fleet_(std::move(fleet)),
        topics_(fleet_->options.broker.fleet),
        merger_(fleet_->options),
        shared_(std::make_shared<Shared>(delegate, *this)),
        queue_(std::move(queue)),
        connection_(fleet_->options.broker, clientId(), std::nullopt, handlers()) {
    {
      std::lock_guard lock(fleet_->mutex);
      fleet_->centrals.push_back(this);
    }
    queue_->async([shared = shared_] { shared->reportState(); });
    connection_.start();
  }

  ~FleetCentral() override {
    // Stopped first, since its callbacks use this object.
    connection_.stop();
    {
      // Waits for a FleetBluetooth::presence() call in progress, which holds this mutex while it
      // uses the listed centrals.
      std::lock_guard lock(fleet_->mutex);
      std::erase(fleet_->centrals, this);
    }
    std::lock_guard lock(shared_->mutex);
    shared_->detached = true;  // tasks still on the queue report nothing
  }

  CentralState state() const override {
    std::lock_guard lock(shared_->mutex);
    return shared_->state;
  }
  // Only records the request: the subscriptions stay as they are, and passes() applies the filter
  // on the queue.
  void scanForPeripheralsWithServices(std::optional<std::vector<std::string>> services, bool) override {
    std::lock_guard lock(shared_->mutex);
    shared_->scanning = true;
    shared_->services = std::move(services);
  }
  void stopScan() override {
    std::lock_guard lock(shared_->mutex);
    shared_->scanning = false;
  }
  bool isScanning() const override {
    std::lock_guard lock(shared_->mutex);
    return shared_->scanning;
  }

  // Called from other threads while received() may be changing the merger, hence the lock.
  std::optional<RoomPresence> presence(std::string_view key) const {
    std::lock_guard lock(mergerMutex_);
    return merger_.presence(key);
  }

 private:
  // What the queue's tasks share with the central, so that a task that runs after the
  // central went does nothing.
  struct Shared {
    Shared(BleCentralDelegate& d, BleCentral& c) : delegate(d), central(c) {}
    BleCentralDelegate& delegate;
    BleCentral& central;
    mutable std::mutex mutex;
    CentralState state = CentralState::Unknown;
    bool scanning = false;
    std::optional<std::vector<std::string>> services;
    bool detached = false;

    // The lock is released before the call, as the delegate may call state() or start a scan,
    // which take the same mutex.
    void reportState() {
      {
        std::lock_guard lock(mutex);
        if (detached) return;
      }
      delegate.centralManagerDidUpdateState(central);
    }
    // Asked for each advertisement as its turn comes, so a stopScan() from a callback also drops
    // the rest of the batch. No service list lets everything through, while an empty list matches
    // nothing. With the list {A, B}, an advertisement of {B, C} passes and one of {C} does not;
    // the strings must be equal.
    bool passes(const Advertisement& advertisement) {
      std::lock_guard lock(mutex);
      if (detached || !scanning || state != CentralState::PoweredOn) return false;
      if (!services) return true;
      return std::any_of(advertisement.serviceUuids.begin(), advertisement.serviceUuids.end(), [&](const auto& uuid) {
        return std::find(services->begin(), services->end(), uuid) != services->end();
      });
    }
  };

  // The counter is shared by the whole process, so centrals get different ids: in process 4242 the
  // first is ovt-fleet-4242-0 and the next ovt-fleet-4242-1.
  static std::string clientId() {
    static std::atomic<int> count{0};
    return "ovt-fleet-" + std::to_string(::getpid()) + "-" + std::to_string(count++);
  }

  fleet::detail::MqttConnection::Handlers handlers() {
    fleet::detail::MqttConnection::Handlers h;
    // Subscribes on each connect, and reports PoweredOn only after both subscriptions have been
    // asked for.
    h.connected = [this] {
      connection_.subscribe(topics_.allGatewayStatus(), 1);
      connection_.subscribe(topics_.allAdvertisements(), 0);
      detail::logf("Fleet central subscribed to %s", topics_.allAdvertisements());
      setState(CentralState::PoweredOn);
    };
    h.disconnected = [this] { setState(CentralState::PoweredOff); };
    h.message = [this](std::string_view topic, std::string_view payload) { received(topic, payload); };
    return h;
  }

  void setState(CentralState state) {
    {
      std::lock_guard lock(shared_->mutex);
      // A repeated state is not reported again.
      if (shared_->state == state) return;
      shared_->state = state;
    }
    queue_->async([shared = shared_] { shared->reportState(); });
  }

  void received(std::string_view topic, std::string_view payload) {
    const auto gateway = topics_.gatewayOf(topic);
    if (!gateway) return;
    // A status message never holds advertisements; payloads other than "offline" are ignored.
    if (topic.ends_with("/status")) {
      if (payload == "offline") {
        std::lock_guard lock(mergerMutex_);
        merger_.gatewayOffline(*gateway);
      }
      return;
    }
    auto batch = std::make_shared<std::vector<Advertisement>>();
    std::vector<std::pair<std::string, RoomPresence>> changes;
    {
      std::lock_guard lock(mergerMutex_);
      // Read once, so that all lines of a message count as heard at the same moment.
      const auto now = detail::FleetMerger::Clock::now();
      while (!payload.empty()) {
        // The last line needs no line break: for "a\nb", the first pass takes "a" and leaves "b",
        // then find() gives npos and "b" is taken whole. Empty lines are skipped.
        const auto end = payload.find('\n');
        const std::string_view line = payload.substr(0, end);
        payload.remove_prefix(end == std::string_view::npos ? payload.size() : end + 1);
        if (line.empty()) continue;
        if (auto problem = detail::parseCaptureLine(line, event_)) {
          // Logged once in the central's life, whichever gateway sent it, so that a faulty gateway
          // cannot flood the log; the other lines of the message are still read.
          if (!warned_) detail::logf("Fleet central: an unreadable advertisement from %s: %s", *gateway, *problem);
          warned_ = true;
          continue;
        }
        if (event_.kind != CaptureEvent::Kind::Advertisement) continue;
        // Copied into the batch, because the next line is parsed into the same event_.
        if (merger_.offer(*gateway, event_.t, event_.advertisement, now)) batch->push_back(event_.advertisement);
      }
      changes = merger_.takePresenceChanges();
    }
    // Called on the connection's thread after mergerMutex_ is released, so that the handler may
    // call presence(). It does not depend on a scan being on.
    if (fleet_->presenceHandler) {
      for (const auto& [key, presence] : changes) fleet_->presenceHandler(key, presence);
    }
    if (batch->empty()) return;
    queue_->async([shared = shared_, batch] {
      for (const auto& advertisement : *batch) {
        if (shared->passes(advertisement)) shared->delegate.centralManagerDidDiscoverPeripheral(shared->central, advertisement);
      }
    });
  }

  std::shared_ptr<FleetBluetooth::Impl> fleet_;
  fleet::FleetTopics topics_;
  mutable std::mutex mergerMutex_;
  detail::FleetMerger merger_;
  CaptureEvent event_;  // the connection's thread only
  bool warned_ = false;
  std::shared_ptr<Shared> shared_;
  std::shared_ptr<DispatchQueue> queue_;
  fleet::detail::MqttConnection connection_;  // last: stopped before the rest goes
};

}  // namespace

FleetBluetooth::FleetBluetooth(FleetCentralOptions options) : impl_(std::make_shared<Impl>(std::move(options))) {}
FleetBluetooth::~FleetBluetooth() = default;

CentralFactory FleetBluetooth::factory() {
  // Holds the Impl itself, so the factory and its centrals may outlive the FleetBluetooth.
  return [impl = impl_](BleCentralDelegate& delegate, std::shared_ptr<DispatchQueue> queue) -> std::unique_ptr<BleCentral> {
    return std::make_unique<FleetCentral>(impl, delegate, std::move(queue));
  };
}

std::optional<RoomPresence> FleetBluetooth::presence(std::string_view sensorKey) const {
  std::lock_guard lock(impl_->mutex);
  // The latest central is asked first, and an older one only when the later ones know nothing of
  // the key. The lock is held throughout, so none of them can go meanwhile.
  for (auto it = impl_->centrals.rbegin(); it != impl_->centrals.rend(); ++it) {
    if (auto found = (*it)->presence(sensorKey)) return found;
  }
  return std::nullopt;
}

void FleetBluetooth::setPresenceHandler(std::function<void(const std::string&, const RoomPresence&)> handler) {
  impl_->presenceHandler = std::move(handler);
}

}  // namespace ovt
