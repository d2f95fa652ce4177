/*
 * Parses one complete HTTP request head into a request, or into a refusal with the status and
 * reason to answer. The head is cut into lines first, then the request line, the query, the
 * headers and the rules across headers are checked in that order, and the first failure ends the
 * parse. Header names are lowercased as they are stored, which the later lookups rely on. A
 * separate check tells whether a Host value names this machine's loopback.
 */
#include "web/http_request.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cctype>
#include <charconv>

namespace ovt::tool::web {
namespace {

constexpr std::string_view kLineEnd = "\r\n";

bool isTokenChar(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) ||
         std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

// all_of holds for an empty range, so emptiness is tested apart.
bool isToken(std::string_view text) { return !text.empty() && std::all_of(text.begin(), text.end(), isTokenChar); }

// A header value's characters: visible ASCII, spaces, tabs and bytes above 0x7f.
bool isFieldText(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) {
    // Where char is signed, bytes above 0x7f are negative and would fail the 0x20 test without
    // this cast.
    const auto byte = static_cast<unsigned char>(c);
    return byte == '\t' || (byte >= 0x20 && byte != 0x7f);
  });
}

// A target's characters: visible ASCII only.
bool isTargetText(std::string_view text) {
  // Bytes above 0x7f fail whether char is signed or not: as negative numbers they miss the first
  // bound, as positive ones the second.
  return std::all_of(text.begin(), text.end(), [](char c) { return c > 0x20 && c < 0x7f; });
}

std::string_view trimmed(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

std::string lowered(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && lowered(a) == lowered(b);
}

// Percent-decodes a query component ('+' is a space, as forms send it); none when an
// escape is not two hex digits.
std::optional<std::string> decoded(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '+') {
      out += ' ';
    } else if (text[i] != '%') {
      out += text[i];
    } else {
      unsigned value = 0;
      // Both digits must be inside the text: "%4" has size 2 and is refused at i = 0, while "%41"
      // has size 3 and goes on to give 0x41, "A".
      if (i + 2 >= text.size()) return std::nullopt;
      const auto [end, error] = std::from_chars(text.data() + i + 1, text.data() + i + 3, value, 16);
      // A bad second digit, as in "%4g", still parses as 4, and only the end pointer shows it.
      if (error != std::errc{} || end != text.data() + i + 3) return std::nullopt;
      out += static_cast<char>(value);
      i += 2;
    }
  }
  return out;
}

// Splits before decoding, so an escaped %26 or %3D stays inside its name or value. "a=1&&b" gives
// a = "1" and b = "": empty parts are skipped, and a name without "=" has an empty value. Repeated
// names are all kept, in order.
std::optional<std::vector<std::pair<std::string, std::string>>> parsedQuery(std::string_view query) {
  std::vector<std::pair<std::string, std::string>> out;
  while (!query.empty()) {
    const auto end = query.find('&');
    const std::string_view part = query.substr(0, end);
    query = end == std::string_view::npos ? std::string_view{} : query.substr(end + 1);
    if (part.empty()) continue;
    const auto equals = part.find('=');
    auto name = decoded(part.substr(0, equals));
    auto value = decoded(equals == std::string_view::npos ? std::string_view{} : part.substr(equals + 1));
    if (!name || !value) return std::nullopt;
    out.emplace_back(std::move(*name), std::move(*value));
  }
  return out;
}

// Looks for a whole item of a comma-separated list, ignoring case and the blanks around it:
// "Keep-Alive, Upgrade" holds "keep-alive".
bool hasToken(std::string_view list, std::string_view token) {
  while (!list.empty()) {
    const auto end = list.find(',');
    if (equalsIgnoringCase(trimmed(list.substr(0, end)), token)) return true;
    list = end == std::string_view::npos ? std::string_view{} : list.substr(end + 1);
  }
  return false;
}

// Parsing into an unsigned type refuses a sign, and an empty text is no port.
bool isPort(std::string_view text) {
  unsigned port = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), port);
  return !text.empty() && text.size() <= 5 && error == std::errc{} && end == text.data() + text.size() && port <= 65535;
}

}  // namespace

// `name` must be lower case, as the stored names are. The first match wins, and the view points
// into this request.
std::optional<std::string_view> HttpRequest::header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (key == name) return value;
  }
  return std::nullopt;
}

// Names are compared decoded and with their case; of repeated ones the first is given.
std::optional<std::string_view> HttpRequest::param(std::string_view name) const {
  for (const auto& [key, value] : query) {
    if (key == name) return value;
  }
  return std::nullopt;
}

std::variant<HttpRequest, HttpRefusal> parseRequestHead(std::string_view head) {
  if (!head.ends_with("\r\n\r\n")) return HttpRefusal{400, "the request head does not end in a blank line"};
  // Drops only the blank line's own ending. Each line left still ends in "\r\n", so the find below
  // cannot miss.
  head.remove_suffix(kLineEnd.size());
  std::vector<std::string_view> lines;
  while (!head.empty()) {
    const auto end = head.find(kLineEnd);
    lines.push_back(head.substr(0, end));
    head.remove_prefix(end + kLineEnd.size());
  }
  if (lines.empty()) return HttpRefusal{400, "no request line"};

  HttpRequest request;
  const std::string_view line = lines.front();
  const auto first = line.find(' ');
  // Exactly two spaces are allowed. In "GET /a HTTP/1.1" they are at 3 and 6, which makes the
  // target the 6 - 3 - 1 = 2 characters "/a".
  const auto second = first == std::string_view::npos ? first : line.find(' ', first + 1);
  if (second == std::string_view::npos || line.find(' ', second + 1) != std::string_view::npos) {
    return HttpRefusal{400, "the request line is not METHOD TARGET VERSION"};
  }
  const std::string_view method = line.substr(0, first);
  const std::string_view target = line.substr(first + 1, second - first - 1);
  const std::string_view version = line.substr(second + 1);
  if (!isToken(method)) return HttpRefusal{400, "the method is not a token"};
  if (version != "HTTP/1.1" && version != "HTTP/1.0") {
    // "HTTP/2.0" is answered 505, while a word that is not an HTTP version at all is a malformed
    // line, 400.
    return version.starts_with("HTTP/") ? HttpRefusal{505, "only HTTP/1.0 and HTTP/1.1 are served"}
                                        : HttpRefusal{400, "the request line names no HTTP version"};
  }
  if (!target.starts_with('/') || !isTargetText(target)) return HttpRefusal{400, "the target is not a path"};
  request.method = method;
  const auto question = target.find('?');
  // The path keeps its percent escapes; only the query is decoded.
  request.path = target.substr(0, question);
  auto query = parsedQuery(question == std::string_view::npos ? std::string_view{} : target.substr(question + 1));
  if (!query) return HttpRefusal{400, "the query has an escape that is not %XX"};
  request.query = std::move(*query);

  for (std::size_t i = 1; i < lines.size(); ++i) {
    const std::string_view field = lines[i];
    const auto colon = field.find(':');
    // A space is not a token character, so "Host : x" is refused, and so is a continuation line
    // that starts with a blank.
    if (colon == std::string_view::npos || !isToken(field.substr(0, colon))) {
      return HttpRefusal{400, "a header line is not NAME: VALUE"};
    }
    const std::string_view value = trimmed(field.substr(colon + 1));
    if (!isFieldText(value)) return HttpRefusal{400, "a header value holds a control character"};
    request.headers.emplace_back(lowered(field.substr(0, colon)), std::string(value));
  }

  const auto hosts = std::count_if(request.headers.begin(), request.headers.end(),
                                   [](const auto& header) { return header.first == "host"; });
  // HTTP/1.0 may leave Host out; neither version may repeat it.
  if (hosts > 1 || (hosts == 0 && version == "HTTP/1.1")) return HttpRefusal{400, "a request names exactly one Host"};
  const auto length = request.header("content-length");
  // The loop removes just the head from its input, so the bytes of a body would be parsed as the
  // next request.
  if (request.header("transfer-encoding") || (length && *length != "0")) {
    return HttpRefusal{413, "this server takes no request bodies"};
  }
  const auto connection = request.header("connection");
  // HTTP/1.1 stays open unless told "close"; HTTP/1.0 closes unless told "keep-alive".
  request.keepAlive = version == "HTTP/1.1" ? !(connection && hasToken(*connection, "close"))
                                            : connection && hasToken(*connection, "keep-alive");
  return request;
}

// Takes a host with an optional port. A colon with no digits after it is refused, and no name but
// "localhost" is accepted, as nothing is looked up.
bool isLoopbackHostHeader(std::string_view value) {
  std::string_view host = value;
  if (value.starts_with('[')) {
    const auto close = value.find(']');
    if (close == std::string_view::npos) return false;
    // For "[::1]:8080" the bracket closes at 4, so the host is the 3 characters "::1" and the rest
    // is ":8080".
    host = value.substr(1, close - 1);
    const std::string_view rest = value.substr(close + 1);
    if (!rest.empty() && (!rest.starts_with(':') || !isPort(rest.substr(1)))) return false;
    in6_addr address{};
    return inet_pton(AF_INET6, std::string(host).c_str(), &address) == 1 && IN6_IS_ADDR_LOOPBACK(&address);
  }
  // The first colon must start the port, so an IPv6 address without brackets fails: "::1" would
  // have the port ":1".
  const auto colon = value.find(':');
  if (colon != std::string_view::npos) {
    host = value.substr(0, colon);
    if (!isPort(value.substr(colon + 1))) return false;
  }
  if (equalsIgnoringCase(host, "localhost")) return true;
  in_addr address{};
  return inet_pton(AF_INET, std::string(host).c_str(), &address) == 1 && (ntohl(address.s_addr) >> 24) == 127;
}

}  // namespace ovt::tool::web
