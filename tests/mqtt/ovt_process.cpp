/*
 * Starts a child process with its stdout and stderr going to files, then lets a test signal it,
 * wait for it and read what it wrote. The files are read afresh on each call, so output can be
 * checked while the child still runs. The methods share pid_: it is -1 after a failed spawn or
 * once wait() has collected the exit status, and signal(), wait() and the destructor then leave
 * processes alone.
 */
#include "ovt_process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

extern char** environ;

namespace ovt::testing {
namespace {

std::string readFile(const std::filesystem::path& file) {
  std::ifstream in(file);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The binary under test: this build's, or $OVT_UNDER_TEST's (to run the suite against another build).
std::string binary() {
  const char* other = std::getenv("OVT_UNDER_TEST");
  // An empty OVT_UNDER_TEST counts as unset.
  return other && *other ? other : OVT_BINARY;
}

}  // namespace

OvtProcess::OvtProcess(const std::filesystem::path& dir, const std::string& name, const std::filesystem::path& home,
                       const std::vector<std::string>& args)
    : outFile_(dir / (name + ".out")), errFile_(dir / (name + ".err")) {
  const std::string program = binary();
  std::vector<std::string> all = {program, "--home", home.string()};
  all.insert(all.end(), args.begin(), args.end());
  std::vector<char*> argv;
  // These pointers go into the strings of `all`, which must not change or go away before the
  // spawn.
  for (auto& arg : all) argv.push_back(arg.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, outFile_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, errFile_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (::posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv.data(), environ) != 0) {
    ADD_FAILURE() << "cannot run " << program;
    pid_ = -1;
  }
  posix_spawn_file_actions_destroy(&actions);
}

OvtProcess::~OvtProcess() {
  // kill() with -1 would signal every process the user may signal, and with 0 the test's own
  // group.
  if (pid_ <= 0) return;
  ::kill(pid_, SIGKILL);
  ::waitpid(pid_, nullptr, 0);
}

void OvtProcess::signal(int number) const {
  if (pid_ > 0) ::kill(pid_, number);
}

long OvtProcess::peakResidentKib() const {
  std::ifstream status("/proc/" + std::to_string(pid_) + "/status");
  std::string line;
  while (pid_ > 0 && std::getline(status, line)) {
    // "VmHWM:" is six characters; stol skips the blanks and stops at the unit, so "VmHWM:  5120
    // kB" gives 5120.
    if (line.starts_with("VmHWM:")) return std::stol(line.substr(6));
  }
  return 0;
}

int OvtProcess::wait(std::chrono::milliseconds timeout) {
  const auto until = std::chrono::steady_clock::now() + timeout;
  while (pid_ > 0 && std::chrono::steady_clock::now() < until) {
    int status = 0;
    // WNOHANG makes waitpid return 0 while the child runs, so the loop can keep to its deadline.
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      // Once reaped, the number may be given to another process.
      pid_ = -1;
      return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return -1;
}

bool OvtProcess::waitForError(const std::string& text, std::chrono::milliseconds timeout) const {
  const auto until = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < until) {
    if (err().find(text) != std::string::npos) return true;
    // Reads stderr again, since the text may have been written between the check above and the
    // exit.
    if (pid_ <= 0 || ::waitpid(pid_, nullptr, WNOHANG) != 0) return err().find(text) != std::string::npos;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

std::string OvtProcess::out() const { return readFile(outFile_); }
std::string OvtProcess::err() const { return readFile(errFile_); }

}  // namespace ovt::testing
