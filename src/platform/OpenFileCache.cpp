/*
 * Answers an open with a shared descriptor when a fresh stat of the name matches the facts kept
 * with it, and otherwise opens the file and may keep it for the next caller. Hits take the lock
 * shared and touch only the atomic time of last use; adding and removing entries take it
 * exclusively. A background thread drops idle entries. Descriptors are moved out of the map under
 * the lock and let go after it, so a close does not hold up other threads.
 */
#include "platform/OpenFileCache.h"

#include <cerrno>
#include <vector>

namespace httpserver {

TOpenFileCache::TOpenFileCache(std::size_t capacity, std::chrono::milliseconds idleRelease)
    : capacity_(capacity),
      idleRelease_(idleRelease),
      releaser_([this](const std::stop_token& stop) { ReleaseIdle(stop); }) {}

TOpenFileCache::~TOpenFileCache() {
  // The stop request ends either of the releaser's waits, as both take its token; the join ends
  // its use of the map and lock before they are destroyed.
  releaser_.request_stop();
  releaser_.join();
}

void TOpenFileCache::ReleaseIdle(const std::stop_token& stop) {
  std::unique_lock<std::shared_mutex> lock(lock_);
  while (!stop.stop_requested()) {
    if (entries_.empty()) {
      // While nothing is held the thread sleeps without a timeout, until Keep adds a first entry
      // or a stop is asked for.
      kept_.wait(lock, stop, [this] { return !entries_.empty(); });
      continue;
    }
    // The predicate is always false, so notifications do not shorten this wait; only a stop does.
    // With 250 ms, an entry used 10 ms into a wait is 240 ms old at the first pass and stays, then
    // goes at the next, about 490 ms after its use.
    kept_.wait_for(lock, stop, idleRelease_, [] { return false; });
    std::vector<std::shared_ptr<const TSharedDescriptor>> released;
    const Clock::rep unusedSince = (Clock::now() - idleRelease_).time_since_epoch().count();
    for (auto it = entries_.begin(); it != entries_.end();) {
      if (it->second.LastUse.load(std::memory_order_relaxed) <= unusedSince) {
        released.push_back(std::move(it->second.Descriptor));
        it = entries_.erase(it);
      } else {
        ++it;
      }
    }
    // The descriptors close outside the lock.
    lock.unlock();
    released.clear();
    lock.lock();
  }
}

bool TOpenFileCache::SameFile(const struct stat& held, const struct stat& now) {
  // The change time also moves when a modification time is set back, so a rewrite that keeps size
  // and modification time still shows.
  return held.st_dev == now.st_dev && held.st_ino == now.st_ino && held.st_size == now.st_size &&
         held.st_mode == now.st_mode && held.st_mtim.tv_sec == now.st_mtim.tv_sec &&
         held.st_mtim.tv_nsec == now.st_mtim.tv_nsec && held.st_ctim.tv_sec == now.st_ctim.tv_sec &&
         held.st_ctim.tv_nsec == now.st_ctim.tv_nsec;
}

std::unique_ptr<TFileStream> TOpenFileCache::OpenForReading(const std::string& fileName, int& error) {
  error = 0;
  if (fileName.find('\0') != std::string::npos) {
    error = EINVAL;
    return nullptr;
  }
  struct stat now {};
  // The look at the name comes before the lock, so a slow disk does not hold up other threads.
  const bool seen = ::stat(fileName.c_str(), &now) == 0;
  if (!seen) error = errno;
  std::shared_ptr<const TSharedDescriptor> held;
  bool stale = false;
  {
    // Readers of the same files do not wait for one another.
    std::shared_lock<std::shared_mutex> guard(lock_);
    const auto found = entries_.find(fileName);
    if (found != entries_.end()) {
      if (seen && SameFile(found->second.Facts, now)) {
        // Relaxed order is enough: the time only ranks entries by age, and the lock guards the
        // rest of the entry.
        found->second.LastUse.store(Clock::now().time_since_epoch().count(), std::memory_order_relaxed);
        held = found->second.Descriptor;
      } else {
        stale = true;
      }
    }
  }
  if (stale) {
    // Changed or gone: a file removed from its folder is let go at once.
    std::shared_ptr<const TSharedDescriptor> dropped;  // closed after the lock is let go
    std::lock_guard<std::shared_mutex> guard(lock_);
    // The lock was free in between, so the entry is looked up and compared again; another thread
    // may have put a matching one in its place, which stays.
    const auto found = entries_.find(fileName);
    if (found != entries_.end() && !(seen && SameFile(found->second.Facts, now))) {
      dropped = std::move(found->second.Descriptor);
      entries_.erase(found);
    }
  }
  if (held) return TFileStream::ReadShared(fileName, std::move(held), now);
  if (!seen) return nullptr;

  std::unique_ptr<TFileStream> file = TFileStream::OpenForReading(fileName, error);
  // Kept with the facts of the look above, when the file opened is still the one looked at.
  if (file && file->OpenedRegular() && file->OpenedSize() <= kMaxFileSize &&
      file->OpenedDevice() == static_cast<std::uint64_t>(now.st_dev) &&
      file->OpenedInode() == static_cast<std::uint64_t>(now.st_ino) &&
      file->OpenedSize() == static_cast<std::int64_t>(now.st_size) &&
      file->OpenedModifiedNanoseconds() == TFileStream::ModifiedNanoseconds(now)) {
    Keep(fileName, file->ShareDescriptor(), now);
  }
  return file;
}

void TOpenFileCache::Keep(const std::string& fileName, std::shared_ptr<const TSharedDescriptor> descriptor,
                          const struct stat& facts) {
  if (capacity_ == 0) return;
  // Descriptors let go here close after the lock is let go.
  std::shared_ptr<const TSharedDescriptor> evicted;
  std::shared_ptr<const TSharedDescriptor> replaced;
  std::lock_guard<std::shared_mutex> guard(lock_);
  // Only a new name needs room; replacing a held one does not grow the map. At capacity 64, a 65th
  // name pushes out the entry used longest ago, found by a full scan.
  if (entries_.size() >= capacity_ && entries_.find(fileName) == entries_.end()) {
    auto oldest = entries_.begin();
    for (auto it = entries_.begin(); it != entries_.end(); ++it) {
      if (it->second.LastUse.load(std::memory_order_relaxed) <
          oldest->second.LastUse.load(std::memory_order_relaxed)) {
        oldest = it;
      }
    }
    evicted = std::move(oldest->second.Descriptor);
    entries_.erase(oldest);
  }
  const bool wasEmpty = entries_.empty();
  TEntry& entry = entries_[fileName];
  replaced = std::move(entry.Descriptor);
  entry.Descriptor = std::move(descriptor);
  entry.Facts = facts;
  entry.LastUse.store(Clock::now().time_since_epoch().count(), std::memory_order_relaxed);
  // The releaser waits for a notification only while the map is empty, so later additions need
  // none.
  if (wasEmpty) kept_.notify_one();
}

void TOpenFileCache::Clear() {
  std::unordered_map<std::string, TEntry> released;
  {
    std::lock_guard<std::shared_mutex> guard(lock_);
    released.swap(entries_);
  }
  // The descriptors close here, outside the lock.
}

std::size_t TOpenFileCache::Size() const {
  std::lock_guard<std::shared_mutex> guard(lock_);
  return entries_.size();
}

}  // namespace httpserver
