#include "web/web_server.h"

#include <fmt/format.h>
#include <httplib.h>

#include <charconv>
#include <cstring>
#include <sys/socket.h>

#include "command.h"
#include "web/http_options.h"
#include "web/web_assets.h"

namespace ovt::tool::web {
namespace {

constexpr const char* kTokenCookie = "ovt_token";
// The page loads its own scripts, styles and data and nothing else.
constexpr const char* kContentSecurityPolicy =
    "default-src 'none'; script-src 'self'; style-src 'self'; connect-src 'self'; img-src 'self'; "
    "base-uri 'none'; form-action 'none'; frame-ancestors 'none'";
// Between two messages of the event stream, so that a thousand devices changing make
// four messages a second, not thousands: the page lays its table out once for each.
constexpr auto kEventSpacing = std::chrono::milliseconds(250);
// A message at least this often, so that the page's "last heard" follows the clock.
constexpr auto kEventTick = std::chrono::milliseconds(1000);
constexpr std::size_t kDefaultColumns = 1000;
constexpr std::size_t kMostColumns = 10000;

// Compares in time that does not depend on where the texts differ.
// The host name of a Host header ("127.0.0.1:8080", "[::1]:8080", "localhost").
std::string hostOf(const std::string& header) {
  if (header.starts_with('[')) {
    const auto end = header.find(']');
    return end == std::string::npos ? std::string() : header.substr(1, end - 1);
  }
  return header.substr(0, header.find(':'));
}

bool sameToken(std::string_view given, std::string_view expected) {
  unsigned char difference = given.size() == expected.size() ? 0 : 1;
  for (std::size_t i = 0; i < expected.size(); ++i) {
    difference |= static_cast<unsigned char>(expected[i] ^ (i < given.size() ? given[i] : 0));
  }
  return difference == 0;
}

std::string cookieValue(const std::string& cookies, std::string_view name) {
  std::string_view rest = cookies;
  while (!rest.empty()) {
    const auto end = rest.find(';');
    std::string_view pair = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 1);
    while (!pair.empty() && pair.front() == ' ') pair.remove_prefix(1);
    if (pair.size() > name.size() && pair.substr(0, name.size()) == name && pair[name.size()] == '=') {
      return std::string(pair.substr(name.size() + 1));
    }
  }
  return {};
}

std::optional<double> number(const httplib::Request& request, const char* name) {
  if (!request.has_param(name)) return std::nullopt;
  const std::string text = request.get_param_value(name);
  double value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || error != std::errc{} || end != text.data() + text.size() || !std::isfinite(value)) {
    throw std::invalid_argument(name);
  }
  return value;
}

void sendJson(httplib::Response& response, std::string json) {
  response.set_content(std::move(json), "application/json; charset=utf-8");
}

}  // namespace

WebServer::WebServer(const HttpEndpoint& endpoint, LiveTable& table, SeriesStore& series)
    : endpoint_(endpoint), table_(table), series_(series), server_(std::make_unique<httplib::Server>()) {
  route();
  server_->set_keep_alive_timeout(1);
  // The library's default also sets SO_REUSEPORT, with which a second server would
  // share a port in use instead of being refused. SO_REUSEADDR alone still lets a
  // server bind again at once after a stop.
  server_->set_socket_options([](int socket) {
    const int yes = 1;
    setsockopt(socket, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  });
  const bool bound = endpoint_.port == 0 ? (endpoint_.port = server_->bind_to_any_port(endpoint_.host)) > 0
                                         : server_->bind_to_port(endpoint_.host, endpoint_.port);
  if (!bound) {
    throw Failure(fmt::format("cannot listen on {}:{}: {}", endpoint_.host, endpoint.port, std::strerror(errno)));
  }
  thread_ = std::thread([this] {
    server_->listen_after_bind();
    listenEnded_ = true;
  });
  // stop() only stops a server that runs already: until then it would be lost.
  while (!server_->is_running() && !listenEnded_) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

WebServer::~WebServer() {
  stopping_ = true;
  server_->stop();
  thread_.join();
}

std::string WebServer::url() const {
  const bool v6 = endpoint_.host.find(':') != std::string::npos;
  return fmt::format("http://{}{}{}:{}/", v6 ? "[" : "", endpoint_.host, v6 ? "]" : "", endpoint_.port);
}

void WebServer::route() {
  httplib::Server& server = *server_;
  server.set_default_headers({{"Content-Security-Policy", kContentSecurityPolicy},
                              {"X-Content-Type-Options", "nosniff"},
                              {"Referrer-Policy", "no-referrer"},
                              {"Cache-Control", "no-store"}});

  // Every request shows the token: as ?token= (a link to the page), as a Bearer header
  // (a script) or as the cookie that a request with ?token= is given (the page's own).
  server.set_pre_routing_handler([this](const httplib::Request& request, httplib::Response& response) {
    if (endpoint_.token.empty()) {
      // Without a token the page is for this machine alone: a request that names another
      // host is a page elsewhere whose name was rebound to a loopback address.
      if (isLoopback(hostOf(request.get_header_value("Host")))) return httplib::Server::HandlerResponse::Unhandled;
      response.status = 403;
      response.set_content("this server answers only requests to a loopback host\n", "text/plain; charset=utf-8");
      return httplib::Server::HandlerResponse::Handled;
    }
    const std::string bearer = request.get_header_value("Authorization");
    const std::string query = request.get_param_value("token");
    const bool shown = sameToken(query, endpoint_.token) ||
                       (bearer.starts_with("Bearer ") && sameToken(bearer.substr(7), endpoint_.token)) ||
                       sameToken(cookieValue(request.get_header_value("Cookie"), kTokenCookie), endpoint_.token);
    if (!shown) {
      response.status = 401;
      response.set_header("WWW-Authenticate", "Bearer");
      response.set_content("a token is needed: open the page with ?token=...\n", "text/plain; charset=utf-8");
      return httplib::Server::HandlerResponse::Handled;
    }
    if (!query.empty()) {
      response.set_header("Set-Cookie",
                          fmt::format("{}={}; Path=/; HttpOnly; SameSite=Strict", kTokenCookie, endpoint_.token));
    }
    return httplib::Server::HandlerResponse::Unhandled;
  });

  auto file = [&server](const std::string& path, const char* name, const char* type) {
    server.Get(path, [name, type](const httplib::Request&, httplib::Response& response) {
      const auto body = embeddedFile(name);
      response.set_content(body->data(), body->size(), type);
    });
  };
  file("/", "index.html", "text/html; charset=utf-8");
  file("/dashboard.js", "dashboard.js", "text/javascript; charset=utf-8");
  file("/plots.js", "plots.js", "text/javascript; charset=utf-8");
  file("/uPlot.js", "uPlot.js", "text/javascript; charset=utf-8");
  file("/style.css", "style.css", "text/css; charset=utf-8");
  file("/uPlot.css", "uPlot.css", "text/css; charset=utf-8");

  server.Get("/api/table", [this](const httplib::Request&, httplib::Response& response) {
    std::uint64_t version = 0;
    sendJson(response, table_.changesSince(version));
  });

  server.Get("/api/events", [this](const httplib::Request&, httplib::Response& response) {
    response.set_chunked_content_provider(
        "text/event-stream", [this, version = std::uint64_t{0}, first = true](std::size_t, httplib::DataSink& sink) mutable {
          if (!first) {
            // Wait in short steps, so that a server being stopped is not held up.
            std::this_thread::sleep_for(kEventSpacing);
            const auto until = std::chrono::steady_clock::now() + kEventTick - kEventSpacing;
            while (!stopping_ && table_.version() == version && std::chrono::steady_clock::now() < until) {
              table_.waitForChange(version, std::chrono::milliseconds(100));
            }
          }
          first = false;
          if (stopping_) return false;
          const std::string message = "data: " + table_.changesSince(version) + "\n\n";
          return sink.write(message.data(), message.size());
        });
  });

  server.Get("/api/devices", [this](const httplib::Request&, httplib::Response& response) {
    sendJson(response, series_.devicesJson());
  });

  server.Get("/api/series", [this](const httplib::Request& request, httplib::Response& response) {
    std::optional<double> from, to, width;
    try {
      from = number(request, "from");
      to = number(request, "to");
      width = number(request, "width");
    } catch (const std::invalid_argument& bad) {
      response.status = 400;
      response.set_content(fmt::format("{}: not a number\n", bad.what()), "text/plain; charset=utf-8");
      return;
    }
    const auto columns = static_cast<std::size_t>(std::clamp(width.value_or(kDefaultColumns), 1.0, double(kMostColumns)));
    auto json = series_.seriesJson(request.get_param_value("key"), from, to, columns);
    if (!json) {
      response.status = 404;
      response.set_content("no such device in the log\n", "text/plain; charset=utf-8");
      return;
    }
    sendJson(response, std::move(*json));
  });
}

}  // namespace ovt::tool::web
