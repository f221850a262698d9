// A zip archive of stored (uncompressed) members, with UTF-8 names, modification times (DOS and the
// extended timestamp in UTC) and Zip64 records wherever a size, an offset or the count needs them.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "app/ArchiveLayout.h"

namespace httpserver {

/// Sizes and offsets from this value on are written in Zip64 records.
inline constexpr std::int64_t kZip32Limit = 0xFFFFFFFFLL;
/// Member counts from this value on are written in the Zip64 end record.
inline constexpr std::int64_t kZip16Limit = 0xFFFFLL;

/// The layout of a stored zip. Each member's local header carries its CRC-32, so no data descriptor
/// follows the contents and they can go out as they are on disk.
class TZipLayout final : public TArchiveLayout {
 public:
  explicit TZipLayout(std::vector<TArchiveMember> members);
  std::string Bytes(const TArchiveSegment& segment, const TCrcOfMember& crc) const override;
  bool NeedsCrc() const override { return true; }
  /// Whether the archive closes with the Zip64 end records.
  bool Zip64End() const { return zip64End_; }

 private:
  std::string LocalHeader(std::size_t member, std::uint32_t crc) const;
  std::string CentralRecord(std::size_t member, std::uint32_t crc) const;
  std::string EndRecords() const;
  /// The name as stored: a folder's with "/" after it.
  std::string StoredName(std::size_t member) const;

  std::vector<std::int64_t> localOffsets_;
  std::int64_t directoryOffset_ = 0;
  std::int64_t directorySize_ = 0;
  bool zip64End_ = false;
};

}  // namespace httpserver
