// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "orvelant/fleet/Broker.h"

namespace CLI {
class App;
}

namespace ovt::tool {

// The files of a TLS connection to a broker: --ca-file, --cert-file and --key-file, for
// the broker a gateway publishes to (--mqtt) and the one a fleet scan listens to (--source).
struct BrokerTlsOptions {
  std::optional<std::string> caFile;
  std::optional<std::string> certFile;
  std::optional<std::string> keyFile;

  // Adds the three options to `command`; `option` names the broker's option in the help.
  void addTo(CLI::App& command, std::string_view option);
  // Puts the files into `broker`. UsageError when one is given for a broker without
  // TLS, or a certificate without its key or the other way round; Failure naming the
  // file when one cannot be read.
  void applyTo(fleet::BrokerOptions& broker) const;
  // UsageError when one is given: there is no broker with TLS for it.
  void refuseAll() const;
};

}  // namespace ovt::tool
