// The notices of files that arrived by upload: gathered from connection threads, handed out at most
// once an interval, with a count when several came meanwhile.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

namespace httpserver {

class TArrivalNotices {
 public:
  explicit TArrivalNotices(std::chrono::milliseconds interval = std::chrono::seconds(1));

  /// A file named `name` (its last path segment is shown) of `size` bytes arrived from `peer`. Any
  /// thread.
  void Add(const std::string& name, std::int64_t size, const std::string& peer);
  /// The notice due at `now`: "Received photo.jpg, 3.2 MiB, from 192.168.1.20", or for several
  /// "Received 3 files, 9.6 MiB, the last photo.jpg from 192.168.1.20"; none while nothing arrived
  /// or the previous notice is younger than the interval.
  std::optional<std::string> Take(std::chrono::steady_clock::time_point now);

 private:
  const std::chrono::milliseconds interval_;
  std::mutex lock_;  // guards the members below
  int count_ = 0;
  std::int64_t bytes_ = 0;
  std::string lastName_;
  std::string lastPeer_;
  std::optional<std::chrono::steady_clock::time_point> lastShown_;
};

}  // namespace httpserver
