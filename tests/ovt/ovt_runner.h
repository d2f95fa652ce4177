// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "orvelant/capture/Capture.h"
#include "support/test_platform.h"

namespace ovt::testing {

// What one run of the binary gave.
struct OvtRun {
  int status = -1;  // the exit status; -1 when it did not exit normally
  std::string out;
  std::string err;

  std::vector<std::string> outLines() const;
  std::vector<std::string> errLines() const;
  // stdout as JSON lines.
  std::vector<nlohmann::json> json() const;
};

// Runs the ovt binary under test, each in a home of its own (a temporary directory) and
// with the time zone UTC, unless `env` says otherwise. Waits at most two minutes.
class Ovt {
 public:
  Ovt();
  const std::filesystem::path& home() const { return home_.path(); }
  // `args` come after "--home HOME".
  OvtRun operator()(const std::vector<std::string>& args) const;
  // The same, interrupted (SIGINT) as soon as it has written its first line to stdout.
  OvtRun interruptedAfterFirstLine(const std::vector<std::string>& args) const;
  // The same, with writes past `bytes` of any file failing (EFBIG) as on a full disk.
  OvtRun withFileSizeLimit(std::size_t bytes, const std::vector<std::string>& args) const;
  // Without --home, with extra environment variables.
  OvtRun bare(const std::vector<std::string>& args, const std::map<std::string, std::string>& env = {}) const;

 private:
  TempDir home_;
};

// A file of the shipped examples, or of the golden outputs of these tests.
std::filesystem::path shippedCapture(const std::string& name);
// The first `n` events of the shipped sensors capture (all of them advertisements).
std::vector<CaptureEvent> shippedEvents(std::size_t n);
std::string golden(const std::string& name);

}  // namespace ovt::testing
