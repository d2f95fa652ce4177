/*
 * Checks the two gates a web request passes: parseRequestHead, which turns the raw text of a head
 * into either an HttpRequest or an HttpRefusal with a status, and isLoopbackHostHeader, which
 * judges the value of a Host header. The parser is strict: one deviation refuses the whole head,
 * and nothing is repaired or skipped. Most tests are tables of an input and its expected result,
 * and each failure prints the input.
 */
#include "web/http_request.h"

#include <gtest/gtest.h>

#include <string>

namespace ovt::tool::web {
namespace {

// Escapes are decoded after the query is split, and header names match in any case. Spaces and
// tabs around a header's value are dropped.
TEST(HttpRequestHead, ParsesTheTargetQueryAndHeaders) {
  const auto parsed = parseRequestHead(
      "GET /api/series?key=%3Cimg%20src%3Dx%3E&width=100&flag&=x HTTP/1.1\r\nHost: 127.0.0.1:8080\r\n"
      "X-Padded:  \t value \t\r\nCookie: a=1; ovt_token=t\r\nCOOKIE: second\r\n\r\n");
  ASSERT_TRUE(std::holds_alternative<HttpRequest>(parsed));
  const auto& request = std::get<HttpRequest>(parsed);
  EXPECT_EQ(request.method, "GET");
  EXPECT_EQ(request.path, "/api/series");
  EXPECT_EQ(request.param("key"), "<img src=x>");
  EXPECT_EQ(request.param("width"), "100");
  // A name without "=" is present with an empty value, while a name that does not occur gives no
  // value at all, as the next line shows.
  EXPECT_EQ(request.param("flag"), "");
  EXPECT_FALSE(request.param("token"));
  EXPECT_EQ(request.header("x-padded"), "value");
  EXPECT_EQ(request.header("cookie"), "a=1; ovt_token=t");  // the first of two
  EXPECT_TRUE(request.keepAlive);
}

// HTTP/1.1 keeps the connection unless told to close, and HTTP/1.0 closes it unless told to keep
// it. Connection is a list compared without regard to case, and in "keep-alive, Close" the close
// wins. The 1.0 heads also show that Host is required only from 1.1 on.
TEST(HttpRequestHead, KeepsAliveAsEachVersionSays) {
  for (const auto& [head, keepAlive] : std::vector<std::pair<std::string, bool>>{
           {"GET / HTTP/1.1\r\nHost: h\r\n\r\n", true},
           {"GET / HTTP/1.1\r\nHost: h\r\nConnection: keep-alive, Close\r\n\r\n", false},
           {"GET / HTTP/1.0\r\n\r\n", false},
           {"GET / HTTP/1.0\r\nConnection: Keep-Alive\r\n\r\n", true},
       }) {
    const auto parsed = parseRequestHead(head);
    ASSERT_TRUE(std::holds_alternative<HttpRequest>(parsed)) << head;
    EXPECT_EQ(std::get<HttpRequest>(parsed).keepAlive, keepAlive) << head;
  }
}

TEST(HttpRequestHead, RefusesWhatIsNotAStrictHead) {
  // The line brings its own CRLF, so a row adds one more "\r\n" to end the head, or puts further
  // header lines before it.
  const std::string host = "Host: 127.0.0.1\r\n";
  // The status tells the kinds of refusal apart: 400 for a malformed head, 505 for a well-formed
  // HTTP version that is not served, 413 for a head that announces a body.
  for (const auto& [head, status] : std::vector<std::pair<std::string, int>>{
           {"GET / HTTP/1.1\r\n" + host, 400},            // no blank line
           {"GET  / HTTP/1.1\r\n" + host + "\r\n", 400},  // two spaces
           {"GET / HTTP/1.1 x\r\n" + host + "\r\n", 400},
           {"G(T / HTTP/1.1\r\n" + host + "\r\n", 400},  // method not a token
           {"GET / HTTP/2.0\r\n" + host + "\r\n", 505},
           {"GET / FTP/1.1\r\n" + host + "\r\n", 400},
           {"GET * HTTP/1.1\r\n" + host + "\r\n", 400},  // not origin-form
           {"GET http://h/ HTTP/1.1\r\n" + host + "\r\n", 400},
           {"GET /?a=%4 HTTP/1.1\r\n" + host + "\r\n", 400},  // a cut escape
           {"GET /?a=%g0 HTTP/1.1\r\n" + host + "\r\n", 400},
           {"GET / HTTP/1.1\r\n\r\n", 400},                     // no Host
           {"GET / HTTP/1.1\r\n" + host + host + "\r\n", 400},  // two
           {"GET / HTTP/1.1\r\n" + host + " folded\r\n\r\n", 400},
           {"GET / HTTP/1.1\r\n" + host + "Name : v\r\n\r\n", 400},  // space before the colon
           {"GET / HTTP/1.1\r\n" + host + "no colon\r\n\r\n", 400},
           {"GET / HTTP/1.1\r\n" + host + "X: a\nb\r\n\r\n", 400},  // a bare LF
           {"GET / HTTP/1.1\r\n" + host + "X: a\rb\r\n\r\n", 400},
           {"GET / HTTP/1.1\r\n" + host + std::string("X: a\0b\r\n\r\n", 11), 400},
           {"GET / HTTP/1.1\r\n" + host + "Content-Length: 1\r\n\r\n", 413},
           {"GET / HTTP/1.1\r\n" + host + "Transfer-Encoding: chunked\r\n\r\n", 413},
       }) {
    const auto parsed = parseRequestHead(head);
    ASSERT_TRUE(std::holds_alternative<HttpRefusal>(parsed)) << head;
    EXPECT_EQ(std::get<HttpRefusal>(parsed).status, status) << head;
  }
  // It is the announced body that is refused, not the header: a length of 0 passes.
  EXPECT_TRUE(
      std::holds_alternative<HttpRequest>(parseRequestHead("GET / HTTP/1.1\r\n" + host + "Content-Length: 0\r\n\r\n")));
}

// The whole value must be one host with at most one port. Any 127.x.x.x address counts, but only
// as four plain decimal parts, so 127.1 and the hexadecimal and octal spellings are refused even
// though some resolvers accept them. An IPv6 address needs its brackets, in which ::1 may also be
// written out in full. A port may be left out, but after a colon it must be a number up to 65535.
TEST(HostHeader, NamesExactlyOneLoopbackHost) {
  for (const auto& [value, loopback] : std::vector<std::pair<std::string, bool>>{
           {"127.0.0.1", true},
           {"127.0.0.1:8080", true},
           {"127.255.1.2:1", true},
           {"localhost", true},
           {"LocalHost:80", true},
           {"[::1]", true},
           {"[::1]:8080", true},
           {"[0:0:0:0:0:0:0:1]:80", true},
           {"localhost:80, evil.example", false},
           {"127.0.0.1, evil.example", false},
           {"evil.example", false},
           {"evil.example:8080", false},
           {"localhost.evil.example", false},
           {"localhost.", false},
           {"127.0.0.1.", false},
           {"127.1", false},
           {"0x7f.0.0.1", false},
           {"0177.0.0.1", false},
           {"128.0.0.1", false},
           {"::1", false},
           {"[::1", false},
           {"[::2]:80", false},
           {"[localhost]", false},
           {"[::1]80", false},
           {"localhost:", false},
           {"localhost:65536", false},
           {"localhost:-1", false},
           {"localhost:80:80", false},
           {"localhost: 80", false},
           {"", false},
       }) {
    EXPECT_EQ(isLoopbackHostHeader(value), loopback) << value;
  }
}

}  // namespace
}  // namespace ovt::tool::web
