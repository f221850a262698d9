// Waiting for a condition with a deadline, for tests that watch other threads.
#pragma once

#include <chrono>
#include <thread>

namespace httpserver::testing {

/// Polls `condition` every millisecond until it holds or `timeout` has passed; answers its last value.
template <class Condition>
bool WaitUntil(Condition&& condition, std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= deadline) return condition();
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

}  // namespace httpserver::testing
