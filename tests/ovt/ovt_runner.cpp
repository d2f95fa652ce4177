// SPDX-License-Identifier: Apache-2.0
#include "ovt_runner.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <stdexcept>

// Starts the ovt binary as a child process and hands back its exit status and both outputs. The
// call forms of Ovt differ only in the arguments and environment they build; all end in run(),
// which reads both pipes together until they close or the time is up. environment() starts from
// the test's own variables through environ, and golden() and the shipped captures are read from
// directories fixed at build time.
extern char** environ;

namespace ovt::testing {
namespace {

std::vector<std::string> splitLines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Runs `argv` with `env`, collecting both outputs; kills it after `limit`. With
// `interrupt`, sends SIGINT once stdout holds a whole line.
OvtRun run(const std::vector<std::string>& argv, const std::vector<std::string>& env, std::chrono::seconds limit,
           bool interrupt = false) {
  int outPipe[2];
  int errPipe[2];
  // Close-on-exec keeps the original pipe ends out of the child. The copies that dup2 makes below
  // do not have the flag and stay open as its stdout and stderr.
  if (pipe2(outPipe, O_CLOEXEC) != 0 || pipe2(errPipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, outPipe[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, errPipe[1], STDERR_FILENO);
  // A child that reads stdin meets its end at once and cannot wait for a terminal.
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);

  std::vector<char*> args;
  // The pointers lead into the strings of `argv`, which has to stay unchanged until the spawn. The
  // cast is there because posix_spawn takes char* and not const char*.
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  std::vector<char*> envp;
  for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);

  pid_t pid = 0;
  // There is no PATH search, so argv[0] has to be a path.
  const int spawned = posix_spawn(&pid, args[0], &actions, nullptr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  // The parent must give up its write ends, or the reads below would not see the end of the output
  // when the child exits.
  close(outPipe[1]);
  close(errPipe[1]);
  if (spawned != 0) throw std::runtime_error("cannot start " + argv[0]);

  OvtRun result;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  pollfd fds[2] = {{outPipe[0], POLLIN, 0}, {errPipe[0], POLLIN, 0}};
  std::string* sinks[2] = {&result.out, &result.err};
  // How many pipes have not reached their end. Reading both in one loop keeps the child from
  // blocking on a full stderr while stdout is awaited.
  int open = 2;
  char buffer[65536];
  while (open > 0) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      // The killed child did not exit normally, so the result has status -1 along with the output
      // so far.
      kill(pid, SIGKILL);
      break;
    }
    // An interrupted poll is tried again with the time left worked out anew. On a timeout no
    // revents are set, and the next round ends the run.
    if (poll(fds, 2, static_cast<int>(left.count())) < 0) continue;
    for (int i = 0; i < 2; ++i) {
      // poll skips negative descriptors, which is how a finished pipe is marked. POLLHUP may come
      // without POLLIN when the writer has gone, and the read then returns 0.
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP))) continue;
      const ssize_t n = read(fds[i].fd, buffer, sizeof buffer);
      if (n > 0) {
        sinks[i]->append(buffer, static_cast<std::size_t>(n));
        if (interrupt && i == 0 && result.out.find('\n') != std::string::npos) {
          kill(pid, SIGINT);
          // One signal only; the loop goes on to collect what the binary writes while stopping.
          interrupt = false;
        }
      } else {
        close(fds[i].fd);
        fds[i].fd = -1;
        --open;
      }
    }
  }
  for (auto& fd : fds) {
    // Pipes are still open here only after the kill.
    if (fd.fd >= 0) close(fd.fd);
  }
  int status = 0;
  // Also reaps the child, so that no zombie is left.
  waitpid(pid, &status, 0);
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

// The test's environment without the variables that would steer the binary elsewhere.
std::vector<std::string> environment(const std::map<std::string, std::string>& extra) {
  std::map<std::string, std::string> env;
  for (char** e = environ; *e; ++e) {
    const std::string entry = *e;
    // Split at the first '=', so a value may hold more of them.
    const auto eq = entry.find('=');
    if (eq != std::string::npos) env[entry.substr(0, eq)] = entry.substr(eq + 1);
  }
  env.erase("OVT_HOME");
  env.erase("OVT_BLUETOOTH_SOURCE");
  env["TZ"] = "UTC";
  // Applied last, so a test can set again what was removed or changed above.
  for (const auto& [key, value] : extra) env[key] = value;
  std::vector<std::string> out;
  for (const auto& [key, value] : env) out.push_back(key + "=" + value);
  return out;
}

std::string readFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path.string());
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace

std::vector<std::string> OvtRun::outLines() const { return splitLines(out); }
std::vector<std::string> OvtRun::errLines() const { return splitLines(err); }

std::vector<nlohmann::json> OvtRun::json() const {
  std::vector<nlohmann::json> lines;
  // A line that is not JSON throws, which fails the test that asked.
  for (const auto& line : outLines()) lines.push_back(nlohmann::json::parse(line));
  return lines;
}

Ovt::Ovt() = default;

OvtRun Ovt::operator()(const std::vector<std::string>& args) const {
  std::vector<std::string> argv{OVT_BINARY, "--home", home().string()};
  argv.insert(argv.end(), args.begin(), args.end());
  return run(argv, environment({}), std::chrono::seconds(120));
}

OvtRun Ovt::interruptedAfterFirstLine(const std::vector<std::string>& args) const {
  std::vector<std::string> argv{OVT_BINARY, "--home", home().string()};
  argv.insert(argv.end(), args.begin(), args.end());
  return run(argv, environment({}), std::chrono::seconds(120), true);
}

OvtRun Ovt::withFileSizeLimit(std::size_t bytes, const std::vector<std::string>& args) const {
  // The shell sets the limit and ignores SIGXFSZ (which would kill the binary) for it.
  const std::string script = "trap '' XFSZ; ulimit -f " + std::to_string(bytes / 512) + "; exec \"$0\" \"$@\"";
  // The shell takes the first word after the script as $0, so exec runs the binary with the
  // remaining words and keeps the process that run() watches. ulimit -f counts blocks of 512
  // bytes, so the limit is rounded down: 1000 bytes give 1 block, that is 512.
  std::vector<std::string> argv{"/bin/sh", "-c", script, OVT_BINARY, "--home", home().string()};
  argv.insert(argv.end(), args.begin(), args.end());
  return run(argv, environment({}), std::chrono::seconds(120));
}

OvtRun Ovt::bare(const std::vector<std::string>& args, const std::map<std::string, std::string>& env) const {
  std::vector<std::string> argv{OVT_BINARY};
  argv.insert(argv.end(), args.begin(), args.end());
  return run(argv, environment(env), std::chrono::seconds(120));
}

std::filesystem::path shippedCapture(const std::string& name) { return std::filesystem::path(OVT_CAPTURES_DIR) / name; }

std::vector<CaptureEvent> shippedEvents(std::size_t n) {
  auto source = openCapture(shippedCapture("sensors.jsonl"), {});
  std::vector<CaptureEvent> events;
  CaptureEvent event;
  while (events.size() < n && source->next(event)) events.push_back(event);
  // Fewer than `n` if the capture ends first.
  return events;
}

std::string golden(const std::string& name) { return readFile(std::filesystem::path(OVT_GOLDEN_DIR) / name); }

}  // namespace ovt::testing
