#include "interrupt.h"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <ctime>

namespace ovt::tool {

InterruptWatcher::InterruptWatcher() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  thread_ = std::thread([this, set] {
    const timespec tick{0, 100'000'000};
    while (!done_) {
      if (sigtimedwait(&set, nullptr, &tick) >= 0) interrupted();
    }
  });
}

InterruptWatcher::~InterruptWatcher() {
  done_ = true;
  thread_.join();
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
