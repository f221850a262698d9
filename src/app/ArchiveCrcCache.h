// The CRC-32s of files that went into zip archives, kept so that the next download of the same
// files sends them straight from the disk without reading them first.
#pragma once

#include <compare>
#include <cstdint>
#include <list>
#include <map>
#include <mutex>
#include <optional>

namespace httpserver {

/// Which version of which file: a file changed in place gets a new modification time.
struct TFileIdentity {
  std::uint64_t Device = 0;
  std::uint64_t Inode = 0;
  std::int64_t Size = 0;
  std::int64_t ModifiedNanoseconds = 0;
  auto operator<=>(const TFileIdentity&) const = default;
};

/// At most `capacity` CRC-32s; the one used longest ago goes first. Safe to use from any thread.
class TArchiveCrcCache {
 public:
  explicit TArchiveCrcCache(std::size_t capacity) : capacity_(capacity) {}
  std::optional<std::uint32_t> Find(const TFileIdentity& file);
  void Store(const TFileIdentity& file, std::uint32_t crc);
  std::size_t Count() const;

 private:
  using TOrder = std::list<TFileIdentity>;
  struct TItem {
    std::uint32_t Crc = 0;
    TOrder::iterator Place;
  };
  const std::size_t capacity_;
  mutable std::mutex lock_;
  std::map<TFileIdentity, TItem> items_;
  TOrder order_;  // most recently used first
};

}  // namespace httpserver
