#pragma once

#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "mosquitto_broker.h"

struct mosquitto;

namespace ovt::testing {

// A client of the test's own that publishes what it is told to, as anyone on the broker
// could: any topic, retained or not, with any user properties. Each publish is QoS 1 and
// returns once the broker has answered it, so that what comes after it on the broker
// comes after it.
class MqttPublisher {
 public:
  static bool accepted(int reason) { return reason >= 0 && reason < 128; }

  explicit MqttPublisher(const MosquittoBroker& broker, const std::optional<BrokerUser>& user = std::nullopt);
  ~MqttPublisher();
  MqttPublisher(const MqttPublisher&) = delete;
  MqttPublisher& operator=(const MqttPublisher&) = delete;

  // False when it was not connected within ten seconds.
  bool waitUntilConnected();
  // The broker's reason code (below 128: accepted, 16 when nobody subscribes; 135: not
  // authorized), -1 without an answer in ten seconds.
  int publish(const std::string& topic, const std::string& payload, bool retain = false,
              const std::vector<std::pair<std::string, std::string>>& userProperties = {});

 private:
  friend struct PublisherCallbacks;
  mosquitto* mosq_ = nullptr;
  std::mutex mutex_;
  std::condition_variable changed_;
  bool connected_ = false;
  std::vector<std::pair<int, int>> answers_;  // (message id, reason code)
};

}  // namespace ovt::testing
