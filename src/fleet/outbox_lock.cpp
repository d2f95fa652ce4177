// SPDX-License-Identifier: Apache-2.0
#include "fleet/outbox_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace ovt::fleet::detail {
namespace {

// Guards the outbox with an exclusive flock on a file whose text is the holder's name. The
// constructor opens the file, tries the lock without waiting and writes its name once it has it.
// When the lock is taken, it reads the name left there through readHolder() and puts it in the
// exception.
std::string readHolder(int fd) {
  char text[256] = {};
  const ssize_t n = ::pread(fd, text, sizeof text - 1, 0);
  std::string holder(text, n > 0 ? static_cast<std::size_t>(n) : 0);
  while (!holder.empty() && (holder.back() == '\n' || holder.back() == '\0')) holder.pop_back();
  return holder.empty() ? "another process" : holder;
}

}  // namespace

// Opened without O_TRUNC, since a process that is then refused must not wipe the holder's name.
// O_CLOEXEC keeps a program started from this one from inheriting the descriptor, and the lock
// with it.
OutboxLock::OutboxLock(const std::filesystem::path& file, const std::string& holder)
    : fd_(::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644)) {
  if (fd_ < 0) throw std::runtime_error(fmt::format("cannot open the lock file {}: {}", file.string(), std::strerror(errno)));
  int rc = 0;
  while ((rc = ::flock(fd_, LOCK_EX | LOCK_NB)) != 0 && errno == EINTR) {
  }
  if (rc != 0) {
    // Kept at once, as the read and the close below may change errno.
    const int error = errno;
    const std::string owner = error == EWOULDBLOCK ? readHolder(fd_) : std::string();
    ::close(fd_);
    if (error == EWOULDBLOCK) throw std::runtime_error(fmt::format("the outbox is in use by {} ({})", owner, file.string()));
    throw std::runtime_error(fmt::format("cannot lock {}: {}", file.string(), std::strerror(error)));
  }
  const std::string line = holder + '\n';
  // Best effort: without its label the lock still holds, and a second process says "another process".
  [[maybe_unused]] const bool labelled =
      ::ftruncate(fd_, 0) == 0 && ::pwrite(fd_, line.data(), line.size(), 0) == static_cast<ssize_t>(line.size());
}

// The name stays in the file too, but it is read only when the lock is refused.
OutboxLock::~OutboxLock() {
  ::close(fd_);  // drops the lock; the file stays, for the next holder
}

}  // namespace ovt::fleet::detail
