#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "web/http_options.h"
#include "web/http_request.h"

namespace ovt::tool::web {

// What a route answers: a whole response, or the head of an event stream that the
// loop then feeds with the stream's messages.
struct HttpResponse {
  int status = 200;
  std::string contentType = "text/plain; charset=utf-8";
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
  bool eventStream = false;
};

// The live messages every event stream is sent. Both are called on the loop's thread.
struct HttpEventSource {
  // The latest change's number.
  std::function<std::uint64_t()> version;
  // The message of the changes after `version`; sets `version` to the latest change.
  std::function<std::string(std::uint64_t& version)> changesSince;
};

// An HTTP/1.1 server on one thread and epoll: every connection, event streams included,
// is a few buffers on that thread, never a thread of its own. A client that sends its
// request too slowly, stays idle or stops reading is dropped after `timeout`; an event
// stream is sent a message only once the last one is taken, so what waits for a slow
// client is one message (shared by the clients at the same change), not a backlog.
class HttpLoop {
 public:
  using Handler = std::function<HttpResponse(const HttpRequest&)>;

  // Binds host:port (port 0: any free one) and starts serving; Failure when it cannot.
  // `headers` go on every response; `handler` and `events` run on the loop's thread.
  HttpLoop(const std::string& host, int port, HttpLimits limits,
           std::vector<std::pair<std::string, std::string>> headers, Handler handler, HttpEventSource events);
  // Stops serving and closes every connection.
  ~HttpLoop();
  HttpLoop(const HttpLoop&) = delete;
  HttpLoop& operator=(const HttpLoop&) = delete;

  int port() const { return port_; }

 private:
  struct Connection;
  struct Message;
  using Clock = std::chrono::steady_clock;

  void run();
  void accept();
  void readFrom(Connection& connection);
  void answer(Connection& connection);
  void refuse(Connection& connection, int status, const std::string& reason);
  void queue(Connection& connection, std::shared_ptr<const std::string> bytes);
  void writeTo(Connection& connection);
  void sendEvents(Connection& connection, bool due);
  std::shared_ptr<const Message> messageAfter(std::uint64_t version);
  void tick();
  void watch(Connection& connection);
  void close(Connection& connection, bool abort);
  void sweep();
  std::string head(const HttpResponse& response, bool keepAlive) const;

  const HttpLimits limits_;
  const std::vector<std::pair<std::string, std::string>> headers_;
  const Handler handler_;
  const HttpEventSource events_;
  int listener_ = -1;
  int epoll_ = -1;
  int wake_ = -1;  // an eventfd: written to stop the loop
  int port_ = 0;
  bool accepting_ = true;
  std::uint64_t nextId_ = 0;
  std::unordered_map<std::uint64_t, std::unique_ptr<Connection>> connections_;  // a closed one until the turn ends
  std::size_t open_ = 0;
  // The stream messages made in this tick, by the change they start after.
  std::vector<std::pair<std::uint64_t, std::shared_ptr<const Message>>> messages_;
  std::uint64_t messagesVersion_ = 0;
  std::thread thread_;
};

}  // namespace ovt::tool::web
