#pragma once

#include <chrono>
#include <cstddef>
#include <string>

namespace CLI {
class App;
}

namespace ovt::tool::web {

// How much any client may take of the server.
struct HttpLimits {
  std::size_t maxClients = 1000;             // open connections; one more is answered 503
  std::chrono::milliseconds timeout{10000};  // to send a request head, to stay idle, to take what is sent
  std::size_t maxHeadBytes = 8192;           // a longer request head is answered 431
};

// The options of a command that serves the web view: --http ADDR:PORT, --token,
// --token-file, --http-clients, --http-timeout. Any long-running command can take them.
struct HttpOptions {
  std::string address = "127.0.0.1:8080";
  std::string token;
  std::string tokenFile;
  std::size_t clients = HttpLimits{}.maxClients;
  double timeoutSeconds = 10;

  // Adds the options to `command`.
  void addTo(CLI::App& command);
};

// Where to listen and what a request must show.
struct HttpEndpoint {
  std::string host;   // as the server binds it: "127.0.0.1", "::1", "0.0.0.0", ...
  int port = 0;       // 0: any free port
  std::string token;  // empty: none asked for (loopback only)
  HttpLimits limits;
};

// Checks the options: the address parses, and a bind to anything but loopback has a
// token (UsageError); a token file is read (Failure when it cannot be).
HttpEndpoint resolveEndpoint(const HttpOptions& options);

// Whether `host` names a loopback address: 127.0.0.0/8, ::1 or "localhost".
bool isLoopback(const std::string& host);

}  // namespace ovt::tool::web
