// SPDX-License-Identifier: Apache-2.0
#include "store/write_turns.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <thread>

#include "support/test_platform.h"

namespace ovt::detail {
namespace {

using namespace std::chrono_literals;

// Each WriteTurns opens the lock file on its own, as another process does: their locks
// exclude each other even inside one process.
class WriteTurnsTest : public ::testing::Test {
 protected:
  std::filesystem::path lockFile() const { return directory.path() / "ServiceModel.sqlite-writers"; }
  testing::TempDir directory;
};

TEST_F(WriteTurnsTest, OneWriterAtATime) {
  WriteTurns a(lockFile()), b(lockFile());
  ASSERT_TRUE(a.take(1s));
  EXPECT_FALSE(b.take(20ms)) << "the turn is a's";
  a.release();
  EXPECT_TRUE(b.take(1s));
  b.release();
}

TEST_F(WriteTurnsTest, AWriterComingBackQueuesBehindTheOneWaiting) {
  WriteTurns a(lockFile()), b(lockFile());
  ASSERT_TRUE(a.take(1s));
  std::promise<void> bHasTurn, bMayRelease;
  std::atomic<bool> bWaiting{false};
  std::jthread other([&] {
    bWaiting = true;
    EXPECT_TRUE(b.take(10s));
    bHasTurn.set_value();
    bMayRelease.get_future().wait();
    b.release();
  });
  // b queues at the turnstile, the lock file's first byte: wait until it holds it.
  const int fd = ::open(lockFile().c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  auto turnstileHeld = [fd] {
    struct flock lock {};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    lock.l_start = 0;
    lock.l_len = 1;
    return fcntl(fd, F_OFD_GETLK, &lock) == 0 && lock.l_type != F_UNLCK;
  };
  while (!bWaiting) std::this_thread::yield();
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (!turnstileHeld() && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
  ::close(fd);
  // a writes again at once: without turns it would take the lock back before b wakes.
  a.release();
  EXPECT_FALSE(a.take(200ms)) << "b waited first";
  bHasTurn.get_future().wait();
  bMayRelease.set_value();
  other.join();
  EXPECT_TRUE(a.take(1s));
  a.release();
}

TEST_F(WriteTurnsTest, WithoutALockFileTurnsAreNotTaken) {
  WriteTurns nowhere(directory.path() / "missing" / "ServiceModel.sqlite-writers");
  EXPECT_TRUE(nowhere.take(0ms));
  nowhere.release();
}

}  // namespace
}  // namespace ovt::detail
