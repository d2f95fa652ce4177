// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <filesystem>
#include <optional>

namespace ovt::testing {

// Store tests that need a process restart run their first half in a child process:
// the same test binary, filtered to the running test case, told by the environment
// which Documents directory to use.
//
//   if (auto documents = childDocuments()) { ...first process...; return; }
//   ASSERT_EQ(runCurrentTestInChild(dir), 0);
//   ...second process...

// The Documents directory given to this process by its parent, if it is such a child.
std::optional<std::filesystem::path> childDocuments();
// Runs the current test case in a child process with `documents`; its exit status
// (0 when the test case passed there).
int runCurrentTestInChild(const std::filesystem::path& documents);

}  // namespace ovt::testing
