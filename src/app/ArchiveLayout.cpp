/*
 * Builds an archive's list of segments end to end, joins their bytes in memory, and finds the
 * segment for an offset.
 */
#include "app/ArchiveLayout.h"

#include <algorithm>

namespace httpserver {

void TArchiveLayout::Append(TArchiveSegment::Kind what, std::size_t member, std::int64_t length) {
  if (length <= 0) return;
  // The size so far is the new piece's offset, which leaves no gaps.
  segments_.push_back({what, member, size_, length});
  size_ += length;
}

std::string TArchiveLayout::Assemble(const TCrcOfMember& crc,
                                     const std::function<std::string(std::size_t member)>& contents) const {
  std::string out;
  out.reserve(static_cast<std::size_t>(size_));
  for (const TArchiveSegment& segment : segments_) {
    out += segment.What == TArchiveSegment::Kind::Contents ? contents(segment.Member) : Bytes(segment, crc);
  }
  return out;
}

std::size_t SegmentAt(const std::vector<TArchiveSegment>& segments, std::int64_t offset) {
  // Finds the first piece starting after `offset`; the one before it holds the byte. With pieces
  // at 0, 30 and 130, offset 30 gives 2 - 1 = 1.
  const auto after = std::upper_bound(
      segments.begin(), segments.end(), offset,
      [](std::int64_t value, const TArchiveSegment& segment) { return value < segment.Offset; });
  return static_cast<std::size_t>(after - segments.begin()) - 1;
}

}  // namespace httpserver
