// A POSIX pax archive: ustar headers, with an extended header before a member whose name does not
// fit the ustar field as it is (over 100 bytes, or not ASCII) or whose size or time does not fit
// its octal field.
#pragma once

#include <string>
#include <vector>

#include "app/ArchiveLayout.h"

namespace httpserver {

/// Sizes from this value on (8 GiB) go into the extended header.
inline constexpr std::int64_t kUstarSizeLimit = 1LL << 33;

/// The layout of a pax archive; the contents of each member are its file's bytes as they are.
class TTarLayout final : public TArchiveLayout {
 public:
  explicit TTarLayout(std::vector<TArchiveMember> members);
  std::string Bytes(const TArchiveSegment& segment, const TCrcOfMember& crc) const override;
  bool NeedsCrc() const override { return false; }

 private:
  /// The extended header records of a member; empty when ustar holds it all.
  std::string ExtendedRecords(std::size_t member) const;
  std::string Headers(std::size_t member) const;
};

}  // namespace httpserver
