// SPDX-License-Identifier: Apache-2.0
// A long run of `ovt gateway --log` (and --http in a build with the web view) in virtual time, measured per simulated day:
// N simulated sensors (default 1,000) for D days (default 7) through `ovt gateway --fast`
// into a real mosquitto on loopback, with a subscriber of everything the gateway
// publishes. Each row: the gateway's resident memory, each file of its home, its CPU
// per advertisement over the day, and the states and events received per sensor. The
// gateway's time is the "until" of its raw batches; it runs an hour past the last day, so
// that the last row is taken while it still runs.
//
//   soak_bench [SENSORS] [DAYS] [STATE-INTERVAL-SECONDS] [ADVERTISING-INTERVAL-SECONDS]
//
// The exit time is three advertising intervals (at least the default 5 s), so that a
// sensor is lost only when it falls silent.
#include <mosquitto.h>
#include <mqtt_protocol.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "mosquitto_broker.h"
#include "ovt_process.h"

namespace {

// What the subscriber heard.
struct Heard {
  std::atomic<double> until{0};        // the latest batch's gateway time
  std::atomic<long> advertisements{0};  // lines in the raw batches
  std::atomic<long> states{0};
  std::mutex mutex;
  std::map<std::string, long> events;  // by kind
};

void onMessage(mosquitto*, void* self, const mosquitto_message* m, const mosquitto_property* properties) {
  auto& heard = *static_cast<Heard*>(self);
  const std::string topic = m->topic;
  if (topic.ends_with("/adv")) {
    const char* payload = static_cast<const char*>(m->payload);
    heard.advertisements += std::count(payload, payload + m->payloadlen, '\n');
    bool skipFirst = false;
    for (const mosquitto_property* at = properties; at; skipFirst = true) {
      char* name = nullptr;
      char* value = nullptr;
      at = mosquitto_property_read_string_pair(at, MQTT_PROP_USER_PROPERTY, &name, &value, skipFirst);
      if (at && name && value && std::strcmp(name, "until") == 0) heard.until = std::atof(value);
      std::free(name);
      std::free(value);
    }
  } else if (topic.ends_with("/state")) {
    ++heard.states;
  } else if (const auto event = topic.find("/event/"); event != std::string::npos) {
    std::lock_guard lock(heard.mutex);
    ++heard.events[topic.substr(event + 7)];
  }
}

long residentKb(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("VmRSS:")) return std::atol(line.c_str() + 6);
  }
  return -1;
}

// The process's user + system CPU seconds so far.
double cpuSeconds(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), {});
  std::istringstream fields(text.substr(text.rfind(')') + 2));
  std::string field;
  double ticks = 0;
  for (int i = 3; fields >> field && i <= 15; ++i) {
    if (i == 14 || i == 15) ticks += std::atof(field.c_str());
  }
  return ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

std::string homeFiles(const std::filesystem::path& home) {
  std::string out;
  std::vector<std::filesystem::directory_entry> entries(std::filesystem::directory_iterator(home), {});
  std::sort(entries.begin(), entries.end());
  for (const auto& entry : entries) {
    std::error_code error;
    const auto size = entry.file_size(error);
    if (!error && size > 0) out += " " + entry.path().filename().string() + "=" + std::to_string(size / 1024) + "K";
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  const int sensors = argc > 1 ? std::atoi(argv[1]) : 1000;
  const int days = argc > 2 ? std::atoi(argv[2]) : 7;
  const std::string interval = argc > 3 ? argv[3] : "30";
  const double advertising = argc > 4 ? std::atof(argv[4]) : 1.0;
  std::setvbuf(stdout, nullptr, _IOLBF, 0);  // a row as soon as its day ends
  ovt::testing::MosquittoBroker broker;
  ovt::testing::TempDir home;

  Heard heard;
  mosquitto_lib_init();
  mosquitto* subscriber = mosquitto_new("soak-subscriber", true, &heard);
  mosquitto_int_option(subscriber, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V5);
  mosquitto_message_v5_callback_set(subscriber, onMessage);
  if (mosquitto_connect(subscriber, "127.0.0.1", broker.port(), 60) != MOSQ_ERR_SUCCESS) {
    std::fprintf(stderr, "soak_bench: cannot connect the subscriber\n");
    return 1;
  }
  mosquitto_subscribe(subscriber, nullptr, "ovt/soak/gateway/+/adv", 0);
  mosquitto_subscribe(subscriber, nullptr, "ovt/soak/sensor/+/state", 1);
  mosquitto_subscribe(subscriber, nullptr, "ovt/soak/gateway/+/event/#", 1);
  mosquitto_loop_start(subscriber);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));

  std::vector<std::string> args = {"gateway", "--mqtt", broker.url("soak"), "--gateway-id", "soak", "--source",
                                   "simulate:" + std::to_string(sensors), "--seed", "1", "--fast", "--duration",
                                   std::to_string(days * 86400 + 3600), "--state-interval", interval, "--log", "--drain", "30",
                                   "--interval", std::to_string(advertising), "--exit-time",
                                   std::to_string(std::max(5.0, 3 * advertising))};
#ifdef OVT_WITH_WEB
  args.insert(args.end(), {"--http", "127.0.0.1:0"});
#endif
  ovt::testing::TempDir output;
  ovt::testing::OvtProcess gateway(output.path(), "gateway", home.path(), args);
  const pid_t pid = gateway.pid();

  std::printf("%d sensors advertising every %g s, %d days, states every %s s at most\n", sensors, advertising, days,
              interval.c_str());
  std::printf("day | wall s | RSS MB | CPU us/adv | states/sensor | events | files\n");
  const auto wallStart = std::chrono::steady_clock::now();
  double start = -1;
  double lastCpu = 0;
  long lastAdverts = 0;
  long lastStates = 0;
  for (int day = 1; day <= days;) {
    if (gateway.wait(std::chrono::milliseconds(0)) != -1) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    const double until = heard.until;
    if (until <= 0) continue;
    if (start < 0) start = until;
    if (until - start < day * 86400.0) continue;
    const double cpu = cpuSeconds(pid);
    const long adverts = heard.advertisements;
    const long states = heard.states;
    std::string events;
    {
      std::lock_guard lock(heard.mutex);
      for (const auto& [kind, count] : heard.events) events += kind + "=" + std::to_string(count) + " ";
    }
    std::printf("%d | %.0f | %.1f | %.2f | %.1f | %s|%s\n", day,
                std::chrono::duration<double>(std::chrono::steady_clock::now() - wallStart).count(),
                static_cast<double>(residentKb(pid)) / 1024, (cpu - lastCpu) / std::max(1L, adverts - lastAdverts) * 1e6,
                static_cast<double>(states - lastStates) / sensors, events.c_str(), homeFiles(home.path()).c_str());
    std::fflush(stdout);
    lastCpu = cpu;
    lastAdverts = adverts;
    lastStates = states;
    ++day;
  }
  gateway.signal(SIGTERM);
  gateway.wait();
  mosquitto_loop_stop(subscriber, true);
  mosquitto_destroy(subscriber);
  mosquitto_lib_cleanup();
  return 0;
}
