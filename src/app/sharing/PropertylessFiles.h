// The files and folders known to hold no dead properties, so that a folder's PROPFIND asks the file
// system for properties only where there may be some.
#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <vector>

namespace httpserver {

/// Remembers entries that held no dead properties, by device, inode and change time. Every change of
/// an extended attribute moves the change time, so an entry found here with the change time it has now
/// still holds none. Bounded (kMostRemembered); when full it forgets everything and starts again.
/// Safe to use from several threads.
class TPropertylessFiles {
 public:
  /// At most this many entries are remembered (24 bytes each, in a table at most 4/3 as large).
  static constexpr std::size_t kMostRemembered = 3 << 16;

  /// Whether the entry that `info` describes is known to hold no properties.
  bool Known(const struct stat& info) const;
  /// Records that the entry held no properties when looked at, after `info` was taken. An entry
  /// changed within the last seconds is not recorded: on a file system whose clock ticks coarsely, a
  /// property set in the same tick would leave the change time as it was.
  void Remember(const struct stat& info);

 private:
  struct TKey {
    std::uint64_t Device = 0;
    std::uint64_t Inode = 0;
    std::int64_t Changed = 0;  // nanoseconds; 0 marks a free slot (no real entry has it)
    bool operator==(const TKey&) const = default;
  };
  static TKey KeyOf(const struct stat& info);
  std::size_t SlotOf(const TKey& key) const;
  void Grow();

  mutable std::mutex mutex_;
  std::vector<TKey> slots_;  // open addressing, linear probing; the size is a power of two
  std::size_t used_ = 0;
};

}  // namespace httpserver
