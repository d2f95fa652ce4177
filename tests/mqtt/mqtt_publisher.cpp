#include "mqtt_publisher.h"

#include <gtest/gtest.h>
#include <mosquitto.h>
#include <mqtt_protocol.h>

#include <algorithm>
#include <chrono>

namespace ovt::testing {

struct PublisherCallbacks {
  static void connect(mosquitto*, void* self, int rc, int, const mosquitto_property*) {
    auto& publisher = *static_cast<MqttPublisher*>(self);
    std::lock_guard lock(publisher.mutex_);
    publisher.connected_ = rc == 0;
    publisher.changed_.notify_all();
  }
  static void published(mosquitto*, void* self, int mid, int reason, const mosquitto_property*) {
    auto& publisher = *static_cast<MqttPublisher*>(self);
    std::lock_guard lock(publisher.mutex_);
    publisher.answers_.emplace_back(mid, reason);
    publisher.changed_.notify_all();
  }
};

MqttPublisher::MqttPublisher(const MosquittoBroker& broker, const std::optional<BrokerUser>& user) {
  mosquitto_lib_init();
  mosq_ = mosquitto_new(nullptr, true, this);
  mosquitto_int_option(mosq_, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V5);
  mosquitto_connect_v5_callback_set(mosq_, PublisherCallbacks::connect);
  mosquitto_publish_v5_callback_set(mosq_, PublisherCallbacks::published);
  if (user) mosquitto_username_pw_set(mosq_, user->name.c_str(), user->password.c_str());
  EXPECT_EQ(mosquitto_connect_bind_v5(mosq_, "127.0.0.1", broker.port(), 10, nullptr, nullptr), MOSQ_ERR_SUCCESS);
  mosquitto_loop_start(mosq_);
}

MqttPublisher::~MqttPublisher() {
  mosquitto_disconnect(mosq_);
  mosquitto_loop_stop(mosq_, false);
  mosquitto_destroy(mosq_);
}

bool MqttPublisher::waitUntilConnected() {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, std::chrono::seconds(10), [&] { return connected_; });
}

int MqttPublisher::publish(const std::string& topic, const std::string& payload, bool retain,
                           const std::vector<std::pair<std::string, std::string>>& userProperties) {
  mosquitto_property* props = nullptr;
  for (const auto& [name, value] : userProperties) {
    mosquitto_property_add_string_pair(&props, MQTT_PROP_USER_PROPERTY, name.c_str(), value.c_str());
  }
  int mid = 0;
  const int rc = mosquitto_publish_v5(mosq_, &mid, topic.c_str(), static_cast<int>(payload.size()), payload.data(), 1,
                                      retain, props);
  mosquitto_property_free_all(&props);
  if (rc != MOSQ_ERR_SUCCESS) return -1;
  int reason = -1;
  std::unique_lock lock(mutex_);  // an answer that came already waits in answers_
  changed_.wait_for(lock, std::chrono::seconds(10), [&] {
    const auto at = std::find_if(answers_.begin(), answers_.end(), [&](const auto& a) { return a.first == mid; });
    if (at == answers_.end()) return false;
    reason = at->second;
    answers_.erase(at);
    return true;
  });
  return reason;
}

}  // namespace ovt::testing
