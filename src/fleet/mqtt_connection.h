// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "orvelant/fleet/Broker.h"

struct mosquitto;
struct mqtt5__property;

namespace ovt::fleet::detail {

// A retained QoS 1 message that the connection itself sends: the last will, and the
// status published on connecting and before a clean disconnect.
struct RetainedStatus {
  std::string topic;
  std::string online;   // published on each connection
  std::string offline;  // the last will, and published before a clean disconnect
};

// An MQTT 5 user property of a message.
struct UserProperty {
  const char* name;
  std::string value;
};

// The user properties of a message received, valid during the message handler.
class ReceivedProperties {
 public:
  explicit ReceivedProperties(const mqtt5__property* list) : list_(list) {}
  // The value of the first user property named `name`; nullopt when there is none.
  std::optional<std::string> user(std::string_view name) const;

 private:
  const mqtt5__property* list_;
};

// One MQTT 5 connection to a broker over libmosquitto, run by a thread of its own that
// connects, reconnects every second after a failure or a loss, and calls the handlers.
// Each connection attempt uses a fresh libmosquitto client, so nothing of an earlier
// connection is sent again behind the owner's back: after a reconnection the owner
// decides what to send again.
class MqttConnection {
 public:
  using Clock = std::chrono::steady_clock;
  struct Handlers {
    // Every handler runs on the connection's thread. publish() and subscribe() may be
    // called from connected() and service(), never from the others (they run inside
    // libmosquitto's callbacks).
    std::function<void()> connected;
    std::function<void()> disconnected;
    std::function<void(int mid)> acknowledged;  // PUBACK of a QoS 1 publish
    std::function<void(std::string_view topic, std::string_view payload, const ReceivedProperties& properties)> message;
    // Runs on every turn of the loop while connected (after wakeUp(), a packet, or the
    // deadline it returned last); gives the time it wants to run again.
    std::function<Clock::time_point()> service;
  };

  MqttConnection(BrokerOptions broker, std::string clientId, std::optional<RetainedStatus> status, Handlers handlers);
  // Stops the thread (see stop()).
  ~MqttConnection();
  MqttConnection(const MqttConnection&) = delete;
  MqttConnection& operator=(const MqttConnection&) = delete;

  // Starts the thread. Call once, after the owner is ready for the handlers.
  void start();
  // Publishes the offline status when connected (waiting up to a second for its
  // acknowledgement), disconnects and joins the thread. Any thread but the connection's.
  void stop();
  // Makes the thread run `service` soon. Any thread.
  void wakeUp();

  // Connection thread only, while connected. The message id, or -1 when libmosquitto
  // refused the message (the connection is then dropped and made again).
  int publish(std::string_view topic, std::string_view payload, int qos, bool retain,
              std::initializer_list<UserProperty> properties = {});
  bool subscribe(const std::string& topic, int qos);

  // Any thread.
  bool connected() const;
  std::string lastError() const;
  // Why the broker refused this client in a way no retry mends (credentials refused, a
  // certificate that does not verify), once it happened; empty otherwise. The thread
  // tries on all the same, every second, in case the broker's configuration changes.
  std::string refusal() const;

 private:
  void run();
  bool connect();
  void drop(std::string reason);
  void serve(Clock::time_point& next);
  void setError(std::string error);
  void setRefusal(std::string refusal);
  void waitBeforeRetry();

  friend struct MqttCallbacks;  // libmosquitto's callbacks, in the source file

  BrokerOptions broker_;
  std::string clientId_;
  std::optional<RetainedStatus> status_;
  Handlers handlers_;

  int wakeFd_ = -1;
  std::atomic<bool> wakePending_{false};
  std::thread thread_;
  mosquitto* mosq_ = nullptr;  // connection thread only
  bool handshakeDone_ = false;
  bool justConnected_ = false;
  bool lost_ = false;
  bool refused_ = false;
  std::optional<int> farewellMid_;
  bool farewellAcked_ = false;

  mutable std::mutex mutex_;
  bool stopping_ = false;
  bool connected_ = false;
  std::string lastError_;
  std::string refusal_;
  std::string lastTlsError_;  // the library's latest error log line of this attempt
};

}  // namespace ovt::fleet::detail
