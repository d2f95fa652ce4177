// SPDX-License-Identifier: Apache-2.0
#include "store/write_turns.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <thread>

namespace ovt::detail {
namespace {

constexpr off_t kTurnstileByte = 0;
constexpr off_t kWriterByte = 1;

// Sets (F_WRLCK) or clears (F_UNLCK) the lock on `byte` without waiting.
bool lockByte(int fd, off_t byte, short type) {
  struct flock lock {};
  lock.l_type = type;
  lock.l_whence = SEEK_SET;
  lock.l_start = byte;
  lock.l_len = 1;
  while (fcntl(fd, F_OFD_SETLK, &lock) != 0) {
    if (errno != EINTR) return false;
  }
  return true;
}

// Takes the lock on `byte`, polling with a pause that grows from 20 us to 1 ms, until
// `deadline`. A holder keeps it for one short transaction, so the pauses stay short.
bool waitForByte(int fd, off_t byte, std::chrono::steady_clock::time_point deadline) {
  auto pause = std::chrono::microseconds(20);
  while (!lockByte(fd, byte, F_WRLCK)) {
    if (errno != EAGAIN && errno != EACCES) return false;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(pause);
    pause = std::min<std::chrono::microseconds>(pause * 2, std::chrono::milliseconds(1));
  }
  return true;
}

}  // namespace

WriteTurns::WriteTurns(const std::filesystem::path& lockFile)
    : fd_(::open(lockFile.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644)) {}

WriteTurns::~WriteTurns() {
  release();
  if (fd_ >= 0) ::close(fd_);
}

bool WriteTurns::take(std::chrono::milliseconds limit) {
  if (fd_ < 0) return true;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  if (!waitForByte(fd_, kTurnstileByte, deadline)) return false;
  held_ = waitForByte(fd_, kWriterByte, deadline);
  lockByte(fd_, kTurnstileByte, F_UNLCK);
  return held_;
}

void WriteTurns::release() {
  if (!held_) return;
  lockByte(fd_, kWriterByte, F_UNLCK);
  held_ = false;
}

}  // namespace ovt::detail
