/*
 * Answers the web view's HTTP requests from the embedded page files, the live table and the series
 * store, the last two borrowed from the caller. The loop hands each request to answer, which asks
 * refusal first and only then picks a resource by its exact path. A request for plot data goes on
 * through series, which checks the numbers before it asks the store. The event stream takes
 * another way: once opened, it is fed by the two table functions given to the loop. Requests run
 * on the loop's thread while a scan may be feeding the same table.
 */
#include "web/web_server.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <optional>
#include <stdexcept>

#include "web/web_assets.h"

namespace ovt::tool::web {
namespace {

constexpr const char* kTokenCookie = "ovt_token";
// The page loads its own scripts, styles and data and nothing else.
constexpr const char* kContentSecurityPolicy =
    "default-src 'none'; script-src 'self'; style-src 'self'; connect-src 'self'; img-src 'self'; "
    "base-uri 'none'; form-action 'none'; frame-ancestors 'none'";
constexpr std::size_t kDefaultColumns = 1000;
constexpr std::size_t kMostColumns = 10000;

struct PageFile {
  const char* path;
  const char* name;
  const char* type;
};
// Each name must be one that embeddedFile knows, because answer dereferences its result unchecked.
// Only "/" leads to the page; "/index.html" is a 404.
constexpr PageFile kPageFiles[] = {
    {"/", "index.html", "text/html; charset=utf-8"},
    {"/dashboard.js", "dashboard.js", "text/javascript; charset=utf-8"},
    {"/plots.js", "plots.js", "text/javascript; charset=utf-8"},
    {"/uPlot.js", "uPlot.js", "text/javascript; charset=utf-8"},
    {"/style.css", "style.css", "text/css; charset=utf-8"},
    {"/uPlot.css", "uPlot.css", "text/css; charset=utf-8"},
};

// Compares in time that does not depend on where the texts differ.
bool sameToken(std::string_view given, std::string_view expected) {
  // A length mismatch is recorded up front: given "abcd" and expected "abc", every compared byte
  // matches, yet the result is false. Two empty texts are equal, so refusal must deal with an
  // empty endpoint token before it calls this.
  unsigned char difference = given.size() == expected.size() ? 0 : 1;
  for (std::size_t i = 0; i < expected.size(); ++i) {
    difference |= static_cast<unsigned char>(expected[i] ^ (i < given.size() ? given[i] : 0));
  }
  return difference == 0;
}

std::string_view cookieValue(std::string_view cookies, std::string_view name) {
  std::string_view rest = cookies;
  while (!rest.empty()) {
    const auto end = rest.find(';');
    std::string_view pair = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 1);
    while (!pair.empty() && pair.front() == ' ') pair.remove_prefix(1);
    // The size test keeps pair[name.size()] in range, and the '=' test rejects longer names that
    // merely start alike. From "a=1; ovt_token=xyz" the first round drops "a=1", the second strips
    // the space and returns "xyz", a view into the given cookies.
    if (pair.size() > name.size() && pair.substr(0, name.size()) == name && pair[name.size()] == '=') {
      return pair.substr(name.size() + 1);
    }
  }
  return {};
}

std::optional<double> number(const HttpRequest& request, const char* name) {
  const auto text = request.param(name);
  if (!text) return std::nullopt;
  double value = 0;
  const auto [end, error] = std::from_chars(text->data(), text->data() + text->size(), value);
  // The whole text must be one finite number: "12px" stops at 'p', and "inf" and "nan" parse but
  // are rejected here. The exception carries the parameter's name, which series puts in its 400
  // reply.
  if (text->empty() || error != std::errc{} || end != text->data() + text->size() || !std::isfinite(value)) {
    throw std::invalid_argument(name);
  }
  return value;
}

HttpResponse text(int status, std::string body) {
  return {status, "text/plain; charset=utf-8", std::move(body), {}, false};
}

HttpResponse json(std::string body) { return {200, "application/json; charset=utf-8", std::move(body), {}, false}; }

}  // namespace

WebServer::WebServer(const HttpEndpoint& endpoint, LiveTable& table, SeriesStore& series)
    : endpoint_(endpoint), table_(table), series_(series) {
  // Created last, since serving starts here and the lambdas use the other members through this. In
  // an event, the blank line ends the message, so the table's text must hold no line break.
  loop_ = std::make_unique<HttpLoop>(
      endpoint_.host, endpoint_.port, endpoint_.limits,
      std::vector<std::pair<std::string, std::string>>{{"Content-Security-Policy", kContentSecurityPolicy},
                                                       {"X-Content-Type-Options", "nosniff"},
                                                       {"Referrer-Policy", "no-referrer"},
                                                       {"Cache-Control", "no-store"}},
      [this](const HttpRequest& request) { return answer(request); },
      HttpEventSource{[this] { return table_.version(); },
                      [this](std::uint64_t& version) { return "data: " + table_.changesSince(version) + "\n\n"; }});
}

std::string WebServer::url() const {
  const bool v6 = endpoint_.host.find(':') != std::string::npos;
  return fmt::format("http://{}{}{}:{}/", v6 ? "[" : "", endpoint_.host, v6 ? "]" : "", loop_->port());
}

// Every request shows the token: as ?token= (a link to the page), as a Bearer header
// (a script) or as the cookie that a request with ?token= is given (the page's own).
std::optional<HttpResponse> WebServer::refusal(const HttpRequest& request) const {
  if (endpoint_.token.empty()) {
    // Without a token the page is for this machine alone: a request that names another
    // host is a page elsewhere whose name was rebound to a loopback address.
    const auto host = request.header("host");
    // A request with no Host header is refused as well.
    if (host && isLoopbackHostHeader(*host)) return std::nullopt;
    return text(403, "this server answers only requests to a loopback host\n");
  }
  const std::string_view bearer = request.header("authorization").value_or("");
  const bool shown = sameToken(request.param("token").value_or(""), endpoint_.token) ||
                     (bearer.starts_with("Bearer ") && sameToken(bearer.substr(7), endpoint_.token)) ||
                     sameToken(cookieValue(request.header("cookie").value_or(""), kTokenCookie), endpoint_.token);
  if (shown) return std::nullopt;
  HttpResponse refused = text(401, "a token is needed: open the page with ?token=...\n");
  refused.headers.emplace_back("WWW-Authenticate", "Bearer");
  return refused;
}

HttpResponse WebServer::answer(const HttpRequest& request) {
  if (auto refused = refusal(request)) return std::move(*refused);
  // The lambda gathers every return into one response, so the cookie step below applies to errors
  // too.
  HttpResponse response = [&] {
    if (request.method != "GET") return text(404, "no such resource\n");
    for (const PageFile& file : kPageFiles) {
      if (request.path == file.path) {
        return HttpResponse{200, file.type, std::string(*embeddedFile(file.name)), {}, false};
      }
    }
    if (request.path == "/api/table") {
      // Starting from version 0 on each call keeps no state between requests, unlike the event
      // stream, which carries its version along.
      std::uint64_t version = 0;
      return json(table_.changesSince(version));
    }
    if (request.path == "/api/events") return HttpResponse{200, "text/event-stream", {}, {}, true};
    if (request.path == "/api/devices") return json(series_.devicesJson());
    if (request.path == "/api/series") return series(request);
    return text(404, "no such resource\n");
  }();
  // The page's follow-up requests, such as "/plots.js", carry no ?token=, so the cookie shows the
  // token for them. HttpOnly hides it from scripts, and SameSite=Strict keeps it off requests
  // started by other sites.
  if (!endpoint_.token.empty() && request.param("token")) {
    response.headers.emplace_back(
        "Set-Cookie", fmt::format("{}={}; Path=/; HttpOnly; SameSite=Strict", kTokenCookie, endpoint_.token));
  }
  return response;
}

HttpResponse WebServer::series(const HttpRequest& request) {
  std::optional<double> from, to, width;
  try {
    from = number(request, "from");
    to = number(request, "to");
    width = number(request, "width");
  } catch (const std::invalid_argument& bad) {
    return text(400, fmt::format("{}: not a number\n", bad.what()));
  }
  // Clamped while still a double, because converting a negative or huge value to size_t is
  // undefined. No width gives 1000, -5 gives 1, 250.7 gives 250 and 1e9 gives 10000.
  const auto columns = static_cast<std::size_t>(std::clamp(width.value_or(kDefaultColumns), 1.0, double(kMostColumns)));
  auto found = series_.seriesJson(std::string(request.param("key").value_or("")), from, to, columns);
  if (!found) return text(404, "no such device in the log\n");
  return json(std::move(*found));
}

}  // namespace ovt::tool::web
