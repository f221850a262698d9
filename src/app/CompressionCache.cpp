/*
 * A recency list owns the entries, and a map finds each one's list position by key. One mutex
 * guards both and the byte total, which have to change together. Find moves a hit to the front,
 * while Store inserts there and evicts from the back.
 */
#include "app/CompressionCache.h"

#include <algorithm>

namespace httpserver {

TCompressionCache::TCompressionCache(std::int64_t capacity)
    : capacity_(std::max<std::int64_t>(capacity, 0)) {}

std::shared_ptr<const std::string> TCompressionCache::Find(const std::string& key) {
  std::lock_guard<std::mutex> guard(lock_);
  const auto found = index_.find(key);
  if (found == index_.end()) return nullptr;
  // splice relinks the node without copying it, so the iterator kept in index_ stays valid.
  order_.splice(order_.begin(), order_, found->second);
  return found->second->Body;
}

void TCompressionCache::Store(const std::string& key, std::shared_ptr<const std::string> body) {
  if (!body) return;
  TEntry entry{key, std::move(body)};
  if (entry.Cost() > EntryLimit()) return;
  std::lock_guard<std::mutex> guard(lock_);
  if (const auto found = index_.find(key); found != index_.end()) Remove(found->second);
  size_ += entry.Cost();
  order_.push_front(std::move(entry));
  index_.emplace(key, order_.begin());
  while (size_ > capacity_ && !order_.empty()) Remove(std::prev(order_.end()));
}

// Callers hold lock_. The list node is erased last, since its cost and key are still read before
// that.
void TCompressionCache::Remove(TOrder::iterator entry) {
  size_ -= entry->Cost();
  index_.erase(entry->Key);
  order_.erase(entry);
}

std::int64_t TCompressionCache::Size() const {
  std::lock_guard<std::mutex> guard(lock_);
  return size_;
}

std::size_t TCompressionCache::Count() const {
  std::lock_guard<std::mutex> guard(lock_);
  return order_.size();
}

}  // namespace httpserver
