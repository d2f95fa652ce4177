/*
 * Turns the web view's command-line options into a checked endpoint. The options are first bound
 * to the fields of an HttpOptions, which the command line parser fills; resolveEndpoint then reads
 * those fields, so it has to run after parsing. It splits the address, converts the limits and
 * picks the token before it decides whether that host may be served without one.
 */
#include "web/http_options.h"

#include <arpa/inet.h>
#include <fmt/format.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <charconv>
#include <fstream>

#include "command.h"

namespace ovt::tool::web {
namespace {

// A token travels in a header, a query and a cookie: only characters that need no
// escaping in any of them.
bool isTokenText(const std::string& token) {
  return std::all_of(token.begin(), token.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
           c == '.' || c == '~';
  });
}

std::string readTokenFile(const std::string& path) {
  std::ifstream in(path);
  std::string token;
  // An empty file fails here too, since getline then reads nothing.
  if (!in || !std::getline(in, token)) throw Failure(fmt::format("--token-file: cannot read {}", path));
  while (!token.empty() && (token.back() == '\r' || token.back() == ' ' || token.back() == '\t')) token.pop_back();
  // An empty token means that none is asked for, so a blank first line must fail instead of
  // turning the check off.
  if (token.empty()) throw Failure(fmt::format("--token-file: {} holds no token on its first line", path));
  return token;
}

}  // namespace

// The parser keeps references to these fields, so this object must stay in place until parsing is
// done.
void HttpOptions::addTo(CLI::App& command) {
  command.add_option("--http", address, "ADDR:PORT to serve the web view on (port 0: any free port)")
      ->capture_default_str();
  command.add_option("--token", token,
                     "A token every request must carry (?token=, a Bearer header or the cookie the page gets); "
                     "needed to bind anything but loopback");
  // The exclusion looks --token up by name, so that option has to be added first.
  command.add_option("--token-file", tokenFile, "Read the token from the first line of FILE")->excludes("--token");
  command.add_option("--http-clients", clients, "Clients served at once, event streams included; one more gets 503")
      ->check(CLI::Range(std::size_t{1}, std::size_t{100000}))
      ->capture_default_str();
  command.add_option("--http-timeout", timeoutSeconds,
                     "Seconds a client may take to send its request, stay idle or take what it is sent")
      ->check(CLI::Range(0.1, 3600.0))
      ->capture_default_str();
}

bool isLoopback(const std::string& host) {
  if (host == "localhost" || host == "::1") return true;
  in_addr address{};
  return inet_pton(AF_INET, host.c_str(), &address) == 1 && (ntohl(address.s_addr) >> 24) == 127;
}

HttpEndpoint resolveEndpoint(const HttpOptions& options) {
  // The last colon separates the port, as an IPv6 host has colons of its own: "[::1]:8080" splits
  // into "[::1]" and "8080".
  const auto colon = options.address.rfind(':');
  if (colon == std::string::npos || colon == 0) {
    throw UsageError(fmt::format("--http: \"{}\" is not ADDR:PORT", options.address));
  }
  HttpEndpoint endpoint;
  endpoint.host = options.address.substr(0, colon);
  if (endpoint.host.size() > 2 && endpoint.host.front() == '[' && endpoint.host.back() == ']') {
    endpoint.host = endpoint.host.substr(1, endpoint.host.size() - 2);
  }
  const std::string port = options.address.substr(colon + 1);
  // from_chars accepts a minus sign and stops at the first character it cannot use, hence the
  // range check for "-1" and the end check for "80x".
  const auto [end, error] = std::from_chars(port.data(), port.data() + port.size(), endpoint.port);
  if (port.empty() || error != std::errc{} || end != port.data() + port.size() || endpoint.port < 0 ||
      endpoint.port > 65535) {
    throw UsageError(fmt::format("--http: \"{}\" is not a port", port));
  }
  endpoint.limits.maxClients = options.clients;
  endpoint.limits.timeout = std::chrono::milliseconds(static_cast<long>(options.timeoutSeconds * 1000));
  endpoint.token = options.tokenFile.empty() ? options.token : readTokenFile(options.tokenFile);
  if (!isTokenText(endpoint.token)) {
    throw UsageError("the token may hold only letters, digits and - _ . ~");
  }
  // An empty token passes isTokenText, so this is where a missing one is caught.
  if (endpoint.token.empty() && !isLoopback(endpoint.host)) {
    throw UsageError(fmt::format("--http {}: serving beyond loopback needs --token or --token-file", options.address));
  }
  return endpoint;
}

}  // namespace ovt::tool::web
