// SPDX-License-Identifier: Apache-2.0
#include "orvelant/fleet/FleetGateway.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <unistd.h>

#include <atomic>
#include <cmath>
#include <condition_variable>
#include <map>
#include <unordered_map>
#include <span>

#include "fleet/format_payloads.h"
#include "fleet/gateway_payloads.h"
#include "fleet/mqtt_connection.h"
#include "fleet/outbox.h"
#include "fleet/state_throttle.h"
#include "orvelant/fleet/Topics.h"
#include "orvelant/capture/Capture.h"
#include "orvelant/platform/Platform.h"
#include "orvelant/capture/CaptureLines.h"
#include "platform/log.h"

namespace ovt::fleet {
namespace {

using Clock = std::chrono::steady_clock;

// QoS 1 messages sent and not yet acknowledged, at most: enough to keep a loopback or
// LAN link busy, few enough that a reconnection sends little twice.
constexpr std::size_t kWindow = 256;

// A date as the batches give times: seconds since kBatchEpoch, to the microsecond as capture
// lines are written, so that a time compares with the lines' times as the dates do.
double batchTime(Date date) {
  const double t = std::chrono::duration<double>(date.time_since_epoch()).count() - static_cast<double>(kBatchEpoch);
  return std::round(t * 1e6) / 1e6;
}

}  // namespace

class FleetGateway::Impl {
 public:
  explicit Impl(GatewayOptions options)
      : options_(std::move(options)),
        topics_(options_.broker.fleet, options_.discoveryPrefix),
        outbox_(options_.dataDirectory / "FleetOutbox.sqlite", options_.outboxLimit,
                fmt::format("process {}, gateway {}", ::getpid(), options_.gatewayId)),
        throttle_(options_.stateInterval),
        connection_(options_.broker, "ovt-gw-" + options_.gatewayId,
                    detail::RetainedStatus{topics_.gatewayStatus(options_.gatewayId), "online", "offline"},
                    handlers()) {
    advTopic_ = topics_.advertisements(options_.gatewayId);
    if (!options_.discoveryPrefix.empty()) {
      auto gateway = detail::gatewayDiscovery(discoveryContext());
      const detail::NewMessage message[] = {{gateway.topic, true, [&](std::int64_t) { return gateway.payload; }}};
      enqueue(message);
    }
    connection_.start();
  }

  ~Impl() { connection_.stop(); }

  void advertisementHeard(const Advertisement& advertisement, Date heard) {
    if (!connection_.connected()) return;  // radio data is not stored: lost, as on air
    const std::string line = batchLine(advertisement, heard);
    bool wake = false;
    {
      std::lock_guard lock(batchMutex_);
      wake = append(line);
    }
    if (wake) connection_.wakeUp();
  }

  // Heard now by the gateway's clock. The clock is read under the batch's lock, as
  // when a batch is taken, so that everything heard before a batch's "until" is in it
  // or in a batch before it.
  void advertisementHeardNow(const Advertisement& advertisement) {
    if (!connection_.connected()) return;
    bool wake = false;
    {
      std::lock_guard lock(batchMutex_);
      wake = append(batchLine(advertisement, clockNow()));
    }
    if (wake) connection_.wakeUp();
  }

  void sourceEnded() {
    {
      std::lock_guard lock(batchMutex_);
      if (end_) return;
      CaptureEvent event;
      event.kind = CaptureEvent::Kind::End;
      event.t = batchTime(clockNow());
      end_ = ovt::formatCaptureLine(event) + '\n';
      endPending_ = true;
    }
    connection_.wakeUp();
  }

  void recordReported(const OVTBeaconDataModel& record, const std::optional<DistanceEstimate>& distance) {
    const std::string key = FleetGateway::sensorKey(record);
    detail::ReportedChange change;
    {
      std::lock_guard lock(throttleMutex_);
      change = throttle_.report(key, record, clockNow());
    }
    std::vector<detail::NewMessage> messages;
    if (change.first && !options_.discoveryPrefix.empty()) {
      for (auto& message : detail::discoveryMessages(discoveryContext(), record, key, distance.has_value())) {
        messages.push_back({message.topic, true, [payload = std::move(message.payload)](std::int64_t) { return payload; }});
      }
    }
    const char* kind = change.first ? "new" : change.lost ? "lost" : change.found ? "found" : options_.updateEvents ? "update" : nullptr;
    if (kind) messages.push_back(eventMessage(kind, {&record}));
    if (change.stateDue) {
      messages.push_back({topics_.sensorState(key), true,
                          [&](std::int64_t seq) { return detail::statePayload(record, distance, options_.gatewayId, seq); }});
    }
    enqueue(messages);
  }

  void readingReported(const std::string& address, long rssi, const FormatReading& reading,
                       const DistanceEstimate& distance) {
    const std::string key = detail::readingSensorKey(reading, address);
    std::string fields;
    for (const std::string& name : detail::stateFieldNames(reading)) fields += name + ' ';
    bool changed = false;
    {
      std::lock_guard lock(knownMutex_);
      std::string& known = readingFields_[key];
      changed = known != fields;
      known = fields;
    }
    std::vector<detail::NewMessage> messages;
    if (changed && !options_.discoveryPrefix.empty()) {
      for (auto& message : detail::readingDiscoveryMessages(discoveryContext(), reading, key, address)) {
        messages.push_back({message.topic, true, [payload = std::move(message.payload)](std::int64_t) { return payload; }});
      }
    }
    messages.push_back({topics_.sensorState(key), true, [&](std::int64_t seq) {
                          return detail::readingStatePayload(reading, address, rssi, distance, options_.gatewayId, seq);
                        }});
    enqueue(messages);
  }

  void event(std::string_view kind, const std::vector<const OVTBeaconDataModel*>& records) {
    const detail::NewMessage message[] = {eventMessage(kind, records)};
    enqueue(message);
  }

  void setExitTime(double seconds) { exitTime_ = seconds; }

  GatewayStatus status() const {
    GatewayStatus status;
    status.connected = connection_.connected();
    status.lastError = connection_.lastError();
    status.outboxSize = outbox_.size();
    status.dropped = outbox_.dropped();
    status.outboxFull = outbox_.full();
    status.refusal = connection_.refusal();
    std::lock_guard lock(storeMutex_);
    status.dropped += unstored_;
    status.unstored = unstored_;
    status.outboxError = storeError_;
    status.advertisementsPublished = advertisementsPublished_.load();
    return status;
  }

  bool waitUntilConnected(std::chrono::milliseconds timeout) {
    std::unique_lock lock(drainMutex_);
    return drained_.wait_for(lock, timeout, [&] { return connection_.connected(); });
  }

  bool waitUntilDrained(std::chrono::milliseconds timeout) {
    std::unique_lock lock(drainMutex_);
    return drained_.wait_for(lock, timeout, [&] {
      std::lock_guard batch(batchMutex_);
      return outbox_.size() == 0 && batchCount_ == 0 && !endPending_;
    });
  }

 private:
  detail::MqttConnection::Handlers handlers() {
    detail::MqttConnection::Handlers h;
    h.connected = [this] {
      connection_.subscribe(topics_.allSensorStates(), 0);
      // Everything not acknowledged goes again, from the first, in order.
      inFlight_.clear();
      sentUpTo_ = 0;
      {
        // A first batch at once tells the fleet that this gateway is there and how far it has heard.
        std::lock_guard lock(batchMutex_);
        lastBatch_ = Clock::time_point::min();
      }
      std::lock_guard lock(drainMutex_);
      drained_.notify_all();
    };
    h.disconnected = [this] { inFlight_.clear(); };
    h.acknowledged = [this](int mid) {
      auto at = inFlight_.find(mid);
      if (at == inFlight_.end()) return;
      acknowledged_.push_back(at->second);
      inFlight_.erase(at);
    };
    h.message = [this](std::string_view topic, std::string_view payload, const detail::ReceivedProperties&) {
      otherState(topic, payload);
    };
    h.service = [this] { return service(); };
    return h;
  }

  detail::DiscoveryContext discoveryContext() const {
    const auto interval = std::chrono::duration<double>(options_.stateInterval).count();
    const double exitTime = exitTime_.load();
    return {topics_, options_.gatewayId, options_.supportUrl,
            exitTime > 0 ? static_cast<long>(std::ceil(exitTime + interval)) : 0};
  }


  // Another gateway's state of a sensor: a "lost" that this gateway may contradict.
  void otherState(std::string_view topic, std::string_view payload) {
    const auto key = topics_.sensorOf(topic);
    if (!key) return;
    const auto state = nlohmann::json::parse(payload, nullptr, false);
    if (!state.is_object() || state.value("gateway", "") == options_.gatewayId || state.value("status", 0) != 2) return;
    std::lock_guard lock(throttleMutex_);
    throttle_.lostElsewhere(*key);
  }

  detail::NewMessage eventMessage(std::string_view kind, const std::vector<const OVTBeaconDataModel*>& records) {
    return {topics_.event(options_.gatewayId, kind), false,
            [this, kind, records](std::int64_t seq) { return detail::eventPayload(kind, records, options_.gatewayId, seq); }};
  }

  // Messages that cannot be stored are lost, counted and reported, never thrown into
  // the engine's callback.
  void enqueue(std::span<const detail::NewMessage> messages) {
    if (messages.empty()) return;
    try {
      outbox_.add(messages);
      std::lock_guard lock(storeMutex_);
      storeError_.clear();
    } catch (const detail::OutboxStoreError& e) {
      std::lock_guard lock(storeMutex_);
      if (storeError_.empty()) ovt::detail::logf("%s", e.what());
      storeError_ = e.what();
      unstored_ += e.lost;
      return;
    }
    connection_.wakeUp();
  }

  // On the connection's thread: removes what was acknowledged, sends what waits, and
  // the batch when it is full or old enough.
  Clock::time_point service() {
    if (!acknowledged_.empty()) {
      outbox_.remove(acknowledged_);
      acknowledged_.clear();
    }
    while (inFlight_.size() < kWindow) {
      auto waiting = outbox_.after(sentUpTo_, kWindow - inFlight_.size());
      if (waiting.empty()) break;
      for (const auto& message : waiting) {
        const int mid = connection_.publish(message.topic, message.payload, 1, message.retain,
                                            {{"gw", options_.gatewayId}, {"seq", std::to_string(message.seq)}});
        if (mid < 0) return Clock::time_point::max();
        inFlight_[mid] = message.seq;
        sentUpTo_ = message.seq;
      }
    }
    Clock::time_point next = Clock::time_point::max();
    std::string batch;
    std::size_t count = 0;
    std::optional<double> until;
    {
      std::lock_guard lock(batchMutex_);
      const auto now = Clock::now();
      const bool full = batchCount_ > 0 && (batchCount_ >= options_.batchSize || now >= batchStart_ + options_.batchInterval);
      const bool idle = batchCount_ == 0 && now >= lastBatch_ + options_.idleInterval;
      if (full || idle || endPending_) {
        batch.swap(batch_);
        count = std::exchange(batchCount_, 0);
        if (end_) batch += *end_;  // every batch after the end repeats it, for a fleet that starts later
        endPending_ = false;
        lastBatch_ = now;
        until = heardUntil_ = std::max(heardUntil_, batchTime(clockNow()));
      }
      next = batchCount_ > 0 ? batchStart_ + options_.batchInterval : lastBatch_ + options_.idleInterval;
    }
    // Each batch takes a number, sent or not, so that a fleet central sees what it missed.
    if (until && connection_.publish(advTopic_, batch, 0, false,
                                     {{"gw", options_.gatewayId},
                                      {"until", fmt::format("{}", *until)},
                                      {"seq", std::to_string(++batchSeq_)}}) >= 0) {
      advertisementsPublished_ += count;
    }
    if (inFlight_.empty()) {
      std::lock_guard lock(drainMutex_);
      drained_.notify_all();
    }
    return next;
  }

  GatewayOptions options_;
  std::atomic<double> exitTime_{options_.exitTime};
  FleetTopics topics_;
  detail::Outbox outbox_;
  std::string advTopic_;

  mutable std::mutex storeMutex_;
  std::string storeError_;
  std::uint64_t unstored_ = 0;

  std::mutex throttleMutex_;
  detail::StateThrottle throttle_;
  std::mutex knownMutex_;
  std::map<std::string, std::string> readingFields_;  // by device of an open format: the fields discovered

  Date clockNow() const { return options_.clock ? options_.clock->now() : Platform::current().clock->now(); }

  // The next batch of raw advertisements (capture lines).
  bool append(const std::string& line) {
    if (batchCount_ == 0) batchStart_ = Clock::now();
    batch_ += line;
    batch_ += '\n';
    ++batchCount_;
    return batchCount_ == 1 || batchCount_ >= options_.batchSize;
  }
  static std::string batchLine(const Advertisement& advertisement, Date heard) {
    CaptureEvent event;
    event.t = batchTime(heard);
    event.advertisement = advertisement;
    return ovt::formatCaptureLine(event);
  }

  std::mutex batchMutex_;
  std::string batch_;
  std::size_t batchCount_ = 0;
  Clock::time_point batchStart_;
  Clock::time_point lastBatch_ = Clock::time_point::min();
  double heardUntil_ = 0;             // the latest "until" sent: it never goes back
  std::uint64_t batchSeq_ = 0;        // the number of the latest raw batch
  std::optional<std::string> end_;    // the end line, once the source ended
  bool endPending_ = false;           // the end is not sent yet
  std::atomic<std::uint64_t> advertisementsPublished_{0};

  // The connection's thread only.
  std::unordered_map<int, std::int64_t> inFlight_;  // message id -> seq
  std::vector<std::int64_t> acknowledged_;
  std::int64_t sentUpTo_ = 0;

  std::mutex drainMutex_;
  std::condition_variable drained_;  // the outbox emptied, or the connection came

  detail::MqttConnection connection_;  // last: its thread stops before the rest goes
};

FleetGateway::FleetGateway(GatewayOptions options) : impl_(std::make_unique<Impl>(std::move(options))) {}
FleetGateway::~FleetGateway() = default;

CentralFactory FleetGateway::tap(CentralFactory source) {
  return tapCentralFactory(std::move(source), [impl = impl_.get()](const Advertisement& advertisement) {
    impl->advertisementHeardNow(advertisement);
  });
}

void FleetGateway::advertisementHeard(const Advertisement& advertisement, Date heard) {
  impl_->advertisementHeard(advertisement, heard);
}
void FleetGateway::sourceEnded() { impl_->sourceEnded(); }
void FleetGateway::recordReported(const OVTBeaconDataModel& record, const std::optional<DistanceEstimate>& distance) {
  impl_->recordReported(record, distance);
}
void FleetGateway::readingReported(const std::string& address, long rssi, const FormatReading& reading,
                                   const DistanceEstimate& distance) {
  impl_->readingReported(address, rssi, reading, distance);
}
void FleetGateway::emergencyReported(const OVTBeaconDataModel& record) { impl_->event("emergency", {&record}); }
void FleetGateway::rangedReported(const std::vector<BeaconRecord>& records) {
  std::vector<const OVTBeaconDataModel*> list;
  for (const auto& record : records) list.push_back(record.get());
  impl_->event("ranged", list);
}
void FleetGateway::setExitTime(double seconds) { impl_->setExitTime(seconds); }
GatewayStatus FleetGateway::status() const { return impl_->status(); }
bool FleetGateway::waitUntilDrained(std::chrono::milliseconds timeout) { return impl_->waitUntilDrained(timeout); }
bool FleetGateway::waitUntilConnected(std::chrono::milliseconds timeout) { return impl_->waitUntilConnected(timeout); }

std::string FleetGateway::sensorKey(const OVTBeaconDataModel& record) {
  if (record.beaconType() == 2) return fmt::format("{}:{}:{}", record.uuid().value_or(""), record.major(), record.minor());
  return record.uuid().value_or("");
}

}  // namespace ovt::fleet
