#include "web/http_loop.h"

#include <fmt/format.h>
#include <netdb.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <deque>
#include <unordered_map>

#include "command.h"

namespace ovt::tool::web {
namespace {

// How often the streams are looked at: a change reaches the page within this.
constexpr auto kEventSpacing = std::chrono::milliseconds(250);
// A stream message at least this often, so that the page's "last heard" follows the clock.
constexpr auto kEventTick = std::chrono::milliseconds(1000);
constexpr std::uint64_t kListenerId = 0;
constexpr std::uint64_t kWakeId = 1;
constexpr std::size_t kReadSize = 4096;
// What the kernel may hold for a client that does not read, so that it stalls, and is
// dropped, in a bounded time and memory. Left to itself the kernel grows it to 4 MiB.
constexpr int kSendBuffer = 64 * 1024;

const char* reasonPhrase(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 408:
      return "Request Timeout";
    case 413:
      return "Content Too Large";
    case 431:
      return "Request Header Fields Too Large";
    case 500:
      return "Internal Server Error";
    case 503:
      return "Service Unavailable";
    case 505:
      return "HTTP Version Not Supported";
    default:
      return "Unknown";
  }
}

int listeningSocket(const std::string& host, int port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  addrinfo* found = nullptr;
  const std::string service = std::to_string(port);
  if (const int error = getaddrinfo(host.c_str(), service.c_str(), &hints, &found); error != 0) {
    throw Failure(fmt::format("cannot listen on {}:{}: {}", host, port, gai_strerror(error)));
  }
  int error = 0;
  int listener = -1;
  for (const addrinfo* address = found; address && listener < 0; address = address->ai_next) {
    const int socket = ::socket(address->ai_family, address->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (socket < 0) {
      error = errno;
      continue;
    }
    // SO_REUSEADDR binds again at once after a stop; SO_REUSEPORT is left off, since with
    // it a second server would share a port in use instead of being refused.
    const int yes = 1;
    setsockopt(socket, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    if (bind(socket, address->ai_addr, address->ai_addrlen) == 0 && listen(socket, SOMAXCONN) == 0) {
      listener = socket;
    } else {
      error = errno;
      ::close(socket);
    }
  }
  freeaddrinfo(found);
  if (listener < 0) throw Failure(fmt::format("cannot listen on {}:{}: {}", host, port, std::strerror(error)));
  return listener;
}

int boundPort(int socket) {
  sockaddr_storage address{};
  socklen_t length = sizeof address;
  getsockname(socket, reinterpret_cast<sockaddr*>(&address), &length);
  return ntohs(address.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6&>(address).sin6_port
                                             : reinterpret_cast<sockaddr_in&>(address).sin_port);
}

// Each client is a descriptor: let the process open as many as the clients allowed.
void allowDescriptors(std::size_t clients) {
  rlimit limit{};
  const rlim_t wanted = clients + 64;
  if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < wanted) {
    limit.rlim_cur = std::min(limit.rlim_max, wanted);
    setrlimit(RLIMIT_NOFILE, &limit);
  }
}

}  // namespace

struct HttpLoop::Message {
  std::string text;
  std::uint64_t version;
};

struct HttpLoop::Connection {
  enum class State {
    Reading,    // a request head: all of it within the timeout
    Writing,    // a response: each part taken within the timeout
    Streaming,  // an event stream: each message taken within the timeout
    Draining,   // answered and shut for writing: what it still sends is read and dropped
    Closed,
  };
  std::uint64_t id = 0;
  int fd = -1;
  State state = State::Reading;
  std::string input;
  std::deque<std::pair<std::shared_ptr<const std::string>, std::size_t>> output;  // bytes and how far sent
  bool keepAlive = true;
  Clock::time_point deadline;
  std::uint64_t version = 0;  // streaming: the change its last message ran to
  Clock::time_point lastMessage;
  std::uint32_t watched = 0;  // the epoll events registered
};

HttpLoop::HttpLoop(const std::string& host, int port, HttpLimits limits,
                   std::vector<std::pair<std::string, std::string>> headers, Handler handler, HttpEventSource events)
    : limits_(limits), headers_(std::move(headers)), handler_(std::move(handler)), events_(std::move(events)) {
  allowDescriptors(limits_.maxClients);
  listener_ = listeningSocket(host, port);
  port_ = boundPort(listener_);
  epoll_ = epoll_create1(EPOLL_CLOEXEC);
  wake_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (epoll_ < 0 || wake_ < 0) {
    const int error = errno;
    for (int fd : {listener_, epoll_, wake_}) {
      if (fd >= 0) ::close(fd);
    }
    throw Failure(fmt::format("cannot serve on {}:{}: {}", host, port, std::strerror(error)));
  }
  epoll_event listening{EPOLLIN, {.u64 = kListenerId}};
  epoll_ctl(epoll_, EPOLL_CTL_ADD, listener_, &listening);
  epoll_event wake{EPOLLIN, {.u64 = kWakeId}};
  epoll_ctl(epoll_, EPOLL_CTL_ADD, wake_, &wake);
  thread_ = std::thread([this] { run(); });
}

HttpLoop::~HttpLoop() {
  const std::uint64_t one = 1;
  [[maybe_unused]] const auto written = write(wake_, &one, sizeof one);
  thread_.join();
  for (int fd : {listener_, epoll_, wake_}) ::close(fd);
}

void HttpLoop::run() {
  std::array<epoll_event, 256> ready{};
  auto nextTick = Clock::now() + kEventSpacing;
  for (;;) {
    const auto wait = std::chrono::ceil<std::chrono::milliseconds>(nextTick - Clock::now()).count();
    const int count =
        epoll_wait(epoll_, ready.data(), static_cast<int>(ready.size()), static_cast<int>(std::max<long>(wait, 0)));
    for (int i = 0; i < count; ++i) {
      const std::uint64_t id = ready[i].data.u64;
      if (id == kWakeId) {
        for (auto& [_, connection] : connections_) close(*connection, false);
        connections_.clear();
        return;
      }
      if (id == kListenerId) {
        accept();
        continue;
      }
      const auto found = connections_.find(id);
      if (found == connections_.end() || found->second->state == Connection::State::Closed) continue;
      Connection& connection = *found->second;
      if (ready[i].events & (EPOLLERR | EPOLLHUP)) {
        close(connection, true);
        continue;
      }
      if (ready[i].events & EPOLLOUT) writeTo(connection);
      if (connection.state != Connection::State::Closed && connection.state != Connection::State::Writing) {
        readFrom(connection);
      }
      watch(connection);
    }
    if (Clock::now() >= nextTick) {
      tick();
      nextTick = Clock::now() + kEventSpacing;
    }
    sweep();
  }
}

void HttpLoop::accept() {
  for (;;) {
    const int fd = accept4(listener_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
        // Out of descriptors: the listener waits in the backlog until the next tick,
        // instead of waking the loop at once again.
        accepting_ = false;
        epoll_event none{0, {.u64 = kListenerId}};
        epoll_ctl(epoll_, EPOLL_CTL_MOD, listener_, &none);
      }
      return;
    }
    if (open_ >= limits_.maxClients) {
      HttpResponse busy{503, "text/plain; charset=utf-8", "too many clients: try again later\n", {}, false};
      const std::string bytes = head(busy, false) + busy.body;
      [[maybe_unused]] const auto sent = send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      ::close(fd);
      continue;
    }
    setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &kSendBuffer, sizeof kSendBuffer);
    auto connection = std::make_unique<Connection>();
    connection->id = nextId_++ + kWakeId + 1;
    connection->fd = fd;
    connection->deadline = Clock::now() + limits_.timeout;
    epoll_event event{EPOLLIN, {.u64 = connection->id}};
    connection->watched = EPOLLIN;
    epoll_ctl(epoll_, EPOLL_CTL_ADD, fd, &event);
    ++open_;
    connections_.emplace(connection->id, std::move(connection));
  }
}

void HttpLoop::readFrom(Connection& connection) {
  using State = Connection::State;
  std::array<char, kReadSize> buffer;
  for (;;) {
    // A request head is kept up to its bound, and what a stream or a drained
    // connection sends is dropped: what a client sends never grows the server.
    const bool keep = connection.state == State::Reading;
    if (keep && connection.input.size() > limits_.maxHeadBytes) break;
    const std::size_t room =
        keep ? std::min(buffer.size(), limits_.maxHeadBytes + 1 - connection.input.size()) : buffer.size();
    const ssize_t got = recv(connection.fd, buffer.data(), room, 0);
    if (got == 0 || (got < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
      close(connection, false);
      return;
    }
    if (got < 0) break;
    if (keep) connection.input.append(buffer.data(), static_cast<std::size_t>(got));
  }
  // Requests sent one after another are answered in turn, each once the last is sent.
  while (connection.state == State::Reading) {
    const auto end = connection.input.find("\r\n\r\n");
    if (end == std::string::npos || end + 4 > limits_.maxHeadBytes) {
      if (connection.input.size() > limits_.maxHeadBytes) refuse(connection, 431, "the request head is too long");
      return;
    }
    answer(connection);
  }
}

void HttpLoop::answer(Connection& connection) {
  const auto end = connection.input.find("\r\n\r\n") + 4;
  const auto parsed = parseRequestHead(std::string_view(connection.input).substr(0, end));
  connection.input.erase(0, end);
  if (const auto* refusal = std::get_if<HttpRefusal>(&parsed)) {
    refuse(connection, refusal->status, refusal->reason);
    return;
  }
  const auto& request = std::get<HttpRequest>(parsed);
  HttpResponse response;
  try {
    response = handler_(request);
  } catch (const std::exception& error) {
    response = HttpResponse{500, "text/plain; charset=utf-8", fmt::format("{}\n", error.what()), {}, false};
  }
  if (response.eventStream) {
    // The stream's body runs until the connection closes.
    connection.state = Connection::State::Streaming;
    connection.input.clear();
    queue(connection, std::make_shared<const std::string>(head(response, false)));
    sendEvents(connection, true);
    return;
  }
  connection.keepAlive = request.keepAlive;
  connection.state = Connection::State::Writing;
  queue(connection, std::make_shared<const std::string>(head(response, request.keepAlive) + response.body));
  writeTo(connection);
}

void HttpLoop::refuse(Connection& connection, int status, const std::string& reason) {
  HttpResponse response{status, "text/plain; charset=utf-8", reason + "\n", {}, false};
  connection.keepAlive = false;
  connection.state = Connection::State::Writing;
  connection.input.clear();
  queue(connection, std::make_shared<const std::string>(head(response, false) + response.body));
  writeTo(connection);
}

void HttpLoop::queue(Connection& connection, std::shared_ptr<const std::string> bytes) {
  if (connection.output.empty()) connection.deadline = Clock::now() + limits_.timeout;
  connection.output.emplace_back(std::move(bytes), 0);
}

void HttpLoop::writeTo(Connection& connection) {
  using State = Connection::State;
  while (!connection.output.empty()) {
    auto& [bytes, offset] = connection.output.front();
    const ssize_t sent = send(connection.fd, bytes->data() + offset, bytes->size() - offset, MSG_NOSIGNAL);
    if (sent < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return;
      close(connection, true);
      return;
    }
    connection.deadline = Clock::now() + limits_.timeout;
    offset += static_cast<std::size_t>(sent);
    if (offset == bytes->size()) connection.output.pop_front();
  }
  if (connection.state != State::Writing) return;
  if (connection.keepAlive) {
    connection.state = State::Reading;
    connection.deadline = Clock::now() + limits_.timeout;
    return;
  }
  // Shut for writing and read until the client closes: closing at once, with what it
  // sent still unread, would reset the connection before it reads the response.
  shutdown(connection.fd, SHUT_WR);
  connection.state = State::Draining;
  connection.deadline = Clock::now() + limits_.timeout;
}

void HttpLoop::sendEvents(Connection& connection, bool due) {
  if (!connection.output.empty()) return;  // the last message is not taken yet: no backlog
  if (!due && events_.version() == connection.version) return;
  const auto message = messageAfter(connection.version);
  connection.version = message->version;
  connection.lastMessage = Clock::now();
  queue(connection, std::shared_ptr<const std::string>(message, &message->text));
  writeTo(connection);
}

std::shared_ptr<const HttpLoop::Message> HttpLoop::messageAfter(std::uint64_t version) {
  // One message for every stream at the same change, until the next change or tick.
  if (const std::uint64_t latest = events_.version(); latest != messagesVersion_) {
    messages_.clear();
    messagesVersion_ = latest;
  }
  for (const auto& [after, message] : messages_) {
    if (after == version) return message;
  }
  std::uint64_t to = version;
  std::string text = events_.changesSince(to);
  auto message = std::make_shared<const Message>(Message{std::move(text), to});
  messages_.emplace_back(version, message);
  return message;
}

void HttpLoop::tick() {
  using State = Connection::State;
  messages_.clear();
  if (!accepting_) {
    accepting_ = true;
    epoll_event listening{EPOLLIN, {.u64 = kListenerId}};
    epoll_ctl(epoll_, EPOLL_CTL_MOD, listener_, &listening);
  }
  const auto now = Clock::now();
  for (auto& [_, slot] : connections_) {
    Connection& connection = *slot;
    if (connection.state == State::Closed) continue;
    const bool waiting = connection.state == State::Streaming && connection.output.empty();
    if (!waiting && now >= connection.deadline) {
      if (connection.state == State::Reading && !connection.input.empty()) {
        // A head begun but not ended in time: told why, then drained and closed.
        refuse(connection, 408, "the request head took too long");
      } else {
        // One that does not take what is sent is reset, which frees what waits for it
        // in the kernel too.
        close(connection, connection.state == State::Writing || connection.state == State::Streaming);
        continue;
      }
    }
    if (connection.state == State::Streaming) sendEvents(connection, now - connection.lastMessage >= kEventTick);
    watch(connection);
  }
}

void HttpLoop::watch(Connection& connection) {
  using State = Connection::State;
  if (connection.state == State::Closed) return;
  std::uint32_t wanted = EPOLLIN;
  if (connection.state == State::Writing) wanted = EPOLLOUT;
  if (connection.state == State::Streaming && !connection.output.empty()) wanted |= EPOLLOUT;
  if (wanted == connection.watched) return;
  epoll_event event{wanted, {.u64 = connection.id}};
  epoll_ctl(epoll_, EPOLL_CTL_MOD, connection.fd, &event);
  connection.watched = wanted;
}

void HttpLoop::close(Connection& connection, bool abort) {
  if (connection.state == Connection::State::Closed) return;
  if (abort) {
    const linger reset{1, 0};
    setsockopt(connection.fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
  }
  ::close(connection.fd);
  connection.fd = -1;
  connection.state = Connection::State::Closed;
  connection.output.clear();
  --open_;
}

void HttpLoop::sweep() {
  std::erase_if(connections_, [](const auto& entry) { return entry.second->state == Connection::State::Closed; });
}

std::string HttpLoop::head(const HttpResponse& response, bool keepAlive) const {
  std::string out = fmt::format("HTTP/1.1 {} {}\r\n", response.status, reasonPhrase(response.status));
  for (const auto& [name, value] : headers_) out += fmt::format("{}: {}\r\n", name, value);
  for (const auto& [name, value] : response.headers) out += fmt::format("{}: {}\r\n", name, value);
  out += fmt::format("Content-Type: {}\r\n", response.contentType);
  if (!response.eventStream) out += fmt::format("Content-Length: {}\r\n", response.body.size());
  out += keepAlive ? "\r\n" : "Connection: close\r\n\r\n";
  return out;
}

}  // namespace ovt::tool::web
