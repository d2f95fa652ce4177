// SPDX-License-Identifier: Apache-2.0
#include "signal_writer.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <stdexcept>
#include <string>

namespace ovt::testing {
namespace {

// sd-bus calls return a negative errno on failure, hence the sign change for `strerror`; zero and
// positive results are success.
void check(int result, const char* what) {
  if (result < 0) throw std::runtime_error(std::string(what) + ": " + std::strerror(-result));
}

}  // namespace

SignalWriter::SignalWriter() {
  // Not passed to `check`: socketpair returns -1 and puts the reason in errno, so -1 would be
  // misread as an error number.
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds_) != 0) throw std::runtime_error("socketpair failed");
  check(sd_bus_new(&bus_), "sd_bus_new");
  check(sd_bus_set_fd(bus_, fds_[0], fds_[0]), "sd_bus_set_fd");
  check(sd_bus_start(bus_), "sd_bus_start");
}

SignalWriter::~SignalWriter() {
  sd_bus_close_unref(bus_);  // closes fds_[0] with it
  ::close(fds_[1]);
}

sd_bus_message* SignalWriter::propertiesChanged(const char* path, const char* interface,
                                                const std::function<void(sd_bus_message*)>& appendChanges) {
  sd_bus_message* m = nullptr;
  check(sd_bus_message_new_signal(bus_, &m, path, "org.freedesktop.DBus.Properties", "PropertiesChanged"),
        "new signal");
  check(sd_bus_message_append(m, "s", interface), "interface");
  appendChanges(m);
  // An array's element count comes first, so 0 with no strings after it writes an empty array.
  check(sd_bus_message_append(m, "as", 0), "invalidated");
  // A message must be sealed before it can be read; here 1 is its cookie and 0 its timeout.
  check(sd_bus_message_seal(m, 1, 0), "seal");
  check(sd_bus_message_rewind(m, 1), "rewind");
  return m;
}

}  // namespace ovt::testing
