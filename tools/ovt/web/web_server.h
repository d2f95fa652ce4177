#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <thread>

#include "web/http_options.h"
#include "web/live_table.h"
#include "web/series_store.h"

namespace httplib {
class Server;
}

namespace ovt::tool::web {

// The web view over HTTP, read-only: the page and its scripts (embedded in the
// binary), the live table as Server-Sent Events, the devices and their downsampled
// series. Every response carries a Content-Security-Policy that lets the page load
// nothing but its own files; with a token, a request without it is refused (401).
// Serves on threads of its own from construction to destruction.
class WebServer {
 public:
  // Binds `endpoint` (Failure when it cannot) and starts serving.
  WebServer(const HttpEndpoint& endpoint, LiveTable& table, SeriesStore& series);
  ~WebServer();
  WebServer(const WebServer&) = delete;
  WebServer& operator=(const WebServer&) = delete;

  // "http://HOST:PORT/" with the port bound.
  std::string url() const;

 private:
  void route();

  HttpEndpoint endpoint_;
  LiveTable& table_;
  SeriesStore& series_;
  std::unique_ptr<httplib::Server> server_;
  std::atomic<bool> stopping_{false};
  std::atomic<bool> listenEnded_{false};
  std::thread thread_;
};

}  // namespace ovt::tool::web
