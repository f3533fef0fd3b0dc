// A bounded wait on a condition that gives no notice when it changes (a
// file a child process writes, a server's list of sessions, a count kept by
// another thread).
#pragma once

#include <chrono>
#include <thread>

namespace wextest {

// Polls until the condition holds; false when it still does not at the end.
template <typename Condition>
bool waitUntil(Condition&& condition,
               std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= deadline) return condition();
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

}  // namespace wextest
