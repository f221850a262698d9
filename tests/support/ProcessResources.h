// Threads and open descriptors of a running process, read from /proc, for tests that check that a
// server gives back everything a connection took.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

namespace httpserver::testing {

/// A snapshot of what a process holds.
struct ProcessResources {
  int Threads = -1;
  int Descriptors = -1;

  bool operator==(const ProcessResources&) const = default;
  /// Neither count is above the other's.
  bool AtMost(const ProcessResources& limit) const {
    return Threads <= limit.Threads && Descriptors <= limit.Descriptors;
  }
  /// "N threads, M descriptors", for failure messages.
  std::string Text() const {
    return std::to_string(Threads) + " threads, " + std::to_string(Descriptors) + " descriptors";
  }
};

/// Entries of /proc/`pid`/`folder`; -1 when the folder cannot be read (the process has gone).
inline int CountProcEntries(pid_t pid, const char* folder) {
  std::error_code error;
  std::filesystem::directory_iterator it("/proc/" + std::to_string(pid) + "/" + folder, error);
  if (error) return -1;
  int count = 0;
  for (const auto end = std::filesystem::directory_iterator(); it != end; it.increment(error)) {
    if (error) return -1;
    ++count;
  }
  return count;
}

/// Open sockets of `pid` (descriptors that name a socket); -1 when the process has gone.
inline int CountSockets(pid_t pid) {
  std::error_code error;
  std::filesystem::directory_iterator it("/proc/" + std::to_string(pid) + "/fd", error);
  if (error) return -1;
  int count = 0;
  for (const auto end = std::filesystem::directory_iterator(); it != end; it.increment(error)) {
    if (error) return -1;
    const auto target = std::filesystem::read_symlink(it->path(), error);
    if (!error && target.native().starts_with("socket:")) ++count;
  }
  return count;
}

/// Threads (/proc/PID/task) and open descriptors (/proc/PID/fd) of `pid` now.
inline ProcessResources ResourcesOf(pid_t pid) {
  return ProcessResources{CountProcEntries(pid, "task"), CountProcEntries(pid, "fd")};
}

/// Samples `pid` until two samples `interval` apart agree, so that threads that are just ending
/// are not counted; answers the last sample (possibly unsettled at the deadline).
inline ProcessResources SettledResourcesOf(
    pid_t pid, std::chrono::milliseconds interval = std::chrono::milliseconds(200),
    std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  ProcessResources last = ResourcesOf(pid);
  while (std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(interval);
    const ProcessResources now = ResourcesOf(pid);
    if (now == last) return now;
    last = now;
  }
  return last;
}

/// Waits until `pid` holds no more threads and descriptors than `limit`; answers the last sample.
inline ProcessResources WaitForResourcesAtMost(pid_t pid, const ProcessResources& limit,
                                               std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  ProcessResources now = ResourcesOf(pid);
  while (!now.AtMost(limit) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    now = ResourcesOf(pid);
  }
  return now;
}

}  // namespace httpserver::testing
