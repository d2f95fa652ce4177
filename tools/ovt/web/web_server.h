#pragma once

#include <memory>
#include <string>

#include "web/http_loop.h"
#include "web/http_options.h"
#include "web/live_table.h"
#include "web/series_store.h"

namespace ovt::tool::web {

// The web view over HTTP, read-only: the page and its scripts (embedded in the
// binary), the live table as Server-Sent Events, the devices and their downsampled
// series. Every response carries a Content-Security-Policy that lets the page load
// nothing but its own files; with a token, a request without it is refused (401),
// without one a request that names another host than loopback (403). Serves on a
// thread of its own from construction to destruction, within the endpoint's limits.
class WebServer {
 public:
  // Binds `endpoint` (Failure when it cannot) and starts serving.
  WebServer(const HttpEndpoint& endpoint, LiveTable& table, SeriesStore& series);
  WebServer(const WebServer&) = delete;
  WebServer& operator=(const WebServer&) = delete;

  // "http://HOST:PORT/" with the port bound.
  std::string url() const;

 private:
  HttpResponse answer(const HttpRequest& request);
  // The refusal of a request that does not show what it must, if it does not.
  std::optional<HttpResponse> refusal(const HttpRequest& request) const;
  HttpResponse series(const HttpRequest& request);

  const HttpEndpoint endpoint_;
  LiveTable& table_;
  SeriesStore& series_;
  std::unique_ptr<HttpLoop> loop_;  // last: it stops before the rest goes
};

}  // namespace ovt::tool::web
