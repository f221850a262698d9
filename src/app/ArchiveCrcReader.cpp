#include "app/ArchiveCrcReader.h"

#include <algorithm>
#include <memory>

#include "app/ArchiveCrcCache.h"
#include "app/ArchiveMembers.h"
#include "app/Crc32.h"
#include "platform/Classes.h"

namespace httpserver {

namespace {

/// Bytes read at a time: small enough to stay in the processor's cache between the copy from the
/// file and the CRC's pass over it.
constexpr std::int64_t kReadPiece = 256 * 1024;

TFileIdentity IdentityOf(const TArchiveMember& member) {
  return {member.Device, member.Inode, member.Size, member.ModifiedNanoseconds};
}

}  // namespace

TArchiveCrcReader::TArchiveCrcReader(const std::vector<TArchiveMember>& members, std::size_t first,
                                     TArchiveCrcCache& cache)
    : members_(members), cache_(cache), slotOf_(members.size(), kNoSlot) {
  bytesBefore_.push_back(0);
  const auto consider = [&](std::size_t member) {
    const TArchiveMember& item = members_[member];
    if (item.Folder || item.Size == 0 || cache_.Find(IdentityOf(item))) return;
    slotOf_[member] = order_.size();
    order_.push_back(member);
    bytesBefore_.push_back(bytesBefore_.back() + item.Size);
  };
  first = std::min(first, members.size());
  for (std::size_t member = first; member < members.size(); ++member) consider(member);
  for (std::size_t member = 0; member < first; ++member) consider(member);
  read_.resize(order_.size());
  // One member cannot overlap anything: its CRC-32 is needed before its first byte goes out.
  if (order_.size() > 1 && bytesBefore_.back() >= kThreadFrom) {
    thread_ = std::jthread([this](std::stop_token stop) { ReadAhead(stop); });
  } else {
    ended_ = true;
  }
}

TArchiveCrcReader::~TArchiveCrcReader() {
  if (thread_.joinable()) {
    thread_.request_stop();
    thread_.join();
  }
}

std::optional<std::uint32_t> TArchiveCrcReader::Read(const TArchiveMember& member,
                                                     const std::stop_token& stop) {
  const std::unique_ptr<TFileStream> file = OpenPlannedMember(member);
  // No larger than the file: an archive of many small files reads them all.
  std::vector<unsigned char> buffer(
      static_cast<std::size_t>(std::clamp<std::int64_t>(member.Size, 1, kReadPiece)));
  std::uint32_t crc = 0;
  std::int64_t left = member.Size;
  while (left > 0) {
    if (stop.stop_requested()) return std::nullopt;
    const std::int64_t got = file->Read(buffer.data(), std::min<std::int64_t>(left, std::ssize(buffer)));
    if (got <= 0) break;  // shorter than planned
    crc = UpdateCrc32(crc, buffer.data(), static_cast<std::size_t>(got));
    left -= got;
  }
  if (left != 0) RaiseMemberChanged(member, "while it was read");
  CheckMemberUnchanged(*file, member);
  cache_.Store(IdentityOf(member), crc);
  return crc;
}

void TArchiveCrcReader::ReadAhead(const std::stop_token& stop) {
  try {
    for (std::size_t slot = 0; slot < order_.size(); ++slot) {
      {
        std::unique_lock<std::mutex> guard(lock_);
        // The bytes between the member the answer asked for last and this one stay within the
        // read-ahead, so that a slow client does not have the whole folder read for it at once.
        const bool waited = changed_.wait(guard, stop, [&] {
          return slot <= asked_ + 1 || bytesBefore_[slot] - bytesBefore_[asked_ + 1] < kReadAhead;
        });
        if (!waited) break;
      }
      const std::optional<std::uint32_t> crc = Read(members_[order_[slot]], stop);
      if (!crc) break;
      const std::lock_guard<std::mutex> guard(lock_);
      read_[slot] = crc;
      changed_.notify_all();
    }
  } catch (const std::exception&) {
    // The member that failed is read again when the answer asks for it, which then raises in the
    // answer's own thread; the members after it are read there too.
  }
  const std::lock_guard<std::mutex> guard(lock_);
  ended_ = true;
  changed_.notify_all();
}

std::uint32_t TArchiveCrcReader::Crc(std::size_t member) {
  const std::size_t slot = slotOf_.at(member);
  if (slot == kNoSlot) {
    const TArchiveMember& item = members_[member];
    if (item.Folder || item.Size == 0) return 0;
    // Remembered when the answer began; read again should the cache have let it go since.
    if (const std::optional<std::uint32_t> known = cache_.Find(IdentityOf(item))) return *known;
    return *Read(item, {});
  }
  {
    std::unique_lock<std::mutex> guard(lock_);
    if (slot >= asked_) {
      asked_ = slot;
      changed_.notify_all();
    }
    changed_.wait(guard, [&] { return read_[slot].has_value() || ended_; });
    if (read_[slot]) return *read_[slot];
  }
  return *Read(members_[member], {});
}

}  // namespace httpserver
