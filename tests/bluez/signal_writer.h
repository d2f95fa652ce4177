// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <systemd/sd-bus.h>

#include <functional>

namespace ovt::testing {

// Writes D-Bus messages to read back in the process, with no bus daemon: sd-bus makes
// messages only on a started bus, so this one is started on one end of a socket pair
// that nothing ever reads.
class SignalWriter {
 public:
  SignalWriter();
  ~SignalWriter();
  SignalWriter(const SignalWriter&) = delete;
  SignalWriter& operator=(const SignalWriter&) = delete;

  // A sealed org.freedesktop.DBus.Properties.PropertiesChanged signal from `path`
  // for `interface`, its changes (an a{sv}) written by `appendChanges`, no property
  // invalidated; rewound for reading. The caller unrefs it.
  sd_bus_message* propertiesChanged(const char* path, const char* interface,
                                    const std::function<void(sd_bus_message*)>& appendChanges);

 private:
  sd_bus* bus_ = nullptr;
  int fds_[2] = {-1, -1};
};

}  // namespace ovt::testing
