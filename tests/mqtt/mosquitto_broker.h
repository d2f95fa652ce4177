#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "support/test_platform.h"

namespace ovt::testing {

// A certificate and its key, as files.
struct CertificateFiles {
  std::filesystem::path certificate;
  std::filesystem::path key;
};

// A TLS listener's certificate and key; with `clientCa`, it asks every client for a
// certificate signed by that CA and lets in no other.
struct BrokerCertificate : CertificateFiles {
  std::optional<std::filesystem::path> clientCa;
};

// A user the broker lets in; with one, nobody else gets in.
struct BrokerUser {
  std::string name;
  std::string password;
};

// Access control: the users the broker lets in (nobody else), and what each may read
// and write, as a mosquitto acl_file.
struct BrokerAccess {
  std::vector<BrokerUser> users;
  std::filesystem::path aclFile;
};

// A real mosquitto broker of this test alone: on a free loopback port, with a config
// file written here, persistence in a temporary directory (so a restart keeps retained
// messages and persistent sessions). Every wait is bounded.
class MosquittoBroker {
 public:
  // Starts it; the test fails (ADD_FAILURE) when it does not listen within ten seconds.
  explicit MosquittoBroker(std::optional<BrokerCertificate> tls = std::nullopt,
                           std::optional<BrokerUser> user = std::nullopt);
  explicit MosquittoBroker(BrokerAccess access);
  ~MosquittoBroker();
  MosquittoBroker(const MosquittoBroker&) = delete;
  MosquittoBroker& operator=(const MosquittoBroker&) = delete;

  // SIGTERM (mosquitto saves its persistence), and waits for the end.
  void stop();
  // SIGKILL: nothing saved.
  void kill();
  // Starts it again on the same port.
  void start();

  bool running() const { return pid_ > 0; }
  int port() const { return port_; }
  // "mqtt://127.0.0.1:PORT" (mqtts:// with TLS; the certificate names "localhost").
  std::string url(const std::string& fleet = "") const;
  const std::filesystem::path& directory() const { return dir_.path(); }

 private:
  void listen();
  void writeConfig();
  bool listening() const;

  TempDir dir_;
  std::optional<BrokerCertificate> tls_;
  std::vector<BrokerUser> users_;
  std::optional<std::filesystem::path> aclFile_;
  int port_ = 0;
  pid_t pid_ = -1;
};

// A loopback port nobody listens on now.
int freeLoopbackPort();

// Whether /usr/sbin/mosquitto is there (the tests skip themselves otherwise).
bool mosquittoInstalled();

// A CA and a certificate for "localhost" and 127.0.0.1 signed by it, made with openssl
// in `dir`; a second, unrelated CA; and a client certificate signed by each.
struct TestCertificates {
  std::filesystem::path ca;
  std::filesystem::path otherCa;
  BrokerCertificate server;
  CertificateFiles client;          // signed by `ca`
  CertificateFiles strangerClient;  // signed by `otherCa`

  // The server's, asking every client for a certificate signed by `ca`.
  BrokerCertificate serverAskingForClients() const {
    BrokerCertificate asking = server;
    asking.clientCa = ca;
    return asking;
  }
};
TestCertificates makeTestCertificates(const std::filesystem::path& dir);

}  // namespace ovt::testing
