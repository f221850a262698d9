// Keeps recently read files open, so that a file asked for again costs one look at its name.
#pragma once

#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <stop_token>
#include <string>
#include <thread>
#include <unordered_map>

#include "platform/Classes.h"

namespace httpserver {

/// Descriptors of recently opened regular files, shared by every thread that reads them.
///
/// Opening a file costs an open, an fstat and a close; a file found here costs one stat of its
/// name. A descriptor is used again only while its name still leads to the same file (device and
/// inode) with the same size, mode, modification and change times, so a reader gets the same file,
/// the same facts and the same bytes as a fresh open would give. A name that cannot be looked at
/// gets the error of that look; anything else (a folder, a file that changed) is opened as
/// TFileStream::OpenForReading opens it.
///
/// Holds at most `capacity` descriptors, of files up to kMaxFileSize bytes (large files gain
/// nothing, and a file removed from its folder keeps its disk space while it is held). A descriptor
/// unused for `idleRelease` is let go by the cache's own thread, so a server that has nothing to do
/// holds no file open. Clear() lets every descriptor go; a stream still reading keeps its own until
/// it ends.
class TOpenFileCache {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::size_t kDefaultCapacity = 64;
  static constexpr std::int64_t kMaxFileSize = 1024 * 1024;
  static constexpr std::chrono::milliseconds kDefaultIdleRelease{250};

  explicit TOpenFileCache(std::size_t capacity = kDefaultCapacity,
                          std::chrono::milliseconds idleRelease = kDefaultIdleRelease);
  ~TOpenFileCache();
  TOpenFileCache(const TOpenFileCache&) = delete;
  TOpenFileCache& operator=(const TOpenFileCache&) = delete;

  /// As TFileStream::OpenForReading: the file opened for reading, or nullptr with the system's
  /// error code in `error`. Any thread.
  std::unique_ptr<TFileStream> OpenForReading(const std::string& fileName, int& error);
  /// Lets every held descriptor go. Any thread.
  void Clear();
  /// How many descriptors are held.
  std::size_t Size() const;

 private:
  struct TEntry {
    std::shared_ptr<const TSharedDescriptor> Descriptor;
    struct stat Facts {};
    /// Clock::now() of the last use, as a count: hits update it under the shared lock.
    std::atomic<Clock::rep> LastUse{0};
  };

  static bool SameFile(const struct stat& held, const struct stat& now);
  void Keep(const std::string& fileName, std::shared_ptr<const TSharedDescriptor> descriptor,
            const struct stat& facts);
  /// The cache's thread: lets go of descriptors unused for idleRelease_ while any are held.
  void ReleaseIdle(const std::stop_token& stop);

  const std::size_t capacity_;
  const std::chrono::milliseconds idleRelease_;
  mutable std::shared_mutex lock_;
  std::condition_variable_any kept_;  // a descriptor came to be held
  std::unordered_map<std::string, TEntry> entries_;
  std::jthread releaser_;  // last: it starts once everything it uses is there
};

}  // namespace httpserver
