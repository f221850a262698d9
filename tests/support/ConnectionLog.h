// Counting the connection lines that the headless server logs ("User logged in", "User logged out"),
// for tests that check every connection ends once.
#pragma once

#include <algorithm>
#include <chrono>
#include <string>
#include <string_view>
#include <thread>

#include "support/HeadlessServer.h"

namespace httpserver::testing {

inline constexpr std::string_view kLoggedInLine = "User logged in";
inline constexpr std::string_view kLoggedOutLine = "User logged out";

/// Log lines of `server` so far that end with `suffix`.
inline std::size_t CountLinesEnding(HeadlessServer& server, std::string_view suffix) {
  const auto lines = server.Lines();
  return static_cast<std::size_t>(std::count_if(
      lines.begin(), lines.end(), [&](const std::string& line) { return line.ends_with(suffix); }));
}

/// Waits until `server` has logged at least `count` lines ending with `suffix`; false at the deadline.
inline bool WaitForLinesEnding(HeadlessServer& server, std::string_view suffix, std::size_t count,
                               std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (CountLinesEnding(server, suffix) < count) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return true;
}

/// Waits until every connection that was logged in has been logged out; false at the deadline.
inline bool WaitUntilAllLoggedOut(HeadlessServer& server,
                                  std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (CountLinesEnding(server, kLoggedOutLine) != CountLinesEnding(server, kLoggedInLine)) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return true;
}

}  // namespace httpserver::testing
