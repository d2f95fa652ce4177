// SPDX-License-Identifier: Apache-2.0
#include "support/store_child_process.h"

#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

extern char** environ;

namespace ovt::testing {
namespace {
constexpr char kDocumentsVariable[] = "OVT_TEST_CHILD_DOCUMENTS";
}

std::optional<std::filesystem::path> childDocuments() {
  const char* value = std::getenv(kDocumentsVariable);
  // An empty variable counts as unset, so the process then acts as the parent.
  if (!value || !*value) return std::nullopt;
  return std::filesystem::path(value);
}

int runCurrentTestInChild(const std::filesystem::path& documents) {
  const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
  std::string filter = std::string("--gtest_filter=") + test->test_suite_name() + "." + test->name();
  std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  std::vector<char*> argv{self.data(), filter.data(), nullptr};

  std::vector<std::string> variables;
  for (char** e = environ; *e; ++e) variables.emplace_back(*e);
  variables.push_back(std::string(kDocumentsVariable) + "=" + documents.string());
  std::vector<char*> envp;
  // Pointers are taken only once variables is complete, since a growing vector moves its strings
  // and would leave them dangling.
  for (auto& v : variables) envp.push_back(v.data());
  envp.push_back(nullptr);

  pid_t pid = 0;
  if (posix_spawn(&pid, self.c_str(), nullptr, nullptr, argv.data(), envp.data()) != 0) return -1;
  int status = 0;
  if (waitpid(pid, &status, 0) != pid) return -1;
  // A child killed by a signal gives 128 plus its number, so SIGKILL (9) gives 137 and cannot pass
  // for 0. A failed spawn or wait gives -1.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

}  // namespace ovt::testing
