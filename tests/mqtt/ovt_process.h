// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

namespace ovt::testing {

// The ovt binary under test (this build's, or $OVT_UNDER_TEST) running in the background, its stdout and stderr in files.
// Killed with SIGKILL if still running when the object goes.
class OvtProcess {
 public:
  // Runs `ovt --home HOME ARGS...`; `name` names its output files in `dir`.
  OvtProcess(const std::filesystem::path& dir, const std::string& name, const std::filesystem::path& home,
             const std::vector<std::string>& args);
  // Runs `argv` as it is: a program that runs ovt in its place (argv[0] a path).
  OvtProcess(const std::filesystem::path& dir, const std::string& name, std::vector<std::string> argv);
  ~OvtProcess();
  OvtProcess(const OvtProcess&) = delete;
  OvtProcess& operator=(const OvtProcess&) = delete;

  void signal(int number) const;
  // Its peak resident memory so far, in KiB (0 once it has ended).
  long peakResidentKib() const;
  // Its exit status, -1 when it did not exit within `timeout` (or ended by a signal).
  int wait(std::chrono::milliseconds timeout = std::chrono::seconds(60));
  // Waits until stderr holds `text`; false when `timeout` passed or the process ended first.
  bool waitForError(const std::string& text, std::chrono::milliseconds timeout = std::chrono::seconds(20)) const;
  std::string out() const;
  std::string err() const;
  // For reading its /proc entries while it runs.
  pid_t pid() const { return pid_; }

 private:
  std::filesystem::path outFile_;
  std::filesystem::path errFile_;
  pid_t pid_ = -1;
};

}  // namespace ovt::testing
