// Locks and lists shared between threads.
#pragma once

#include <algorithm>
#include <cstddef>
#include <mutex>
#include <vector>

namespace httpserver {

/// Re-entrant mutual-exclusion lock: the thread holding it may take it again. Take it with RAII guards
/// (`std::lock_guard<TIdCriticalSection>`).
using TIdCriticalSection = std::recursive_mutex;

/// A list of pointers guarded by its own re-entrant lock. Holds references only: it never destroys
/// its items.
template <class T>
class TIdThreadSafeList {
 public:
  /// The list while its lock is held; the lock is released when this goes out of scope.
  class TLocked {
   public:
    explicit TLocked(TIdThreadSafeList& owner) : lock_(owner.lock_), items_(owner.items_) {}
    std::vector<T*>& operator*() { return items_; }
    std::vector<T*>* operator->() { return &items_; }

   private:
    std::unique_lock<TIdCriticalSection> lock_;
    std::vector<T*>& items_;
  };

  /// Takes the lock and gives access to the items until the result goes out of scope.
  TLocked LockList() { return TLocked(*this); }

  void Add(T* item) {
    std::lock_guard<TIdCriticalSection> guard(lock_);
    items_.push_back(item);
  }

  /// Removes the first occurrence of `item`, if present.
  void Remove(T* item) {
    std::lock_guard<TIdCriticalSection> guard(lock_);
    auto it = std::find(items_.begin(), items_.end(), item);
    if (it != items_.end()) items_.erase(it);
  }

  void Clear() {
    std::lock_guard<TIdCriticalSection> guard(lock_);
    items_.clear();
  }

  std::size_t Count() {
    std::lock_guard<TIdCriticalSection> guard(lock_);
    return items_.size();
  }

  bool IsEmpty() { return Count() == 0; }

  /// The list holds fewer than `limit` items, answered under the lock.
  bool IsCountLessThan(std::size_t limit) { return Count() < limit; }

  bool Contains(T* item) {
    std::lock_guard<TIdCriticalSection> guard(lock_);
    return std::find(items_.begin(), items_.end(), item) != items_.end();
  }

 private:
  TIdCriticalSection lock_;
  std::vector<T*> items_;
};

}  // namespace httpserver
