// SPDX-License-Identifier: Apache-2.0
#include "fleet/mqtt_connection.h"

#include <fmt/format.h>
#include <mosquitto.h>
#include <mqtt_protocol.h>
#include <openssl/x509.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <utility>

#include "platform/log.h"

namespace ovt::fleet::detail {
namespace {

// Keeps one MQTT client connected from a thread of its own. The thread connects, polls the socket
// together with an eventfd, reads, serves the owner and writes; on a failure it drops the client,
// waits a second and starts afresh. libmosquitto's callbacks run inside its loop calls on that
// same thread, and those for connection changes just leave flags and error texts for the loop to
// act on. What other threads may ask for is kept under the mutex, while the client handle and the
// flags belong to the thread. The owner calls start() once, and stop() ends the thread.
constexpr int kKeepAliveSeconds = 10;

// libmosquitto's process-wide set-up, done once before the first client.
void initLibrary() {
  // A function-local static is initialised once even when several connections are constructed at
  // the same time.
  static const int once = [] { return mosquitto_lib_init(); }();
  (void)once;
}

// An encrypted client key is refused rather than its passphrase asked for on the
// terminal: a gateway runs as a service, and a scan's screen is its table.
int refusePassphrase(char*, int, int, void*) { return 0; }

// libmosquitto takes null as "not given", while an empty string would count as a path.
const char* orNull(const std::string& text) { return text.empty() ? nullptr : text.c_str(); }

// Properties freed with the scope.
struct Properties {
  // Null is also the valid empty list: publish() passes it on when there are no properties, and
  // freeing it does nothing.
  mosquitto_property* list = nullptr;
  ~Properties() { mosquitto_property_free_all(&list); }
};

}  // namespace

std::optional<std::string> ReceivedProperties::user(std::string_view name) const {
  // The first read may return the head of the list. Later reads start at the pair just returned
  // and must skip it, or the same pair would come back for ever.
  bool skipFirst = false;
  for (const mosquitto_property* at = list_; at; skipFirst = true) {
    char* key = nullptr;
    char* value = nullptr;
    at = mosquitto_property_read_string_pair(at, MQTT_PROP_USER_PROPERTY, &key, &value, skipFirst);
    std::optional<std::string> found;
    // Copies the value into the result, because both strings are freed just below, on every turn,
    // match or not.
    if (at && key && value && name == key) found = value;
    std::free(key);
    std::free(value);
    if (found) return found;
  }
  return std::nullopt;
}

// A CONNACK refusal that the same client, credentials and certificate meet again on
// every attempt; a busy or unavailable server, say, may answer the next one.
bool refusesForGood(int reason) {
  switch (reason) {
    case MQTT_RC_UNSUPPORTED_PROTOCOL_VERSION:
    case MQTT_RC_CLIENTID_NOT_VALID:
    case MQTT_RC_BAD_USERNAME_OR_PASSWORD:
    case MQTT_RC_NOT_AUTHORIZED:
    case MQTT_RC_BANNED:
    case MQTT_RC_BAD_AUTHENTICATION_METHOD:
      return true;
    default:
      return false;
  }
}

struct MqttCallbacks {
  static void connect(mosquitto*, void* self, int rc, int, const mosquitto_property*) {
    auto& c = *static_cast<MqttConnection*>(self);
    if (rc != 0) {
      c.setError(fmt::format("the broker refused the connection: {}", mosquitto_reason_string(rc)));
      // Makes the disconnect callback and drop() keep the broker's own reason as the last error.
      c.refused_ = true;
      // lastError() locks the mutex itself, so it must not be called with the lock held.
      if (refusesForGood(rc)) c.setRefusal(c.lastError());
      c.lost_ = true;
      return;
    }
    c.handshakeDone_ = true;
    c.justConnected_ = true;  // announced by the loop: libmosquitto is not called back from its callbacks
    {
      // A refusal is cleared here and nowhere else, so it stays readable through failing attempts
      // until one succeeds.
      std::lock_guard lock(c.mutex_);
      c.connected_ = true;
      c.lastError_.clear();
      c.refusal_.clear();
    }
  }
  static void disconnect(mosquitto*, void* self, int rc, const mosquitto_property*) {
    auto& c = *static_cast<MqttConnection*>(self);
    // After a refusal, the refusal says why; the loss that follows it does not.
    if (rc != 0 && !c.refused_) c.setError(fmt::format("the connection was lost: {}", mosquitto_strerror(rc)));
    c.lost_ = true;
  }
  static void publish(mosquitto*, void* self, int mid, int, const mosquitto_property*) {
    auto& c = *static_cast<MqttConnection*>(self);
    // The farewell is the connection's own message, so its acknowledgement ends here. That of the
    // online status does reach the handler, so the owner has to accept an id it never sent.
    if (c.farewellMid_ && *c.farewellMid_ == mid) {
      c.farewellAcked_ = true;
      return;
    }
    if (c.handlers_.acknowledged) c.handlers_.acknowledged(mid);
  }
  static void message(mosquitto*, void* self, const mosquitto_message* m, const mosquitto_property* properties) {
    auto& c = *static_cast<MqttConnection*>(self);
    if (!c.handlers_.message) return;
    // Topic, payload and properties point into the library's memory and last only for this call.
    // The payload goes by length, as it need not end in a zero byte.
    c.handlers_.message(m->topic,
                        std::string_view(static_cast<const char*>(m->payload), static_cast<std::size_t>(m->payloadlen)),
                        ReceivedProperties(properties));
  }
  static void log(mosquitto*, void* self, int level, const char* text) {
    // Kept for drop(), which adds this text to its reason: the library's return code alone seldom
    // says what went wrong in TLS.
    if (level != MOSQ_LOG_ERR) return;
    auto& c = *static_cast<MqttConnection*>(self);
    std::lock_guard lock(c.mutex_);
    c.lastTlsError_ = text;
  }
};

MqttConnection::MqttConnection(BrokerOptions broker, std::string clientId, std::optional<RetainedStatus> status,
                               Handlers handlers)
    : broker_(std::move(broker)),
      clientId_(std::move(clientId)),
      status_(std::move(status)),
      handlers_(std::move(handlers)),
      wakeFd_(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {
  // No destructor runs after this throw, and none is needed, as there is no descriptor to close.
  if (wakeFd_ < 0) throw std::runtime_error("cannot make an eventfd for the MQTT connection");
  initLibrary();
}

MqttConnection::~MqttConnection() {
  // The thread has to be joined before the descriptor is closed, or it could poll a number already
  // reused for something else.
  stop();
  ::close(wakeFd_);
}

void MqttConnection::start() {
  // A second call while the thread is joinable would assign over it, which terminates the process.
  thread_ = std::thread([this] { run(); });
}

void MqttConnection::stop() {
  {
    std::lock_guard lock(mutex_);
    // Just the first call does the work; a later one returns at once, without waiting for the
    // thread to finish.
    if (stopping_) return;
    stopping_ = true;
  }
  // Outside the lock, because the thread takes the mutex before it can see stopping_, and joining
  // with the mutex held would deadlock. The wake-up ends a poll that could otherwise last a
  // second.
  wakeUp();
  if (thread_.joinable()) thread_.join();
}

void MqttConnection::wakeUp() {
  // One wake-up at a time is enough: the thread serves everything waiting when it wakes.
  if (wakePending_.exchange(true)) return;
  // An eventfd takes an eight-byte integer and stays readable until its counter is read.
  const std::uint64_t one = 1;
  [[maybe_unused]] const auto written = ::write(wakeFd_, &one, sizeof one);
}

bool MqttConnection::connected() const {
  std::lock_guard lock(mutex_);
  return connected_;
}

std::string MqttConnection::lastError() const {
  std::lock_guard lock(mutex_);
  return lastError_;
}

std::string MqttConnection::refusal() const {
  std::lock_guard lock(mutex_);
  return refusal_;
}

void MqttConnection::setRefusal(std::string refusal) {
  std::lock_guard lock(mutex_);
  refusal_ = std::move(refusal);
}

void MqttConnection::setError(std::string error) {
  std::lock_guard lock(mutex_);
  lastError_ = std::move(error);
}

int MqttConnection::publish(std::string_view topic, std::string_view payload, int qos, bool retain,
                            std::initializer_list<UserProperty> properties) {
  // Before the CONNACK the message is turned away without harm to the connection, unlike a failure
  // in the library below, which also marks it lost.
  if (!mosq_ || !handshakeDone_) return -1;
  Properties list;
  for (const auto& property : properties) {
    mosquitto_property_add_string_pair(&list.list, MQTT_PROP_USER_PROPERTY, property.name, property.value.c_str());
  }
  int mid = 0;
  const int rc = mosquitto_publish_v5(mosq_, &mid, std::string(topic).c_str(), static_cast<int>(payload.size()),
                                      payload.data(), qos, retain, list.list);
  if (rc != MOSQ_ERR_SUCCESS) {
    setError(fmt::format("cannot publish: {}", mosquitto_strerror(rc)));
    // Only marks the loss: run() destroys the client after the handler has returned, since the
    // handler that called this may still be using it.
    lost_ = true;
    return -1;
  }
  return mid;
}

bool MqttConnection::subscribe(const std::string& topic, int qos) {
  if (!mosq_) return false;
  return mosquitto_subscribe_v5(mosq_, nullptr, topic.c_str(), qos, 0, nullptr) == MOSQ_ERR_SUCCESS;
}

bool MqttConnection::connect() {
  {
    std::lock_guard lock(mutex_);
    // Otherwise a certificate error of an earlier attempt would be added to an unrelated failure,
    // and drop() would record it as a refusal.
    lastTlsError_.clear();
  }
  handshakeDone_ = false;
  justConnected_ = false;
  lost_ = false;
  refused_ = false;
  // The client starts with a clean session, so subscriptions do not outlive a connection and the
  // owner makes them again in connected().
  mosq_ = mosquitto_new(clientId_.c_str(), true, this);
  if (!mosq_) {
    setError("cannot make an MQTT client");
    return false;
  }
  mosquitto_int_option(mosq_, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V5);
  // Small messages go out at once: Nagle's wait for the broker's delayed ACK costs 40 ms.
  mosquitto_int_option(mosq_, MOSQ_OPT_TCP_NODELAY, 1);
  mosquitto_connect_v5_callback_set(mosq_, MqttCallbacks::connect);
  mosquitto_disconnect_v5_callback_set(mosq_, MqttCallbacks::disconnect);
  mosquitto_publish_v5_callback_set(mosq_, MqttCallbacks::publish);
  mosquitto_message_v5_callback_set(mosq_, MqttCallbacks::message);
  mosquitto_log_callback_set(mosq_, MqttCallbacks::log);
  // The owner keeps its own window of unacknowledged messages; the library sends at once.
  mosquitto_max_inflight_messages_set(mosq_, 0);
  // The will travels in the CONNECT packet, so it has to be set before connecting.
  if (status_) {
    mosquitto_will_set_v5(mosq_, status_->topic.c_str(), static_cast<int>(status_->offline.size()),
                          status_->offline.data(), 1, true, nullptr);
  }
  if (!broker_.username.empty() || !broker_.password.empty()) {
    mosquitto_username_pw_set(mosq_, broker_.username.c_str(), broker_.password.c_str());
  }
  if (broker_.tls) {
    std::string problem;
    try {
      broker_.checkTlsFiles();
    } catch (const std::exception& e) {
      problem = e.what();
    }
    const std::string ca = broker_.caFile.string();
    const std::string cert = broker_.certFile.string();
    const std::string key = broker_.keyFile.string();
    // Three cases: with a CA file, only mosquitto_tls_set runs; with neither CA nor certificate,
    // only the system's store is switched on; with a certificate but no CA, both happen. The first
    // failure skips the later steps.
    int rc = MOSQ_ERR_SUCCESS;
    if (problem.empty() && ca.empty()) rc = mosquitto_int_option(mosq_, MOSQ_OPT_TLS_USE_OS_CERTS, 1);
    // libmosquitto takes a client certificate only beside a CA file or directory: with
    // the system's store, the store's directory.
    if (problem.empty() && rc == MOSQ_ERR_SUCCESS && !(ca.empty() && cert.empty())) {
      rc = mosquitto_tls_set(mosq_, orNull(ca), ca.empty() ? X509_get_default_cert_dir() : nullptr, orNull(cert),
                             orNull(key), refusePassphrase);
    }
    if (rc == MOSQ_ERR_SUCCESS) rc = mosquitto_tls_opts_set(mosq_, 1, nullptr, nullptr);  // verify the peer
    if (rc == MOSQ_ERR_SUCCESS) rc = mosquitto_tls_insecure_set(mosq_, false);               // and its name
    if (!problem.empty() || rc != MOSQ_ERR_SUCCESS) {
      setError(fmt::format("cannot set up TLS: {}", problem.empty() ? mosquitto_strerror(rc) : problem));
      // Leaves mosq_ null, which is how run() knows that it must make a new client.
      mosquitto_destroy(std::exchange(mosq_, nullptr));
      return false;
    }
  }
  const int rc = mosquitto_connect_bind_v5(mosq_, broker_.host.c_str(), broker_.port, kKeepAliveSeconds, nullptr, nullptr);
  if (rc != MOSQ_ERR_SUCCESS) {
    // errno is read straight away, before another call can overwrite it.
    std::string reason = rc == MOSQ_ERR_ERRNO ? std::string(std::strerror(errno)) : mosquitto_strerror(rc);
    drop(fmt::format("cannot connect to {}: {}", broker_.describe(), reason));
    return false;
  }
  // The handshake is still open here: handshakeDone_ turns true when the CONNACK callback runs
  // inside a later read.
  return true;
}

void MqttConnection::drop(std::string reason) {
  std::string tls;
  {
    std::lock_guard lock(mutex_);
    tls = lastTlsError_;
  }
  if (!tls.empty() && reason.find(tls) == std::string::npos) reason += " (" + tls + ")";
  // The broker's certificate does not verify against the CA the gateway trusts: the same
  // on every attempt until someone mends the configuration.
  if (tls.find("certificate verify failed") != std::string::npos) setRefusal(reason);
  // Read before connected_ is cleared below: it tells a loss from a failed attempt, and only a
  // loss calls the disconnected handler.
  const bool wasConnected = connected();
  // A refusal's own reason (from CONNACK) says more than the loss that follows it.
  if (!refused_) setError(reason);
  {
    std::lock_guard lock(mutex_);
    connected_ = false;
  }
  if (mosq_) mosquitto_destroy(std::exchange(mosq_, nullptr));
  // With the client gone and this flag cleared, a publish() from the disconnected handler returns
  // -1 and touches nothing.
  handshakeDone_ = false;
  if (wasConnected) {
    ovt::detail::logf("MQTT connection to %s lost: %s", broker_.describe(), lastError());
    if (handlers_.disconnected) handlers_.disconnected();
  } else {
    ovt::detail::logf("MQTT connection to %s failed: %s", broker_.describe(), lastError());
  }
}

void MqttConnection::waitBeforeRetry() {
  pollfd wake{wakeFd_, POLLIN, 0};
  const auto until = Clock::now() + std::chrono::seconds(1);
  // A wake-up is drained but does not end the wait, so frequent wakeUp() calls cannot hurry the
  // reconnection: woken after 300 ms, it polls for the 700 ms left. Stopping alone cuts it short.
  for (;;) {
    {
      std::lock_guard lock(mutex_);
      if (stopping_) return;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
    if (left <= 0) return;
    if (::poll(&wake, 1, static_cast<int>(left)) > 0) {
      std::uint64_t count = 0;
      [[maybe_unused]] const auto n = ::read(wakeFd_, &count, sizeof count);
      wakePending_ = false;
    }
  }
}

void MqttConnection::serve(Clock::time_point& next) {
  if (justConnected_) {
    justConnected_ = false;
    // Goes before the connected handler, so the online status is handed over ahead of anything the
    // owner publishes there.
    if (status_) publish(status_->topic, status_->online, 1, true);
    if (handlers_.connected) handlers_.connected();
  }
  if (handshakeDone_ && handlers_.service) next = handlers_.service();
}

void MqttConnection::run() {
  Clock::time_point next = Clock::time_point::max();
  for (;;) {
    bool stopping = false;
    {
      std::lock_guard lock(mutex_);
      stopping = stopping_;
    }
    if (stopping) break;
    if (!mosq_) {
      if (!connect()) {
        waitBeforeRetry();
        continue;
      }
      // Forgets the deadline of the previous connection; service gives a new one once the
      // handshake is done.
      next = Clock::time_point::max();
    }
    // TLS may hold decrypted bytes that poll cannot see: look again soon.
    const auto cap = broker_.tls ? std::chrono::milliseconds(5) : std::chrono::milliseconds(1000);
    const auto now = Clock::now();
    // A deadline 300 ms away waits 300 ms in plain TCP and 5 ms with TLS. A past one does not
    // wait, and time_point::max() means none, so the cap applies.
    auto wait = next <= now ? std::chrono::milliseconds(0)
                            : std::min<Clock::duration>(next - now, cap);
    // POLLOUT is asked for only while output is queued: an idle socket is nearly always writable,
    // and poll would return at once on every turn.
    pollfd fds[2] = {{wakeFd_, POLLIN, 0},
                     {mosquitto_socket(mosq_), static_cast<short>(POLLIN | (mosquitto_want_write(mosq_) ? POLLOUT : 0)), 0}};
    // Rounded up, as 0.4 ms cut to 0 would make the loop spin until the deadline.
    const int ready = ::poll(fds, 2, static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(wait).count()));
    if (ready > 0 && (fds[0].revents & POLLIN)) {
      std::uint64_t count = 0;
      [[maybe_unused]] const auto n = ::read(wakeFd_, &count, sizeof count);
      wakePending_ = false;  // before serving: a later wakeUp() wakes the next poll
    }
    int rc = MOSQ_ERR_SUCCESS;
    if (ready > 0 && (fds[1].revents & (POLLIN | POLLHUP | POLLERR))) {
      rc = mosquitto_loop_read(mosq_, 1);
      // Read on while packets wait, so that a busy subscription is drained in one turn.
      for (int i = 0; rc == MOSQ_ERR_SUCCESS && mosq_ && i < 256 && !lost_; ++i) {
        // The zero timeout just asks whether more is waiting. The limit of 256 further reads lets
        // service and stopping have their turn under a steady stream.
        pollfd more{mosquitto_socket(mosq_), POLLIN, 0};
        if (::poll(&more, 1, 0) <= 0) break;
        rc = mosquitto_loop_read(mosq_, 1);
      }
    } else if (broker_.tls) {
      // Tried even though poll reported nothing on the socket, for bytes already decrypted;
      // finding none is no failure.
      rc = mosquitto_loop_read(mosq_, 1);
      if (rc == MOSQ_ERR_SUCCESS || errno == EAGAIN) rc = MOSQ_ERR_SUCCESS;
    }
    // After the reads, so that service sees the acknowledgements just taken in, and before the
    // write, so that what it leaves queued goes out in this turn.
    if (rc == MOSQ_ERR_SUCCESS && !lost_) serve(next);
    if (rc == MOSQ_ERR_SUCCESS && !lost_ && mosquitto_want_write(mosq_)) rc = mosquitto_loop_write(mosq_, 1);
    // Does the keep-alive work: it sends pings and notices a broker that no longer answers.
    if (rc == MOSQ_ERR_SUCCESS && !lost_) rc = mosquitto_loop_misc(mosq_);
    if (rc != MOSQ_ERR_SUCCESS || lost_) {
      // A failed call explains itself through errno or its code. With lost_ alone, a callback or
      // publish() has already stored the reason.
      std::string reason = rc == MOSQ_ERR_ERRNO ? std::string(std::strerror(errno))
                                                : rc != MOSQ_ERR_SUCCESS ? std::string(mosquitto_strerror(rc))
                                                                         : lastError();
      drop(handshakeDone_ ? "the connection was lost: " + reason : "cannot connect to " + broker_.describe() + ": " + reason);
      waitBeforeRetry();
    }
  }
  if (!mosq_) return;
  // A clean DISCONNECT makes the broker discard the will, so the offline status has to be
  // published by hand first.
  if (handshakeDone_ && status_) {
    farewellMid_ = publish(status_->topic, status_->offline, 1, true);
    const auto until = Clock::now() + std::chrono::seconds(1);
    // A refused farewell marks lost_, which ends this wait at once; a silent broker holds it for
    // about a second.
    while (!farewellAcked_ && !lost_ && Clock::now() < until) {
      if (mosquitto_loop(mosq_, 50, 1) != MOSQ_ERR_SUCCESS) break;
    }
  }
  mosquitto_disconnect_v5(mosq_, MQTT_RC_NORMAL_DISCONNECTION, nullptr);
  // One more turn, to let the DISCONNECT out before the client is destroyed.
  mosquitto_loop(mosq_, 10, 1);
  mosquitto_destroy(std::exchange(mosq_, nullptr));
  std::lock_guard lock(mutex_);
  // A requested stop ends here without drop(), so the disconnected handler is not called.
  connected_ = false;
}

}  // namespace ovt::fleet::detail
