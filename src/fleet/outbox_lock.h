// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <filesystem>
#include <string>

namespace ovt::fleet::detail {

// The outbox's lock file: held by one process at a time for as long as the object lives
// (an flock, so the kernel lets it go when the holder dies, even by SIGKILL). The file
// names its holder, so that a second process can say who has it.
class OutboxLock {
 public:
  // Throws std::runtime_error naming the file and its holder when another holds it.
  OutboxLock(const std::filesystem::path& file, const std::string& holder);
  ~OutboxLock();
  OutboxLock(const OutboxLock&) = delete;
  OutboxLock& operator=(const OutboxLock&) = delete;

 private:
  int fd_ = -1;
};

}  // namespace ovt::fleet::detail
