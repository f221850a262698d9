/*
 * A least-recently-used cache: a map finds the entry, and a list holds the order of use, with both
 * changed under one lock.
 */
#include "app/ArchiveCrcCache.h"

namespace httpserver {

std::optional<std::uint32_t> TArchiveCrcCache::Find(const TFileIdentity& file) {
  std::lock_guard<std::mutex> guard(lock_);
  const auto found = items_.find(file);
  if (found == items_.end()) return std::nullopt;
  // splice moves the node without invalidating iterators, so the stored Place stays valid.
  order_.splice(order_.begin(), order_, found->second.Place);
  return found->second.Crc;
}

void TArchiveCrcCache::Store(const TFileIdentity& file, std::uint32_t crc) {
  std::lock_guard<std::mutex> guard(lock_);
  if (capacity_ == 0) return;
  const auto found = items_.find(file);
  if (found != items_.end()) {
    found->second.Crc = crc;
    order_.splice(order_.begin(), order_, found->second.Place);
    return;
  }
  if (items_.size() >= capacity_) {
    // The map entry goes first, because its key is read from the list node that pop_back destroys.
    items_.erase(order_.back());
    order_.pop_back();
  }
  order_.push_front(file);
  items_.emplace(file, TItem{crc, order_.begin()});
}

std::size_t TArchiveCrcCache::Count() const {
  std::lock_guard<std::mutex> guard(lock_);
  return items_.size();
}

}  // namespace httpserver
