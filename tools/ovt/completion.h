// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "command.h"

namespace ovt::tool {

// What a completion callback of the library handed over.
template <typename Result>
struct Completed {
  bool immediate = false;        // called on the calling thread (a result), not on the main queue
  std::optional<Result> result;  // none for a null argument
};

// Runs a library read whose completion takes `const Result*`: called at once with a
// result, or later on the main queue with null (an empty log, a missing tag key).
// `start` gets the callback to pass on. Waits for the completion either way.
template <typename Result, typename Start>
Completed<Result> awaitCompletion(Start start) {
  struct State {
    std::mutex mutex;
    std::condition_variable done;
    bool called = false;
    Completed<Result> completed;
  };
  auto state = std::make_shared<State>();
  // Told apart by the thread, not by time: the main queue may answer before the read returns.
  start([state, caller = std::this_thread::get_id()](const Result* result) {
    std::lock_guard lock(state->mutex);
    state->called = true;
    state->completed.immediate = std::this_thread::get_id() == caller;
    if (result) state->completed.result = *result;
    state->done.notify_all();
  });
  std::unique_lock lock(state->mutex);
  if (!state->done.wait_for(lock, std::chrono::seconds(30), [&] { return state->called; })) {
    throw Failure("the library did not answer");
  }
  return state->completed;
}

}  // namespace ovt::tool
