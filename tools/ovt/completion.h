#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>

#include "command.h"

namespace ovt::tool {

// What a completion callback of the library handed over.
template <typename Result>
struct Completed {
  bool immediate = false;        // called on the calling thread, before the read returned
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
  bool returned = false;
  start([state, &returned](const Result* result) {
    std::lock_guard lock(state->mutex);
    state->called = true;
    state->completed.immediate = !returned;
    if (result) state->completed.result = *result;
    state->done.notify_all();
  });
  std::unique_lock lock(state->mutex);
  returned = true;
  if (!state->done.wait_for(lock, std::chrono::seconds(30), [&] { return state->called; })) {
    throw Failure("the library did not answer");
  }
  return state->completed;
}

}  // namespace ovt::tool
