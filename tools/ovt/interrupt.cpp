// SPDX-License-Identifier: Apache-2.0
#include "interrupt.h"

#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <system_error>

namespace ovt::tool {
namespace {

int checked(int fd, const char* what) {
  if (fd < 0) throw std::system_error(errno, std::generic_category(), what);
  return fd;
}

}  // namespace

// The thread sleeps in poll() on the blocked signals (a signalfd) and on a wake-up
// descriptor that the destructor writes, so it ends as soon as it is told to, without
// a polling period.
InterruptWatcher::InterruptWatcher() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  signals_ = checked(signalfd(-1, &set, SFD_CLOEXEC), "signalfd");
  wake_ = checked(eventfd(0, EFD_CLOEXEC), "eventfd");
  thread_ = std::thread([this] {
    pollfd fds[] = {{signals_, POLLIN, 0}, {wake_, POLLIN, 0}};
    for (;;) {
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      if (fds[1].revents != 0) return;
      signalfd_siginfo info;
      if (fds[0].revents != 0 && ::read(signals_, &info, sizeof info) == sizeof info) interrupted();
    }
  });
}

InterruptWatcher::~InterruptWatcher() {
  const std::uint64_t one = 1;
  [[maybe_unused]] const auto written = ::write(wake_, &one, sizeof one);  // adds to a counter: cannot block
  thread_.join();
  ::close(wake_);
  ::close(signals_);
}

InterruptWatcher::Handling InterruptWatcher::handleWith(std::function<void()> handler) {
  setHandler(std::move(handler));
  return Handling(*this);
}

void InterruptWatcher::setHandler(std::function<void()> handler) {
  std::lock_guard lock(mutex_);
  handler_ = std::move(handler);
  if (interrupted_ && handler_) handler_();
}

void InterruptWatcher::interrupted() {
  std::lock_guard lock(mutex_);
  if (interrupted_) _exit(130);
  interrupted_ = true;
  if (handler_) handler_();
}

}  // namespace ovt::tool
