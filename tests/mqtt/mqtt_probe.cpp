/*
 * Collects what a broker delivers, so that a test can wait for messages and look at them.
 * libmosquitto's own thread runs the callbacks, which subscribe after a connect where that is
 * needed and append arrivals to messages_; the test's thread waits on changed_ or takes copies.
 * Between the two, mutex_ guards messages_ and subscribed_.
 */
#include "mqtt_probe.h"

#include <gtest/gtest.h>
#include <mosquitto.h>
#include <mqtt_protocol.h>

#include <cstdlib>

#include "mosquitto_broker.h"

namespace ovt::testing {

// libmosquitto takes plain function pointers, hence static functions; `self` is the probe handed
// to mosquitto_new.
struct ProbeCallbacks {
  static void connect(mosquitto* mosq, void* self, int rc, int, const mosquitto_property*) {
    if (rc != 0) return;
    auto& probe = *static_cast<MqttProbe*>(self);
    // A persistent session keeps its subscriptions; subscribing again would send the
    // retained messages again, out of their order.
    if (probe.persistent_ && probe.subscribedOnce_) return;
    probe.subscribedOnce_ = true;
    for (const auto& topic : probe.topics_) mosquitto_subscribe_v5(mosq, nullptr, topic.c_str(), 1, 0, nullptr);
  }
  static void subscribe(mosquitto*, void* self, int, int, const int*, const mosquitto_property*) {
    auto& probe = *static_cast<MqttProbe*>(self);
    std::lock_guard lock(probe.mutex_);
    probe.subscribed_ = true;
    probe.changed_.notify_all();
  }
  static void message(mosquitto*, void* self, const mosquitto_message* m, const mosquitto_property* props) {
    auto& probe = *static_cast<MqttProbe*>(self);
    // The payload comes with a length and may hold zero bytes. It is copied because the library
    // frees `m` after the callback.
    ReceivedMessage received{m->topic, std::string(static_cast<const char*>(m->payload), static_cast<std::size_t>(m->payloadlen)),
                             m->retain, m->qos, {}, std::nullopt};
    for (const mosquitto_property* p = props; p; p = mosquitto_property_next(p)) {
      if (mosquitto_property_identifier(p) != MQTT_PROP_USER_PROPERTY) continue;
      char* name = nullptr;
      char* value = nullptr;
      // The library allocates both strings, so they are freed below; `false` reads `p` itself
      // rather than a later user property.
      mosquitto_property_read_string_pair(p, MQTT_PROP_USER_PROPERTY, &name, &value, false);
      if (name && value && std::string(name) == "gw") received.gateway = value;
      // The text "42" gives 42; without this property seq stays empty, which is distinct from 0.
      if (name && value && std::string(name) == "seq") received.seq = std::strtoll(value, nullptr, 10);
      std::free(name);
      std::free(value);
    }
    std::lock_guard lock(probe.mutex_);
    probe.messages_.push_back(std::move(received));
    probe.changed_.notify_all();
  }
};

MqttProbe::MqttProbe(const MosquittoBroker& broker, std::vector<std::string> topics, std::string sessionId,
                     const std::optional<BrokerUser>& user)
    : topics_(std::move(topics)) {
  mosquitto_lib_init();
  const bool persistent = persistent_ = !sessionId.empty();
  // A null id lets libmosquitto generate one, which it permits only with a clean session.
  mosq_ = mosquitto_new(persistent ? sessionId.c_str() : nullptr, !persistent, this);
  mosquitto_int_option(mosq_, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V5);
  mosquitto_connect_v5_callback_set(mosq_, ProbeCallbacks::connect);
  mosquitto_subscribe_v5_callback_set(mosq_, ProbeCallbacks::subscribe);
  mosquitto_message_v5_callback_set(mosq_, ProbeCallbacks::message);
  mosquitto_reconnect_delay_set(mosq_, 1, 1, false);
  if (user) mosquitto_username_pw_set(mosq_, user->name.c_str(), user->password.c_str());
  mosquitto_property* props = nullptr;
  // An MQTT 5 session ends with its connection unless it is given an expiry; this one outlives it
  // by up to an hour.
  if (persistent) mosquitto_property_add_int32(&props, MQTT_PROP_SESSION_EXPIRY_INTERVAL, 3600);
  EXPECT_EQ(mosquitto_connect_bind_v5(mosq_, "127.0.0.1", broker.port(), 10, nullptr, props), MOSQ_ERR_SUCCESS);
  mosquitto_property_free_all(&props);
  // This comes last, since the callbacks may run from here on and read the members set above.
  mosquitto_loop_start(mosq_);
}

MqttProbe::~MqttProbe() {
  mosquitto_disconnect(mosq_);
  mosquitto_loop_stop(mosq_, false);  // the loop ends after the disconnect; cancelling it could leave a mutex held
  mosquitto_destroy(mosq_);
}

bool MqttProbe::waitUntilSubscribed(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, timeout, [&] { return subscribed_; });
}

bool MqttProbe::waitFor(const std::function<bool(const std::vector<ReceivedMessage>&)>& done,
                        std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  // `done` runs with mutex_ held, so it must not call messages() or messagesUnder(), which lock it
  // again.
  return changed_.wait_for(lock, timeout, [&] { return done(messages_); });
}

std::vector<ReceivedMessage> MqttProbe::messages() const {
  std::lock_guard lock(mutex_);
  return messages_;
}

std::vector<ReceivedMessage> MqttProbe::messagesUnder(const std::string& prefix) const {
  std::vector<ReceivedMessage> out;
  // The filter works on a copy, so the loop's thread can go on appending meanwhile.
  for (auto& m : messages()) {
    if (m.topic.starts_with(prefix)) out.push_back(m);
  }
  return out;
}

}  // namespace ovt::testing
