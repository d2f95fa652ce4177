#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "mosquitto_broker.h"

struct mosquitto;

namespace ovt::testing {

// One message as a subscriber got it.
struct ReceivedMessage {
  std::string topic;
  std::string payload;
  bool retain = false;
  int qos = 0;
  std::string gateway;             // user property "gw"
  std::optional<std::int64_t> seq;  // user property "seq"
};

// A subscriber of the test's own, on libmosquitto's threaded loop: QoS 1 subscriptions,
// reconnecting by itself. With a session id its session persists across its own and the
// broker's restarts, so nothing published meanwhile is missed.
class MqttProbe {
 public:
  // With `user`, it logs in as that user.
  MqttProbe(const MosquittoBroker& broker, std::vector<std::string> topics, std::string sessionId = "",
            const std::optional<BrokerUser>& user = std::nullopt);
  ~MqttProbe();
  MqttProbe(const MqttProbe&) = delete;
  MqttProbe& operator=(const MqttProbe&) = delete;

  // Waits (at most `timeout`) until the subscriptions are acknowledged.
  bool waitUntilSubscribed(std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // Waits (at most `timeout`) until `done` holds for the messages so far.
  bool waitFor(const std::function<bool(const std::vector<ReceivedMessage>&)>& done,
               std::chrono::milliseconds timeout = std::chrono::seconds(20));
  std::vector<ReceivedMessage> messages() const;
  // Those whose topic starts with `prefix`.
  std::vector<ReceivedMessage> messagesUnder(const std::string& prefix) const;

 private:
  friend struct ProbeCallbacks;
  mosquitto* mosq_ = nullptr;
  std::vector<std::string> topics_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<ReceivedMessage> messages_;
  bool subscribed_ = false;
  bool persistent_ = false;
  bool subscribedOnce_ = false;  // the loop's thread only
};

}  // namespace ovt::testing
