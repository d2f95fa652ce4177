// SPDX-License-Identifier: Apache-2.0
#include "bluez_mock_bus.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <stdexcept>

// Runs a private D-Bus daemon and a python-dbusmock BlueZ service as child processes, and controls
// the mock over that same bus. The constructor writes the bus configuration, points the process's
// system bus address at its socket and starts the daemon. startMock() then adds the service, and
// the control calls need both running. Each child shows that it is ready by a line on its standard
// output, which ChildProcess reads through a pipe. Tear-down drops the proxy, the connection, the
// mock and the daemon, in this order.
extern char** environ;

namespace ovt::testing {
namespace {

constexpr std::chrono::seconds kStartTimeout{20};
// 20 seconds in microseconds. It has to exceed kWaitSeconds, or a wait inside the mock would end
// in a D-Bus timeout instead of an answer.
constexpr std::uint64_t kCallTimeoutUs = 20'000'000;

std::optional<std::string> findDbusDaemon() {
  // Full paths are needed because posix_spawn does not search PATH.
  for (const char* candidate : {"/usr/bin/dbus-daemon", "/bin/dbus-daemon"}) {
    if (::access(candidate, X_OK) == 0) return candidate;
  }
  return std::nullopt;
}

constexpr double kWaitSeconds = 10;

}  // namespace

std::optional<std::string> missingDbusTools() {
  // Worked out once per process, since the last check starts a Python interpreter and the fixture
  // asks again for each test.
  static const std::optional<std::string> missing = []() -> std::optional<std::string> {
    if (!findDbusDaemon()) return "dbus-daemon is not installed";
    if (::access(OVT_SYSTEM_PYTHON, X_OK) != 0) return std::string(OVT_SYSTEM_PYTHON) + " is not installed";
    // Any exit status but 0 counts as missing, and so does death by a signal, which wait() turns
    // into -1.
    if (ChildProcess({OVT_SYSTEM_PYTHON, "-c", "import dbusmock"}).wait() != 0) {
      return std::string("python-dbusmock is not installed for ") + OVT_SYSTEM_PYTHON;
    }
    return std::nullopt;
  }();
  return missing;
}

ChildProcess::ChildProcess(const std::vector<std::string>& argv, const std::string& stderrFile) {
  int pipeFds[2];
  // O_CLOEXEC keeps the pipe ends from leaking into children; the copy that dup2 makes as stdout
  // loses the flag and stays open. A leaked write end would keep readLine() from seeing the end of
  // output.
  if (::pipe2(pipeFds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipeFds[1], STDOUT_FILENO);
  if (!stderrFile.empty()) {
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, stderrFile.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  }
  std::vector<char*> args;
  // The cast is needed for the signature of posix_spawn, which does not change the strings. The
  // pointers stay valid because `argv` outlives the call.
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  const int rc = ::posix_spawn(&pid_, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(pipeFds[1]);
  stdout_ = pipeFds[0];
  if (rc != 0) throw std::runtime_error("cannot start " + argv[0]);
}

ChildProcess::~ChildProcess() {
  terminate();
  ::close(stdout_);
}

std::optional<std::string> ChildProcess::readLine(std::chrono::milliseconds timeout) {
  // Fixed once, so that output trickling in without a newline cannot prolong the wait.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (true) {
    // The buffer comes first because one read may bring several lines: of "READY\nmore\n", READY
    // is returned now and the rest waits for the next call.
    if (auto end = buffered_.find('\n'); end != std::string::npos) {
      std::string line = buffered_.substr(0, end);
      buffered_.erase(0, end + 1);
      return line;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd fd{stdout_, POLLIN, 0};
    // Time run out and a failed or interrupted poll all give nullopt; what was read so far stays
    // buffered.
    if (left.count() <= 0 || ::poll(&fd, 1, static_cast<int>(left.count())) <= 0) return std::nullopt;
    char chunk[256];
    const ssize_t n = ::read(stdout_, chunk, sizeof chunk);
    // 0 is the end of output. A last line without a newline is not returned.
    if (n <= 0) return std::nullopt;
    buffered_.append(chunk, static_cast<std::size_t>(n));
  }
}

int ChildProcess::wait() {
  int status = 0;
  ::waitpid(pid_, &status, 0);
  // The child is reaped and its pid may be given to another process, so terminate() must not use
  // it any more.
  pid_ = -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

void ChildProcess::terminate() {
  // Nothing is left to end after wait() or an earlier terminate(). Passing -1 on to kill would
  // signal every process this one may signal.
  if (pid_ <= 0) return;
  ::kill(pid_, SIGKILL);
  ::waitpid(pid_, nullptr, 0);
  pid_ = -1;
}

BluezMockBus::BluezMockBus(std::string policy) : policy_(std::move(policy)) {
  const std::string socket = (dir_.path() / "system_bus_socket").string();
  address_ = "unix:path=" + socket;
  // The stream is a temporary, so the file is complete before startBus() lets the daemon read it.
  // In a D-Bus policy the later matching rule wins, so a deny in `policy_`, placed after the
  // general allows, takes effect.
  std::ofstream(dir_.path() / "system.conf") << R"(<!DOCTYPE busconfig PUBLIC
 "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>system</type>
  <listen>)" << address_ << R"(</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow user="*"/>
    <allow own="*"/>
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
  </policy>
  )" << policy_ << R"(
</busconfig>
)";
  ::setenv("DBUS_SYSTEM_BUS_ADDRESS", address_.c_str(), 1);
  startBus();
}

BluezMockBus::~BluezMockBus() {
  proxy_.reset();
  connection_.reset();
  mock_.reset();
  daemon_.reset();
}

void BluezMockBus::startBus() {
  daemon_ = std::make_unique<ChildProcess>(std::vector<std::string>{
      *findDbusDaemon(), "--config-file=" + (dir_.path() / "system.conf").string(), "--nofork", "--nopidfile",
      "--print-address"}, (dir_.path() / "dbus-daemon.log").string());
  // The daemon prints its address once it is listening, so the line means that connecting can
  // work. Its text is not used.
  if (!daemon_->readLine(kStartTimeout)) throw std::runtime_error("dbus-daemon did not start");
  // The session variant is used because it accepts an address; it connects to this bus all the
  // same.
  connection_ = sdbus::createSessionBusConnectionWithAddress(address_);
  // Creating a proxy sends nothing, so this may come before the mock runs; org.bluez needs an
  // owner only when a call is made.
  proxy_ = sdbus::createProxy(*connection_, "org.bluez", "/");
}

void BluezMockBus::stopBus() {
  // The proxy uses the connection and has to go before it. The configuration stays on disk, so
  // startBus() can bring the bus back at the same address.
  proxy_.reset();
  connection_.reset();
  mock_.reset();
  daemon_.reset();
}

void BluezMockBus::startMock(const std::vector<std::pair<std::string, bool>>& adapters) {
  // JSON put together by hand: hci0 with true gives {"adapters": [["hci0", true]]}. Names go in
  // unescaped, so they must not hold quotes or backslashes.
  std::string parameters = R"({"adapters": [)";
  for (std::size_t i = 0; i < adapters.size(); ++i) {
    parameters += (i ? ", " : "") + std::string("[\"") + adapters[i].first + "\", " +
                  (adapters[i].second ? "true" : "false") + "]";
  }
  parameters += "]}";
  mock_ = std::make_unique<ChildProcess>(std::vector<std::string>{
      OVT_SYSTEM_PYTHON, "-m", "dbusmock", "--system", "--template", OVT_BLUEZ_MOCK_TEMPLATE, "--logfile",
      (dir_.path() / "mock.log").string(), "--parameters", parameters});
  // A timeout gives nullopt, which differs from READY as well and so throws too.
  if (mock_->readLine(kStartTimeout) != "READY") throw std::runtime_error("the BlueZ mock did not start");
}

// Destroying the process object kills the mock outright, as in a crash. Daemon, connection and
// proxy remain, so startMock() can follow directly.
void BluezMockBus::stopMock() { mock_.reset(); }

pid_t BluezMockBus::mockPid() const { return mock_ ? mock_->pid() : -1; }

sdbus::MethodCall BluezMockBus::control(const char* method) { return proxy_->createMethodCall("org.bluez.Mock", method); }

// Blocks until the reply, so the mock has handled a control call by the time it returns. An error
// reply or a timeout throws.
sdbus::MethodReply BluezMockBus::send(const sdbus::MethodCall& call) { return call.send(kCallTimeoutUs); }

void BluezMockBus::addAdapter(const std::string& name, bool powered) {
  auto call = control("AddAdapter");
  call << name << powered;
  (void)send(call);
}

void BluezMockBus::removeAdapter(const std::string& name) {
  auto call = control("RemoveAdapter");
  call << name;
  (void)send(call);
}

void BluezMockBus::setPowered(const std::string& adapter, bool powered) {
  auto call = control("SetPowered");
  call << adapter << powered;
  (void)send(call);
}

bool BluezMockBus::advertise(const std::string& adapter, const std::string& address, std::int16_t rssi,
                             const Manufacturer& manufacturer, const std::vector<std::string>& uuids) {
  // The map sorts companies by id, and emplace keeps the first of two with the same id.
  std::map<std::uint16_t, sdbus::Variant> data;
  for (const auto& [company, bytes] : manufacturer) data.emplace(company, sdbus::Variant(bytes));
  auto call = control("Advertise");
  // The argument types make up the signature ssna{qv}as, which the mock's method has to match.
  call << adapter << address << rssi << data << uuids;
  auto reply = send(call);
  bool reported = false;
  reply >> reported;
  return reported;
}

void BluezMockBus::flood(const std::string& adapter, std::uint32_t count, std::uint32_t devices, double rate) {
  auto call = control("Flood");
  call << adapter << count << devices << rate;
  (void)send(call);
}

BluezMockBus::FloodStatus BluezMockBus::floodStatus() {
  auto reply = send(control("FloodStatus"));
  FloodStatus status;
  // A reply is read forward only, so the fields have to be taken in the order in which the mock
  // returns them.
  reply >> status.emitted >> status.done >> status.seconds;
  return status;
}

BluezMockBus::Discovery BluezMockBus::discovery(const std::string& adapter) {
  auto call = control("Discovery");
  call << adapter;
  auto reply = send(call);
  Discovery d;
  reply >> d.discovering >> d.starts >> d.filters;
  return d;
}

bool BluezMockBus::waitDiscovery(const std::string& adapter, bool discovering, std::uint32_t starts) {
  auto call = control("WaitDiscovery");
  // The time limit travels with the call, so the waiting is done in the mock and nothing is polled
  // here.
  call << adapter << discovering << starts << kWaitSeconds;
  bool reached = false;
  send(call) >> reached;
  return reached;
}

bool BluezMockBus::waitFilter(const std::string& adapter, const std::vector<std::string>& uuids) {
  auto call = control("WaitFilter");
  // An empty `uuids` stands for a filter that names no service.
  call << adapter << uuids << kWaitSeconds;
  bool reached = false;
  send(call) >> reached;
  return reached;
}

}  // namespace ovt::testing
