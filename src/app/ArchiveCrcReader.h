// The CRC-32s a zip answer needs before each member's contents and in its closing index: remembered
// ones at once, the others read from the members' files. With many bytes to read, a thread of the
// answer's own reads them ahead of the sending, in the order the answer needs them: the sending of a
// member waits on the client and leaves a core idle, in which the next members' CRC-32s are read.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <stop_token>
#include <thread>
#include <vector>

#include "app/ArchiveLayout.h"

namespace httpserver {

class TArchiveCrcCache;

class TArchiveCrcReader {
 public:
  /// Bytes read ahead of the member being sent, at most (beyond the next member).
  static constexpr std::int64_t kReadAhead = 64 * 1024 * 1024;
  /// Fewer bytes to read than this are read when asked, without a thread.
  static constexpr std::int64_t kThreadFrom = 4 * 1024 * 1024;

  /// `members` outlive the reader. The answer starts at member `first` (a resumed download starts
  /// part-way) and needs the members before it last, for the closing index. Every CRC-32 read is
  /// remembered in `cache`.
  TArchiveCrcReader(const std::vector<TArchiveMember>& members, std::size_t first, TArchiveCrcCache& cache);
  /// Stops the reading thread and waits for it.
  ~TArchiveCrcReader();
  TArchiveCrcReader(const TArchiveCrcReader&) = delete;
  TArchiveCrcReader& operator=(const TArchiveCrcReader&) = delete;

  /// The CRC-32 of the member's contents; waits while the thread reads it. Raises
  /// EArchiveMemberChanged when its file is no longer the version planned.
  std::uint32_t Crc(std::size_t member);

 private:
  static constexpr std::size_t kNoSlot = static_cast<std::size_t>(-1);

  /// Reads the member's file for its CRC-32 and remembers it; stops early (none) when asked to.
  std::optional<std::uint32_t> Read(const TArchiveMember& member, const std::stop_token& stop);
  void ReadAhead(const std::stop_token& stop);

  const std::vector<TArchiveMember>& members_;
  TArchiveCrcCache& cache_;
  /// The members to read, in the order they are needed, and each member's place among them.
  std::vector<std::size_t> order_;
  std::vector<std::size_t> slotOf_;
  /// Bytes of the members before each place in order_ (one more entry than order_).
  std::vector<std::int64_t> bytesBefore_;

  std::mutex lock_;
  std::condition_variable_any changed_;
  std::vector<std::optional<std::uint32_t>> read_;  // by place in order_
  std::size_t asked_ = 0;                           // places up to here have been asked for
  bool ended_ = false;                              // the thread reads no more
  std::jthread thread_;                             // last: stopped and joined first
};

}  // namespace httpserver
