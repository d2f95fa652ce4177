// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <functional>
#include <mutex>
#include <thread>

namespace ovt::tool {

// Turns the first SIGINT or SIGTERM into a call of a handler, on a thread of its own;
// a second one ends the process at once. Make it before any other thread starts, so
// that every thread leaves these signals to it.
class InterruptWatcher {
 public:
  // While it lives, interrupts call its handler. Make it after what the handler uses.
  class Handling {
   public:
    ~Handling() { watcher_.setHandler(nullptr); }
    Handling(const Handling&) = delete;
    Handling& operator=(const Handling&) = delete;

   private:
    friend class InterruptWatcher;
    explicit Handling(InterruptWatcher& watcher) : watcher_(watcher) {}
    InterruptWatcher& watcher_;
  };

  InterruptWatcher();
  ~InterruptWatcher();
  InterruptWatcher(const InterruptWatcher&) = delete;
  InterruptWatcher& operator=(const InterruptWatcher&) = delete;

  // Sets what an interrupt does; `handler` runs at once when one came already.
  [[nodiscard]] Handling handleWith(std::function<void()> handler);

 private:
  void setHandler(std::function<void()> handler);
  void interrupted();

  std::mutex mutex_;  // held while the handler runs, so that it is never called after its Handling went
  std::function<void()> handler_;
  bool interrupted_ = false;
  int signals_ = -1;  // a signalfd of SIGINT and SIGTERM
  int wake_ = -1;     // an eventfd: written when the watcher goes
  std::thread thread_;
};

}  // namespace ovt::tool
