// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "orvelant/export.h"

namespace ovt::fleet {

/// Where a gateway publishes or a fleet central subscribes, and how it signs in.
struct OVT_EXPORT BrokerOptions {
  std::string host;
  int port = 1883;
  /// mqtts://: TLS, the broker's certificate checked against `caFile` (or the system's
  /// certificate store when empty) and its name against `host`.
  bool tls = false;
  std::filesystem::path caFile;
  /// With tls, for a broker that asks its clients for a certificate: this client's
  /// certificate (PEM, the chain up to the CA the broker trusts) and its private key (PEM,
  /// not encrypted: nobody is there to type a passphrase). Both or neither; both empty:
  /// no client certificate. The key's contents are never logged.
  std::filesystem::path certFile;
  std::filesystem::path keyFile;
  /// The fleet: the second level of every topic. "default" unless the address names one.
  std::string fleet = "default";
  /// Sign-in; both empty: anonymous. Never logged.
  std::string username;
  std::string password;

  /// Reads "mqtt://HOST[:PORT][/FLEET]" or "mqtts://HOST[:PORT][/FLEET]" (ports 1883
  /// and 8883 by default). Throws std::invalid_argument with the reason for any other
  /// text, and for an address holding user or password ("user:pass@"): credentials on a
  /// command line are seen by every user of the machine.
  static BrokerOptions parse(std::string_view address);

  /// Takes the user and password from `file` when given (first line the user, second
  /// the password), else from the environment variables OVT_MQTT_USERNAME and
  /// OVT_MQTT_PASSWORD when set. Throws std::runtime_error naming the file (never its
  /// contents) when it cannot be read.
  void loadCredentials(const std::optional<std::filesystem::path>& file);

  /// Checks the TLS files before a connection uses them: throws std::invalid_argument
  /// when only one of certFile and keyFile is given, and std::runtime_error naming the
  /// first of caFile, certFile and keyFile that cannot be read (never its contents).
  /// Nothing without tls. A connection checks them on each attempt, and reports a
  /// failure as its error.
  void checkTlsFiles() const;

  /// "mqtt://HOST:PORT/FLEET", for messages; never holds the credentials.
  std::string describe() const;
};

}  // namespace ovt::fleet
