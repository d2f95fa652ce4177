// SPDX-License-Identifier: Apache-2.0
#include <fmt/format.h>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <stdexcept>

#include "orvelant/fleet/Broker.h"

namespace ovt::fleet {

// Reads an address from left to right: scheme, fleet after the slash, then host and port. The
// scheme sets TLS and its default port first, so an explicit port replaces it: mqtts with
// "HOST:9000/yard" gives TLS, port 9000 and fleet "yard". Any malformed part throws
// std::invalid_argument.
BrokerOptions BrokerOptions::parse(std::string_view address) {
  BrokerOptions options;
  std::string_view rest = address;
  if (rest.starts_with("mqtt://")) {
    rest.remove_prefix(7);
  } else if (rest.starts_with("mqtts://")) {
    rest.remove_prefix(8);
    options.tls = true;
    options.port = 8883;
  } else {
    throw std::invalid_argument(fmt::format("expected mqtt://HOST[:PORT][/FLEET] or mqtts://..., got \"{}\"", address));
  }
  const auto slash = rest.find('/');
  std::string_view authority = rest.substr(0, slash);
  if (slash != std::string_view::npos) {
    const std::string_view fleet = rest.substr(slash + 1);
    // A slash with nothing after it is refused too; to keep the default fleet, the slash is left
    // out.
    if (fleet.empty() || fleet.find('/') != std::string_view::npos) {
      throw std::invalid_argument("the fleet after the broker's address is one name, without '/'");
    }
    options.fleet = std::string(fleet);
  }
  if (authority.find('@') != std::string_view::npos) {
    throw std::invalid_argument(
        "no credentials in the broker's address: give them in a file or in OVT_MQTT_USERNAME and OVT_MQTT_PASSWORD");
  }
  // "[v6 address]:port" or "host:port".
  const auto bracket = authority.starts_with('[') ? authority.find(']') : std::string_view::npos;
  // In the bracketed form the search starts at the closing bracket, since the address inside has
  // colons of its own.
  const auto colon = authority.find(':', bracket == std::string_view::npos ? 0 : bracket);
  if (colon != std::string_view::npos) {
    const std::string_view port = authority.substr(colon + 1);
    int value = 0;
    const auto [end, error] = std::from_chars(port.data(), port.data() + port.size(), value);
    // The number must take up the whole text: "80x" stops early, while an empty text or one too
    // large for an int sets the error.
    if (error != std::errc() || end != port.data() + port.size() || value < 1 || value > 65535) {
      throw std::invalid_argument(fmt::format("not a port: \"{}\"", port));
    }
    options.port = value;
    authority = authority.substr(0, colon);
  }
  // Drops the brackets: in "[a::b]" the closing one is at 5, so four characters from 1 remain,
  // "a::b".
  if (bracket != std::string_view::npos) authority = authority.substr(1, bracket - 1);
  if (authority.empty()) throw std::invalid_argument(fmt::format("no host in \"{}\"", address));
  options.host = std::string(authority);
  return options;
}

void BrokerOptions::loadCredentials(const std::optional<std::filesystem::path>& file) {
  // A given file replaces both values and the environment is not consulted. Its first line is the
  // user name and its second the password; a missing second line leaves the password empty.
  if (file) {
    std::ifstream in(*file);
    std::string user;
    std::string password;
    if (!in || !std::getline(in, user)) {
      throw std::runtime_error(fmt::format("cannot read the credentials file {}", file->string()));
    }
    std::getline(in, password);
    // std::getline leaves the '\r' of a file with Windows line ends, which would become part of
    // the name.
    if (!user.empty() && user.back() == '\r') user.pop_back();
    if (!password.empty() && password.back() == '\r') password.pop_back();
    username = std::move(user);
    this->password = std::move(password);
    return;
  }
  // Each variable counts by itself; one that is unset leaves its field as it was.
  if (const char* user = std::getenv("OVT_MQTT_USERNAME")) username = user;
  if (const char* secret = std::getenv("OVT_MQTT_PASSWORD")) password = secret;
}

std::string BrokerOptions::describe() const {
  // The user name and password are not part of the text.
  return fmt::format("{}://{}:{}/{}", tls ? "mqtts" : "mqtt", host, port, fleet);
}

void BrokerOptions::checkTlsFiles() const {
  if (!tls) return;
  if (certFile.empty() != keyFile.empty()) {
    throw std::invalid_argument("a client certificate goes with its key: give both or neither");
  }
  // Opened and read here, so that the reason is the system's ("No such file or
  // directory", "Is a directory") rather than the TLS library's.
  auto check = [](const std::filesystem::path& file, const char* what) {
    // An empty path means the option was not given.
    if (file.empty()) return;
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    char byte = 0;
    // Opening a directory for reading can succeed and only the read fails, so one byte is read as
    // well.
    const ssize_t n = fd < 0 ? -1 : ::read(fd, &byte, 1);
    // Kept before close(), which may change errno.
    const int error = errno;
    if (fd >= 0) ::close(fd);
    if (n > 0) return;
    // An empty file sets no errno, so it gets a text of its own.
    throw std::runtime_error(
        fmt::format("cannot read the {} {}: {}", what, file.string(), n == 0 ? "the file is empty" : std::strerror(error)));
  };
  check(caFile, "CA certificate");
  check(certFile, "client certificate");
  check(keyFile, "client key");
}

}  // namespace ovt::fleet
