// Coded bodies kept in memory, so that a file asked for again is compressed once: bounded in bytes,
// the least recently used going first. Shared by every connection thread.
#pragma once

#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

namespace httpserver {

class TCompressionCache {
 public:
  /// 64 MiB unless the configuration says otherwise.
  static constexpr std::int64_t kDefaultCapacity = 64 * 1024 * 1024;
  /// The share of the capacity one body may take (one eighth); bigger ones are compressed as they are sent.
  static constexpr std::int64_t kEntryShare = 8;

  /// A cache holding at most `capacity` bytes of bodies and keys (0 or less: nothing is kept).
  explicit TCompressionCache(std::int64_t capacity = kDefaultCapacity);
  TCompressionCache(const TCompressionCache&) = delete;
  TCompressionCache& operator=(const TCompressionCache&) = delete;

  /// The largest body worth keeping: a share of the capacity.
  std::int64_t EntryLimit() const { return capacity_ / kEntryShare; }
  std::int64_t Capacity() const { return capacity_; }

  /// The body kept under the key (the file's entity tag and the coding), or none; a hit becomes
  /// the most recently used.
  std::shared_ptr<const std::string> Find(const std::string& key);
  /// Keeps the body under the key, replacing one kept there, and drops the least recently used
  /// bodies until everything fits. A body over EntryLimit is not kept. Bodies already handed out
  /// stay valid for their holders.
  void Store(const std::string& key, std::shared_ptr<const std::string> body);

  /// Bytes held now (bodies and keys).
  std::int64_t Size() const;
  /// Bodies held now.
  std::size_t Count() const;

 private:
  struct TEntry {
    std::string Key;
    std::shared_ptr<const std::string> Body;
    std::int64_t Cost() const { return static_cast<std::int64_t>(Key.size() + Body->size()); }
  };
  using TOrder = std::list<TEntry>;

  void Remove(TOrder::iterator entry);

  const std::int64_t capacity_;
  mutable std::mutex lock_;
  /// Most recently used first.
  TOrder order_;
  std::unordered_map<std::string, TOrder::iterator> index_;
  std::int64_t size_ = 0;
};

}  // namespace httpserver
