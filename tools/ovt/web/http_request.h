#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace ovt::tool::web {

// A request as the web server takes it: its routes are GETs without a body, so a
// request is its head alone.
struct HttpRequest {
  std::string method;
  std::string path;  // the target up to '?', as sent: routes match it exactly, never decoded
  std::vector<std::pair<std::string, std::string>> query;    // decoded, in order
  std::vector<std::pair<std::string, std::string>> headers;  // names in lower case, values trimmed
  bool keepAlive = true;

  // The first header called `name` (lower case), if any.
  std::optional<std::string_view> header(std::string_view name) const;
  // The first query parameter called `name`, if any.
  std::optional<std::string_view> param(std::string_view name) const;
};

// What a head that cannot be served is answered instead.
struct HttpRefusal {
  int status;
  std::string reason;
};

// Parses a request head, the blank line that ends it included. Strict: lines end in
// CRLF, an HTTP/1.0 or 1.1 request line with an origin-form target, header names as
// tokens, no folded lines, no control characters, exactly one Host in HTTP/1.1 (at most
// one in 1.0), and no body (413).
std::variant<HttpRequest, HttpRefusal> parseRequestHead(std::string_view head);

// Whether a Host header's value names this machine and nothing else: "localhost", an
// address in 127.0.0.0/8 or "[::1]", each with an optional port.
bool isLoopbackHostHeader(std::string_view value);

}  // namespace ovt::tool::web
