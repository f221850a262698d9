/*
 * Plans a stored zip as a sequence of segments whose lengths are known before any byte is
 * produced, and renders the bytes of one segment on request. The constructor lays out a header and
 * the contents of each member, then the central directory, then the end records, and keeps the
 * offsets and sizes that the rendering methods write into their fields. Each length computed there
 * must equal what LocalHeader, CentralRecord or EndRecords emits, so a change to a record's fields
 * has to be made in both places. The CRC-32 of the contents comes from the caller's callback.
 */
#include "app/ZipLayout.h"

#include <algorithm>
#include <ctime>

namespace httpserver {

namespace {

constexpr std::uint32_t kLocalSignature = 0x04034b50;
constexpr std::uint32_t kCentralSignature = 0x02014b50;
constexpr std::uint32_t kZip64EndSignature = 0x06064b50;
constexpr std::uint32_t kZip64LocatorSignature = 0x07064b50;
constexpr std::uint32_t kEndSignature = 0x06054b50;
// General purpose bit 11: the name is UTF-8.
constexpr std::uint16_t kUtf8Flag = 0x0800;
constexpr std::uint16_t kVersionPlain = 20;
constexpr std::uint16_t kVersionZip64 = 45;
constexpr std::uint16_t kMadeByUnix = 3 << 8;
constexpr std::uint16_t kZip64ExtraId = 0x0001;
constexpr std::uint16_t kTimestampExtraId = 0x5455;
constexpr std::int64_t kLocalFixed = 30;
constexpr std::int64_t kCentralFixed = 46;
// Four bytes of id and length, then a flag byte and four bytes of seconds, as PutTimestampExtra
// writes them.
constexpr std::int64_t kTimestampExtra = 4 + 5;
// The Zip64 end record and, behind it, its locator.
constexpr std::int64_t kZip64EndLength = 56 + 20;
constexpr std::int64_t kEndLength = 22;

// Zip numbers are little-endian. Put32 and Put64 keep that by writing the low half first:
// 0x04034b50 goes out as 50 4B 03 04.
void Put16(std::string& out, std::uint64_t value) {
  out += static_cast<char>(value & 0xFF);
  out += static_cast<char>((value >> 8) & 0xFF);
}
void Put32(std::string& out, std::uint64_t value) {
  Put16(out, value & 0xFFFF);
  Put16(out, (value >> 16) & 0xFFFF);
}
void Put64(std::string& out, std::uint64_t value) {
  Put32(out, value & 0xFFFFFFFF);
  Put32(out, value >> 32);
}

// The limit itself counts as big, because 0xFFFFFFFF in a 32-bit field is the marker that sends
// readers to the Zip64 field.
bool BigFile(const TArchiveMember& member) {
  return member.Size >= kZip32Limit;
}

std::int64_t Seconds(const TArchiveMember& member) {
  // Plain division would round toward zero; here -1'500'000'000 ns gives -2 s.
  std::int64_t nanos = member.ModifiedNanoseconds;
  // Rounded down, also before 1970.
  return nanos >= 0 ? nanos / 1'000'000'000 : -((-nanos + 999'999'999) / 1'000'000'000);
}

/// The time and date fields of DOS, in UTC (readers take the exact time from the extended
/// timestamp); clamped to the years they can hold.
void PutDosTime(std::string& out, std::int64_t seconds) {
  constexpr std::int64_t kFirst = 315532800;  // 1980-01-01
  constexpr std::int64_t kLast = 4354819198;  // 2107-12-31 23:59:58
  const std::time_t clamped = static_cast<std::time_t>(std::clamp(seconds, kFirst, kLast));
  std::tm parts{};
  ::gmtime_r(&clamped, &parts);
  // Seconds are kept in steps of two: 13:45:31 becomes 13 << 11 | 45 << 5 | 15, which is 0x6DAF.
  Put16(out, static_cast<std::uint64_t>((parts.tm_hour << 11) | (parts.tm_min << 5) | (parts.tm_sec / 2)));
  // tm_year counts from 1900 but the field from 1980, and tm_mon from 0 but the field from 1:
  // 2024-03-05 gives 44 << 9 | 3 << 5 | 5, which is 0x5865.
  Put16(out,
        static_cast<std::uint64_t>(((parts.tm_year - 80) << 9) | ((parts.tm_mon + 1) << 5) | parts.tm_mday));
}

/// The extended timestamp with the modification time (32-bit seconds, clamped).
void PutTimestampExtra(std::string& out, std::int64_t seconds) {
  Put16(out, kTimestampExtraId);
  Put16(out, 5);
  // Flag bit 0 alone: just the modification time follows.
  out += '\x01';
  Put32(out, static_cast<std::uint32_t>(
                 static_cast<std::int32_t>(std::clamp<std::int64_t>(seconds, INT32_MIN, INT32_MAX))));
}

std::uint64_t Capped32(std::int64_t value) {
  return value >= kZip32Limit ? 0xFFFFFFFFULL : static_cast<std::uint64_t>(value);
}

}  // namespace

TZipLayout::TZipLayout(std::vector<TArchiveMember> members) : TArchiveLayout(std::move(members)) {
  const std::vector<TArchiveMember>& all = Members();
  localOffsets_.reserve(all.size());
  std::int64_t offset = 0;
  for (std::size_t i = 0; i < all.size(); ++i) {
    const TArchiveMember& member = all[i];
    localOffsets_.push_back(offset);
    // A 100-byte "a.txt" at offset 0 takes 30 + 5 + 9 = 44 bytes of header, so the next member
    // starts at 144. A big file adds a Zip64 field: 4 bytes of id and length, then two 8-byte
    // sizes.
    const std::int64_t header = kLocalFixed + static_cast<std::int64_t>(StoredName(i).size()) +
                                kTimestampExtra + (BigFile(member) ? 4 + 16 : 0);
    Append(TArchiveSegment::Kind::Header, i, header);
    Append(TArchiveSegment::Kind::Contents, i, member.Size);
    offset += header + member.Size;
  }
  directoryOffset_ = offset;
  for (std::size_t i = 0; i < all.size(); ++i) {
    // Counts the 8-byte values in the record's Zip64 field, which is why the offsets must be known
    // first. A 5 GiB file at offset 0 has two (20 extra bytes); a small file behind it has one,
    // its offset (12 extra bytes).
    const int wide = (BigFile(all[i]) ? 2 : 0) + (localOffsets_[i] >= kZip32Limit ? 1 : 0);
    const std::int64_t record = kCentralFixed + static_cast<std::int64_t>(StoredName(i).size()) +
                                kTimestampExtra + (wide > 0 ? 4 + 8 * wide : 0);
    Append(TArchiveSegment::Kind::Directory, i, record);
    directorySize_ += record;
  }
  // A big member or a far offset also pushes directoryOffset_ to the limit, so Zip64 fields in the
  // members' records come with Zip64 end records.
  zip64End_ = static_cast<std::int64_t>(all.size()) >= kZip16Limit || directorySize_ >= kZip32Limit ||
              directoryOffset_ >= kZip32Limit;
  Append(TArchiveSegment::Kind::End, 0, (zip64End_ ? kZip64EndLength : 0) + kEndLength);
}

std::string TZipLayout::StoredName(std::size_t member) const {
  const TArchiveMember& item = Members()[member];
  return item.Folder ? item.Path + "/" : item.Path;
}

std::string TZipLayout::Bytes(const TArchiveSegment& segment, const TCrcOfMember& crc) const {
  const auto crcOf = [&](std::size_t member) -> std::uint32_t {
    const TArchiveMember& item = Members()[member];
    // Folders and empty files have CRC 0 without asking the callback. For other members it is
    // asked for the local header and again for the central record, and both answers must agree.
    return item.Folder || item.Size == 0 ? 0 : crc(member);
  };
  switch (segment.What) {
    case TArchiveSegment::Kind::Header:
      return LocalHeader(segment.Member, crcOf(segment.Member));
    case TArchiveSegment::Kind::Directory:
      return CentralRecord(segment.Member, crcOf(segment.Member));
    case TArchiveSegment::Kind::End:
      return EndRecords();
    case TArchiveSegment::Kind::Padding:
    case TArchiveSegment::Kind::Contents:
      break;
  }
  // Padding and contents yield zeros of the segment's length; no file is read here.
  return std::string(static_cast<std::size_t>(segment.Length), '\0');
}

std::string TZipLayout::LocalHeader(std::size_t member, std::uint32_t crc) const {
  const TArchiveMember& item = Members()[member];
  const std::string name = StoredName(member);
  const bool big = BigFile(item);
  std::string out;
  out.reserve(static_cast<std::size_t>(kLocalFixed) + name.size() + 32);
  Put32(out, kLocalSignature);
  Put16(out, big ? kVersionZip64 : kVersionPlain);
  Put16(out, kUtf8Flag);
  Put16(out, 0);  // stored
  PutDosTime(out, Seconds(item));
  Put32(out, crc);
  // With a Zip64 field both sizes are in it, and both fixed fields say so.
  Put32(out, big ? 0xFFFFFFFFULL : static_cast<std::uint64_t>(item.Size));
  Put32(out, big ? 0xFFFFFFFFULL : static_cast<std::uint64_t>(item.Size));
  Put16(out, name.size());
  Put16(out, kTimestampExtra + (big ? 4 + 16 : 0));
  out += name;
  if (big) {
    Put16(out, kZip64ExtraId);
    Put16(out, 16);
    Put64(out, static_cast<std::uint64_t>(item.Size));
    Put64(out, static_cast<std::uint64_t>(item.Size));
  }
  PutTimestampExtra(out, Seconds(item));
  return out;
}

std::string TZipLayout::CentralRecord(std::size_t member, std::uint32_t crc) const {
  const TArchiveMember& item = Members()[member];
  const std::string name = StoredName(member);
  const bool big = BigFile(item);
  const std::int64_t offset = localOffsets_[member];
  const bool farOffset = offset >= kZip32Limit;
  const int wide = (big ? 2 : 0) + (farOffset ? 1 : 0);
  std::string out;
  out.reserve(static_cast<std::size_t>(kCentralFixed) + name.size() + 48);
  Put32(out, kCentralSignature);
  const std::uint16_t version = wide > 0 ? kVersionZip64 : kVersionPlain;
  // The high byte names Unix as the host, so that readers take the mode from the external
  // attributes.
  Put16(out, kMadeByUnix | version);
  Put16(out, version);
  Put16(out, kUtf8Flag);
  Put16(out, 0);
  PutDosTime(out, Seconds(item));
  Put32(out, crc);
  Put32(out, Capped32(item.Size));
  Put32(out, Capped32(item.Size));
  Put16(out, name.size());
  Put16(out, kTimestampExtra + (wide > 0 ? 4 + 8 * wide : 0));
  Put16(out, 0);  // comment
  Put16(out, 0);  // disk
  Put16(out, 0);  // internal attributes
  // Unix mode in the high half; the DOS folder bit for readers that look only there.
  const std::uint32_t mode = item.Folder ? 040755 : 0100644;
  // A file gives 0x81A40000, a folder 0x41ED0010.
  Put32(out, (static_cast<std::uint64_t>(mode) << 16) | (item.Folder ? 0x10 : 0));
  Put32(out, Capped32(offset));
  out += name;
  if (wide > 0) {
    // Only the fields whose fixed place says 0xFFFFFFFF, in this order.
    Put16(out, kZip64ExtraId);
    Put16(out, 8 * wide);
    if (big) {
      Put64(out, static_cast<std::uint64_t>(item.Size));
      Put64(out, static_cast<std::uint64_t>(item.Size));
    }
    if (farOffset) Put64(out, static_cast<std::uint64_t>(offset));
  }
  PutTimestampExtra(out, Seconds(item));
  return out;
}

std::string TZipLayout::EndRecords() const {
  const std::uint64_t count = Members().size();
  std::string out;
  if (zip64End_) {
    // The Zip64 end record directly follows the directory. The locator repeats this offset, so a
    // reader that starts from the archive's end can find the record.
    const std::int64_t zip64EndOffset = directoryOffset_ + directorySize_;
    Put32(out, kZip64EndSignature);
    // The record's 56 bytes less its 4-byte signature and this 8-byte field.
    Put64(out, 44);  // what follows this field
    Put16(out, kMadeByUnix | kVersionZip64);
    Put16(out, kVersionZip64);
    Put32(out, 0);
    Put32(out, 0);
    Put64(out, count);
    Put64(out, count);
    Put64(out, static_cast<std::uint64_t>(directorySize_));
    Put64(out, static_cast<std::uint64_t>(directoryOffset_));
    Put32(out, kZip64LocatorSignature);
    Put32(out, 0);
    Put64(out, static_cast<std::uint64_t>(zip64EndOffset));
    // Total number of disks.
    Put32(out, 1);
  }
  Put32(out, kEndSignature);
  Put16(out, 0);
  Put16(out, 0);
  // 65535 itself is already the marker; zip64End_ is true from that count on, so the real number
  // stands in the Zip64 end record.
  const std::uint64_t count16 = count >= static_cast<std::uint64_t>(kZip16Limit) ? 0xFFFF : count;
  Put16(out, count16);
  Put16(out, count16);
  Put32(out, Capped32(directorySize_));
  Put32(out, Capped32(directoryOffset_));
  Put16(out, 0);  // comment
  return out;
}

}  // namespace httpserver
