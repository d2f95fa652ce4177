// SPDX-License-Identifier: Apache-2.0
// ovt gateway: runs the engine on a local source and publishes what it hears to an MQTT
// broker, as a long-running service.
#include <CLI/CLI.hpp>
#include <fmt/format.h>
#include <systemd/sd-daemon.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <functional>
#include <future>
#include <mutex>
#include <thread>

#include "broker_tls.h"
#include "command.h"
#include "history_run.h"
#include "interrupt.h"
#include "number_check.h"
#include "orvelant/OVTContextManager.h"
#include "orvelant/fleet/FleetGateway.h"
#include "scan_run.h"
#include "store_check.h"
#include "tool_platform.h"
#ifdef OVT_WITH_WEB
#include "web/web_view.h"
#endif

namespace ovt::tool {
namespace {

struct GatewayCommandOptions {
  ScanOptions engine;
  std::string mqtt;
  BrokerTlsOptions tls;
  std::optional<std::string> credentials;
  std::string gatewayId;
  std::size_t outboxLimit = 100000;
  double stateInterval = 30;
  bool updateEvents = false;
  std::string discoveryPrefix = "homeassistant";
  bool noDiscovery = false;
  double drain = 5;
#ifdef OVT_WITH_WEB
  std::optional<web::HttpOptions> http;  // set: serve the web view beside publishing
#endif
};

// Gives the fallback gateway id. One byte of the zeroed buffer is kept back from gethostname, so
// the name ends in a zero even if it was cut short; a failed call or an empty name gives
// "gateway".
std::string hostName() {
  char name[256] = {};
  if (::gethostname(name, sizeof name - 1) != 0 || name[0] == '\0') return "gateway";
  return name;
}

fleet::GatewayOptions gatewayOptions(const GatewayCommandOptions& options) {
  fleet::GatewayOptions out;
  try {
    out.broker = fleet::BrokerOptions::parse(options.mqtt);
  } catch (const std::invalid_argument& e) {
    throw UsageError(fmt::format("--mqtt: {}", e.what()));
  }
  options.tls.applyTo(out.broker);
  try {
    out.broker.loadCredentials(options.credentials);
  } catch (const std::runtime_error& e) {
    throw Failure(e.what());
  }
  out.gatewayId = options.gatewayId.empty() ? hostName() : options.gatewayId;
  out.outboxLimit = options.outboxLimit;
  out.stateInterval = std::chrono::milliseconds(static_cast<long>(options.stateInterval * 1000));
  out.updateEvents = options.updateEvents;
  out.discoveryPrefix = options.noDiscovery ? "" : options.discoveryPrefix;
  return out;
}

// While the service runs: tells systemd it is alive (when it asks for a watchdog) as long
// as the engine's main queue still runs tasks, reports each change of the broker
// connection and each start of a loss of messages on stderr, and calls `refused` once
// when the broker refuses the gateway in a way no retry mends.
class ServiceMonitor {
 public:
  ServiceMonitor(const fleet::FleetGateway& gateway, std::string broker, std::size_t outboxLimit,
                 std::function<void()> refused)
      : gateway_(gateway), broker_(std::move(broker)), outboxLimit_(outboxLimit), refused_(std::move(refused)) {
    std::uint64_t usec = 0;
    if (sd_watchdog_enabled(0, &usec) > 0) watchdog_ = std::chrono::microseconds(usec / 2);
    thread_ = std::thread([this] { run(); });
  }
  ~ServiceMonitor() {
    {
      std::lock_guard lock(mutex_);
      done_ = true;
    }
    wake_.notify_all();
    thread_.join();
  }

 private:
  void run() {
    auto period = std::chrono::milliseconds(200);
    if (watchdog_ && *watchdog_ < period) period = std::chrono::duration_cast<std::chrono::milliseconds>(*watchdog_);
    std::optional<bool> wasConnected;
    std::string lastError;
    std::string outboxError;
    bool outboxFull = false;
    bool refused = false;
    std::unique_lock lock(mutex_);
    while (!wake_.wait_for(lock, period, [&] { return done_; })) {
      const auto status = gateway_.status();
      if (status.outboxError != outboxError && !status.outboxError.empty()) {
        std::fprintf(stderr, "ovt gateway: warning: %s: messages are lost\n", status.outboxError.c_str());
      }
      outboxError = status.outboxError;
      if (status.outboxFull && !outboxFull) {
        std::fprintf(stderr, "ovt gateway: warning: the outbox is full (%zu messages): dropping the oldest\n", outboxLimit_);
      }
      outboxFull = status.outboxFull;
      if (!status.refusal.empty() && !refused) {
        refused = true;
        refused_();
      }
      if (status.connected != wasConnected || (!status.connected && status.lastError != lastError)) {
        if (status.connected) {
          std::fprintf(stderr, "ovt gateway: connected to %s\n", broker_.c_str());
        } else {
          std::fprintf(stderr, "ovt gateway: %s (messages wait in the outbox)\n",
                       status.lastError.empty() ? ("connecting to " + broker_).c_str() : status.lastError.c_str());
        }
        wasConnected = status.connected;
        lastError = status.lastError;
      }
      if (watchdog_ && mainQueueAnswers()) sd_notify(0, "WATCHDOG=1");
    }
  }

  // Queues an empty task on the main queue and waits up to a second for it to run. Calling it from
  // the main queue itself would block the very task it waits for.
  static bool mainQueueAnswers() {
    // Shared with the task, because the task may run after the wait has timed out and this
    // function has returned; the promise must still exist then.
    auto answered = std::make_shared<std::promise<void>>();
    auto future = answered->get_future();
    Platform::current().mainQueue->async([answered] { answered->set_value(); });
    return future.wait_for(std::chrono::seconds(1)) == std::future_status::ready;
  }

  const fleet::FleetGateway& gateway_;
  std::string broker_;
  std::size_t outboxLimit_;
  std::function<void()> refused_;
  std::optional<std::chrono::microseconds> watchdog_;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool done_ = false;
  std::thread thread_;
};

int gateway(const GlobalOptions& global, const GatewayCommandOptions& options) {
  InterruptWatcher interrupt;
  auto publishing = gatewayOptions(options);
  ScanSource source = makeScanSource(options.engine);
  auto distances = std::make_shared<DistanceTracker>(options.engine.distance.model);
  std::optional<FormatScan> formats;
  // Ranged iBeacons' distances need their measured power, which only the advertisement has.
  if (!options.engine.formats.formats.empty() || options.engine.distance.show) {
    formats.emplace(options.engine.formats, distances, [&source] { return source.elapsed(); },
                    [] { return Platform::current().clock->monotonicNow(); });
  }
  Platform platform;
  source.configure(platform);
  installPlatform(global, std::move(platform));
  source.checkAdapter();

  publishing.dataDirectory = Platform::current().documentsDirectory;
  std::unique_ptr<fleet::FleetGateway> gateway;
  try {
    gateway = std::make_unique<fleet::FleetGateway>(publishing);
  } catch (const std::runtime_error& e) {
    throw Failure(e.what());
  }
  // The engine's central is the source's, tapped: each advertisement is published too,
  // and with --formats each device of an open format gets a state of its own.
  Platform tapped = Platform::current();
  tapped.makeCentral = gateway->tap(tapped.makeCentral);
  if (formats) {
    tapped.makeCentral = formats->tap(std::move(tapped.makeCentral));
    formats->setSink([&gateway](double, const FormatSighting& sighting) {
      if (sighting.reading.fieldCount > 0) {
        gateway->readingReported(sighting.address, sighting.rssi, sighting.reading, sighting.distance);
      }
    });
  }
  Platform::install(std::move(tapped));
  // Read only now: the first use of the engine takes the platform, and its central with it.
  gateway->setExitTime(options.engine.exitTime.value_or(OVTContextManager::getBeaconExitTime()));

  // On its own thread: the engine's callback thread, which publishes, must not wait on the disk.
  std::unique_ptr<History> history = options.engine.history ? openHistory(false, true) : nullptr;
  // What the web view hears, when there is one; the gateway publishes after it.
  std::unique_ptr<ScanOutput> view;
#ifdef OVT_WITH_WEB
  if (options.http) {
    const web::HttpEndpoint endpoint = web::resolveEndpoint(*options.http);
    checkStore("cannot read the sensor log to plot", false);
    auto webView = std::make_unique<web::WebView>(
        endpoint, fmt::format("ovt gateway {} · {} mode · {}", publishing.gatewayId, options.engine.mode, source.name()),
        options.engine.mode, [&source] { return source.now(); }, history.get());
    std::printf("serving %s\n", webView->url().c_str());
    std::fflush(stdout);
    view = std::move(webView);
  }
#endif
  OVTContextManagerDelegate delegate = view ? delegateFor(*view, source, false) : OVTContextManagerDelegate{};
  if (history) feedHistory(delegate, *history);
  auto also = [](auto& slot, auto publish) {
    slot = [shown = std::move(slot), publish](OVTContextManager& manager, const auto& reported) {
      if (shown) shown(manager, reported);
      publish(reported);
    };
  };
  const DistanceLookup distance = options.engine.distance.show ? recordDistances(distances) : DistanceLookup{};
  also(delegate.contextManagerForBeacon, [&](const BeaconRecord& record) {
    gateway->recordReported(*record, distance ? std::optional(distance(*record)) : std::nullopt);
  });
  also(delegate.emergencyCallbackForBeacon, [&](const BeaconRecord& record) { gateway->emergencyReported(*record); });
  also(delegate.contextManagerDidRangeBeaconSensors, [&](const std::vector<BeaconRecord>& records) {
    if (!distance) return gateway->rangedReported(records);
    std::vector<DistanceEstimate> estimates;
    for (const auto& record : records) estimates.push_back(distance(*record));
    gateway->rangedReported(records, &estimates);
  });
  {
    // A refusal no retry mends ends the run: a service manager then shows the misconfiguration.
    ServiceMonitor monitor(*gateway, publishing.broker.describe(), publishing.outboxLimit, [&source] { source.stop(); });
    // A replay plays from its beginning: wait (a little) for the broker, so that its raw
    // advertisements are not lost. The radio and the simulation do not wait.
    if (options.engine.source.source.starts_with("replay:")) {
      gateway->waitUntilConnected(std::chrono::seconds(10));
    }
    startEngineScan(options.engine, delegate);
    sd_notifyf(0, "READY=1\nSTATUS=publishing to %s as %s", publishing.broker.describe().c_str(),
               publishing.gatewayId.c_str());
    {
      auto handling = interrupt.handleWith([&source] { source.stop(); });
      source.run();
      gateway->sourceEnded();
      // A service stays online after a replay's end, until it is stopped or its duration ends.
      if (!options.engine.source.duration) {
        if (gateway->waitUntilDrained(std::chrono::milliseconds(static_cast<long>(options.drain * 1000)))) {
          std::fprintf(stderr, "ovt gateway: the source ended and everything is published; online until stopped\n");
        }
        source.waitUntilStopped();
      }
    }
    sd_notify(0, "STOPPING=1");
    if (view) view->stopping();
    OVTContextManager::stopLeScan();
    OVTContextManager::setDelegate(nullptr);
    if (formats) formats->setSink({});
    if (view) view->finish();
    if (history) closeHistory(*history);
    gateway->waitUntilDrained(std::chrono::milliseconds(static_cast<long>(options.drain * 1000)));
  }
  const auto status = gateway->status();
  if (status.outboxSize > 0) {
    std::fprintf(stderr, "ovt gateway: %zu messages wait in the outbox for the next start\n", status.outboxSize);
  }
  gateway.reset();  // "offline", then the connection ends
  if (!status.refusal.empty()) throw Failure(status.refusal);
  if (status.dropped > 0) {
    throw Failure(fmt::format("{} messages were lost: {} dropped at the outbox's limit, {} the disk refused",
                              status.dropped, status.dropped - status.unstored, status.unstored));
  }
  return 0;
}

}  // namespace

void addGatewayCommand(CLI::App& app, const GlobalOptions& global, CommandRun& run) {
  auto* command = app.add_subcommand(
      "gateway", "Run the engine on a local source and publish what it hears to an MQTT broker (a service)");
  auto options = std::make_shared<GatewayCommandOptions>();
  command->add_option("--mqtt", options->mqtt, "The broker: mqtt://HOST[:PORT][/FLEET] or mqtts://... (TLS)")
      ->required();
  options->tls.addTo(*command, "--mqtt");
  command->add_option("--credentials", options->credentials,
                      "A file holding the MQTT user (first line) and password (second line); default: "
                      "$OVT_MQTT_USERNAME and $OVT_MQTT_PASSWORD");
  command->add_option("--gateway-id", options->gatewayId, "The gateway's name in the fleet (default: the host name)");
  command->add_option("--outbox-limit", options->outboxLimit,
                      "Most QoS 1 messages kept while the broker cannot be reached; past it the oldest go")
      ->check(CLI::PositiveNumber)
      ->capture_default_str();
  command->add_option("--state-interval", options->stateInterval,
                      "Publish a sensor's state at most every SECONDS, and at once on new, lost, found, an "
                      "emergency or a reading past its deadband (0: every report)")
      ->check(numberFrom(0, kLongestSeconds))
      ->capture_default_str();
  command->add_flag("--update-events", options->updateEvents,
                    "Publish an update event on every report (off: the retained state carries the latest)");
  command->add_option("--discovery-prefix", options->discoveryPrefix, "Home Assistant's discovery prefix")
      ->capture_default_str();
  command->add_flag("--no-discovery", options->noDiscovery, "Publish no Home Assistant discovery");
  command->add_option("--drain", options->drain, "At the end, wait up to SECONDS for the outbox to empty (default 5)")
      ->check(numberFrom(0, kLongestSeconds));
  options->engine.history = true;  // a service keeps what it heard
  options->engine.addTo(*command, false);  // the TLS files are the gateway's broker's
  options->engine.formats.addTo(*command);
  options->engine.distance.addTo(*command);
#ifdef OVT_WITH_WEB
  // The web view only when --http is given: a service publishes, and serves if asked.
  auto http = std::make_shared<web::HttpOptions>();
  http->addTo(*command, true);
  command->callback([&run, &global, options, http, command] {
    const bool serving = command->count("--http") > 0;
    const bool servingOption = command->count("--token") > 0 || command->count("--token-file") > 0 ||
                               command->count("--http-clients") > 0 || command->count("--http-timeout") > 0;
    if (serving) options->http = *http;
    run = [&global, options, serving, servingOption] {
      if (servingOption && !serving) {
        throw UsageError("--token, --token-file, --http-clients and --http-timeout go with --http");
      }
      return gateway(global, *options);
    };
  });
#else
  command->callback([&run, &global, options] { run = [&global, options] { return gateway(global, *options); }; });
#endif
}

}  // namespace ovt::tool
