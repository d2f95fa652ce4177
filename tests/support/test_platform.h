// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <filesystem>
#include <memory>

#include "orvelant/platform/Platform.h"

namespace ovt::testing {

// A temporary directory, removed with everything in it when the object goes.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// What most tests install: a manual clock, a capturing log, a temporary Documents
// directory and a threaded main queue (so that advance() runs timer callbacks before
// it returns). Add the centrals and location services a test needs to `platform`
// before install().
struct TestPlatform {
  TempDir documents;
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  std::shared_ptr<CapturingLogSink> log = std::make_shared<CapturingLogSink>();
  std::shared_ptr<DispatchQueue> mainQueue = DispatchQueue::create("main");
  Platform platform;

  TestPlatform();
  // Installs `platform` as the process-wide one.
  void install();
};

}  // namespace ovt::testing
