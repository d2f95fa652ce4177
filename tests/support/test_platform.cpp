// SPDX-License-Identifier: Apache-2.0
#include "support/test_platform.h"

#include <unistd.h>

#include <cstdlib>
#include <string>

namespace ovt::testing {

TempDir::TempDir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "ovt-test-XXXXXX").string();
  // mkdtemp writes the unique name over the six X characters in place, so pattern then holds the
  // real path.
  if (!mkdtemp(pattern.data())) std::abort();
  path_ = pattern;
}

TempDir::~TempDir() {
  std::error_code ec;
  // The error_code overload reports failure without throwing, which a destructor must not do.
  std::filesystem::remove_all(path_, ec);
}

TestPlatform::TestPlatform() {
  platform.clock = clock;
  platform.log = log;
  platform.mainQueue = mainQueue;
  platform.documentsDirectory = documents.path();
}

void TestPlatform::install() { Platform::install(platform); }

}  // namespace ovt::testing
