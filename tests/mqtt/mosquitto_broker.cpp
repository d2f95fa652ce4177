/*
 * Runs a real mosquitto as a child process for a test and makes certificates for TLS. Both
 * constructors end in listen, which writes the password file, then picks a port, writes the config
 * and spawns the broker, again if an attempt fails. The shared state is pid_: positive while a
 * child is held, -1 otherwise, and start, stop and kill each test it first. Config and port
 * outlive a stop, so a later start brings the broker back where it was.
 */
#include "mosquitto_broker.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <thread>
#include <vector>

extern char** environ;

namespace ovt::testing {
namespace {

constexpr const char* kMosquitto = "/usr/sbin/mosquitto";

// A gtest ASSERT needs a function returning void, and it leaves only this function: after a failed
// command the caller still goes on to its next step.
void run(const std::string& command) {
  ASSERT_EQ(std::system(command.c_str()), 0) << command;
}

}  // namespace

// The kernel's choice for a socket bound to port 0.
int freeLoopbackPort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = 0;
  ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  // getsockname puts the chosen port into address in network byte order: the bytes 9C 40 come out
  // of ntohs as 40000.
  socklen_t length = sizeof address;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  ::close(fd);
  return ntohs(address.sin_port);
}

bool mosquittoInstalled() { return ::access(kMosquitto, X_OK) == 0; }

MosquittoBroker::MosquittoBroker(std::optional<BrokerCertificate> tls, std::optional<BrokerUser> user)
    : tls_(std::move(tls)) {
  if (user) users_.push_back(std::move(*user));
  listen();
}

MosquittoBroker::MosquittoBroker(BrokerAccess access)
    : users_(std::move(access.users)), aclFile_(std::move(access.aclFile)) {
  listen();
}

void MosquittoBroker::listen() {
  for (std::size_t i = 0; i < users_.size(); ++i) {
    // -c creates the password file and would empty an existing one, so it goes with the first user
    // only.
    run("mosquitto_passwd -b " + std::string(i == 0 ? "-c " : "") + (dir_.path() / "passwords").string() + " " +
        users_[i].name + " " + users_[i].password);
  }
  // A port can be taken between the choice and the bind: then choose again.
  for (int attempt = 0; attempt < 5 && pid_ < 0; ++attempt) {
    port_ = freeLoopbackPort();
    writeConfig();
    start();
  }
}

MosquittoBroker::~MosquittoBroker() { kill(); }

void MosquittoBroker::writeConfig() {
  std::ofstream config(dir_.path() / "mosquitto.conf");
  // Started as root, mosquitto switches to the account in its user setting; naming the current one
  // keeps the files under dir_ writable.
  const passwd* user = ::getpwuid(::getuid());
  config << "listener " << port_ << " 127.0.0.1\n"
         << (!users_.empty() ? "allow_anonymous false\npassword_file " + (dir_.path() / "passwords").string() + "\n"
                             : std::string("allow_anonymous true\n"))
         << (aclFile_ ? "acl_file " + aclFile_->string() + "\n" : std::string())
         << "user " << (user ? user->pw_name : "root") << "\n"
         << "persistence true\n"
         << "persistence_location " << dir_.path().string() << "/\n"
         << "log_dest file " << (dir_.path() / "mosquitto.log").string() << "\n"
         << "log_type error\nlog_type warning\nlog_type notice\n"
         // Nothing queued for a slow subscriber is dropped: the tests count every message.
         << "max_queued_messages 0\nmax_queued_bytes 0\nmax_inflight_messages 0\n"
         << "set_tcp_nodelay true\n";
  // mosquitto applies these settings to the listener declared before them, so they must follow the
  // listener line.
  if (tls_) {
    config << "certfile " << tls_->certificate.string() << "\n"
           << "keyfile " << tls_->key.string() << "\n";
    if (tls_->clientCa) config << "cafile " << tls_->clientCa->string() << "\nrequire_certificate true\n";
  }
}

void MosquittoBroker::start() {
  if (pid_ > 0) return;
  const std::string conf = (dir_.path() / "mosquitto.conf").string();
  std::vector<char*> args = {const_cast<char*>(kMosquitto), const_cast<char*>("-c"), const_cast<char*>(conf.c_str()),
                             nullptr};
  // The child carries these out in order: stdout is opened on the file first, then stderr is made
  // a copy of it. O_APPEND keeps the output of earlier runs over a restart.
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  const std::string out = (dir_.path() / "mosquitto.out").string();
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, out.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
  pid_t pid = -1;
  const int rc = ::posix_spawn(&pid, kMosquitto, &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) {
    ADD_FAILURE() << "cannot start mosquitto";
    return;
  }
  pid_ = pid;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < until) {
    // The connection is tried first, then the exit check: with WNOHANG, waitpid gives 0 while the
    // child runs and its pid once it has ended, which also reaps it. Setting pid_ back to -1 is
    // what makes listen try another port.
    if (listening()) return;
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {  // the port was taken, or a bad config
      pid_ = -1;
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ADD_FAILURE() << "mosquitto does not listen on port " << port_;
  kill();
}

bool MosquittoBroker::listening() const {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<std::uint16_t>(port_));
  // The kernel completes a connection to a listening socket by itself, so this needs no MQTT or
  // TLS handshake and serves both kinds of listener.
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  ::close(fd);
  return ok;
}

void MosquittoBroker::stop() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < until) {
    if (::waitpid(pid_, nullptr, WNOHANG) == pid_) {
      pid_ = -1;
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  kill();
}

void MosquittoBroker::kill() {
  // With pid_ at -1 the system call below would signal all processes this user may signal. The
  // guard also makes a second kill do nothing.
  if (pid_ <= 0) return;
  ::kill(pid_, SIGKILL);
  ::waitpid(pid_, nullptr, 0);
  pid_ = -1;
}

std::string MosquittoBroker::url(const std::string& fleet) const {
  return std::string(tls_ ? "mqtts://localhost:" : "mqtt://127.0.0.1:") + std::to_string(port_) +
         (fleet.empty() ? "" : "/" + fleet);
}

TestCertificates makeTestCertificates(const std::filesystem::path& dir) {
  const std::string d = dir.string();
  auto ca = [&](const std::string& name) {
    run("openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=" + name + " -keyout " + d + "/" + name +
        ".key -out " + d + "/" + name + ".crt 2>/dev/null");
  };
  ca("test-ca");
  ca("other-ca");
  // A key, and a certificate for `subject` signed by the CA `signer`.
  auto signedBy = [&](const std::string& name, const std::string& subject, const std::string& signer,
                      const std::string& extensions) -> CertificateFiles {
    run("openssl req -newkey rsa:2048 -nodes -subj /CN=" + subject + " -keyout " + d + "/" + name + ".key -out " + d +
        "/" + name + ".csr 2>/dev/null");
    // The temporary stream closes at the end of this statement, so the extensions are in the file
    // before openssl reads it.
    std::ofstream(dir / (name + ".ext")) << extensions << "\n";
    run("openssl x509 -req -in " + d + "/" + name + ".csr -CA " + d + "/" + signer + ".crt -CAkey " + d + "/" + signer +
        ".key -CAcreateserial -days 2 -extfile " + d + "/" + name + ".ext -out " + d + "/" + name + ".crt 2>/dev/null");
    return {dir / (name + ".crt"), dir / (name + ".key")};
  };
  TestCertificates made;
  made.ca = dir / "test-ca.crt";
  made.otherCa = dir / "other-ca.crt";
  // Only the base part is assigned: clientCa stays empty, so this listener asks for no client
  // certificate.
  static_cast<CertificateFiles&>(made.server) =
      signedBy("server", "localhost", "test-ca", "subjectAltName=DNS:localhost,IP:127.0.0.1");
  // Both clients bear the subject "gateway", so what tells them apart is the CA that signed them.
  made.client = signedBy("client", "gateway", "test-ca", "extendedKeyUsage=clientAuth");
  made.strangerClient = signedBy("stranger", "gateway", "other-ca", "extendedKeyUsage=clientAuth");
  return made;
}

}  // namespace ovt::testing
