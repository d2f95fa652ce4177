// SPDX-License-Identifier: Apache-2.0
#include "broker_tls.h"

#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include <stdexcept>

#include "command.h"

namespace ovt::tool {

// Binds the three TLS file options during parsing and checks them afterwards against the broker
// they are meant for. The fields are optionals, so an option given with an empty value still
// counts as given. applyTo() rejects files for a broker without TLS first, then a certificate and
// key that do not come together, and only then copies the paths into the broker and has it check
// them.
void BrokerTlsOptions::addTo(CLI::App& command, std::string_view option) {
  command.add_option("--ca-file", caFile,
                     fmt::format("With {} mqtts://: the CA certificate that signed the broker's (default: the system's)",
                                 option));
  command.add_option("--cert-file", certFile,
                     fmt::format("With {} mqtts://: this client's certificate (PEM), for a broker that asks for one; "
                                 "with --key-file",
                                 option));
  command.add_option("--key-file", keyFile,
                     fmt::format("With {} mqtts://: the private key of --cert-file (PEM, not encrypted)", option));
}

void BrokerTlsOptions::refuseAll() const {
  // Names only the first one given: with both --cert-file and --key-file the message speaks of
  // --cert-file.
  const char* given = caFile ? "--ca-file" : certFile ? "--cert-file" : keyFile ? "--key-file" : nullptr;
  if (given) throw UsageError(fmt::format("{} goes with an mqtts:// broker", given));
}

void BrokerTlsOptions::applyTo(fleet::BrokerOptions& broker) const {
  if (!broker.tls) refuseAll();
  if (certFile.has_value() != keyFile.has_value()) throw UsageError("--cert-file and --key-file go together");
  if (caFile) broker.caFile = *caFile;
  if (certFile) broker.certFile = *certFile;
  if (keyFile) broker.keyFile = *keyFile;
  // The exception type decides the exit status: invalid_argument becomes a UsageError (2),
  // runtime_error a Failure (1).
  try {
    broker.checkTlsFiles();
  } catch (const std::invalid_argument& e) {  // an empty --cert-file or --key-file
    throw UsageError(e.what());
  } catch (const std::runtime_error& e) {
    throw Failure(e.what());
  }
}

}  // namespace ovt::tool
