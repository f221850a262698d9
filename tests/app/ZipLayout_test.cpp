/*
 * Checks the ZIP archive layout by reading it back with a small independent reader. TZipLayout
 * plans the segments, TSparseArchive turns requested byte ranges into header bytes or zeros, and
 * ReadZip walks from the end record to the directory and from there to each local header. The
 * tests compare the members it returns with those put in, and cover the limits where Zip64 fields
 * begin, the segment offsets and the DOS dates.
 */
#include "app/ZipLayout.h"

#include <gtest/gtest.h>

#include <cstring>
#include <map>

namespace httpserver {
namespace {

/// The archive's bytes at any offset without holding it: headers made by the layout, contents as
/// zero bytes, so members of many GiB cost nothing.
class TSparseArchive {
 public:
  // Keeps a reference, so the layout must outlive this object.
  explicit TSparseArchive(const TArchiveLayout& layout) : layout_(layout) {}

  std::string Read(std::int64_t offset, std::int64_t length) const {
    std::string out;
    while (length > 0) {
      const TArchiveSegment& segment = layout_.Segments()[SegmentAt(layout_.Segments(), offset)];
      const std::int64_t within = offset - segment.Offset;
      // A request may cross segments: each turn takes what is left of the current one, then goes
      // on at the start of the next. The range must lie within the archive.
      const std::int64_t take = std::min(length, segment.Length - within);
      if (segment.What == TArchiveSegment::Kind::Contents) {
        out.append(static_cast<std::size_t>(take), '\0');
      } else {
        out += Bytes(segment).substr(static_cast<std::size_t>(within), static_cast<std::size_t>(take));
      }
      offset += take;
      length -= take;
    }
    return out;
  }

 private:
  // Keeps built headers by segment offset. ReadZip makes two small reads for each central record,
  // so rebuilding the whole directory every time would be very slow with 65535 members. The
  // returned reference stays valid because a std::map does not move its entries on insertion.
  const std::string& Bytes(const TArchiveSegment& segment) const {
    auto found = made_.find(segment.Offset);
    if (found == made_.end()) {
      found = made_
                  .emplace(segment.Offset, layout_.Bytes(segment,
                                                         [](std::size_t member) {
                                                           // A made-up checksum that differs for each member,
                                                           // so that a value written to the wrong record is
                                                           // noticed.
                                                           return static_cast<std::uint32_t>(0x1000 + member);
                                                         }))
                  .first;
    }
    return found->second;
  }
  const TArchiveLayout& layout_;
  mutable std::map<std::int64_t, std::string> made_;
};

// Reads an unsigned little-endian number, starting from its highest byte: 50 4B 05 06 gives
// 0x06054b50. A range past the end throws through at().
std::uint64_t Little(const std::string& bytes, std::size_t at, int width) {
  std::uint64_t value = 0;
  for (int i = width - 1; i >= 0; --i) value = (value << 8) | static_cast<unsigned char>(bytes.at(at + i));
  return value;
}

struct TReadMember {
  std::string Name;
  std::int64_t Size = 0;
  std::uint32_t Crc = 0;
  std::uint16_t Flags = 0;
  std::uint32_t UnixTime = 0;
};

/// Reads the archive as a strict reader would: the end records, every central record, and the local
/// header each one points at, which must agree with it and be followed by the contents and then the
/// next local header (or the directory) with no gap or overlap.
std::vector<TReadMember> ReadZip(const TZipLayout& layout) {
  // The checks below are EXPECT, since ASSERT needs a function that returns void; reading goes on
  // after a mismatch.
  const TSparseArchive zip(layout);
  const std::int64_t size = layout.Size();
  // The end record is 22 bytes when it has no comment, so it is found at a fixed distance from the
  // end.
  const std::string end = zip.Read(size - 22, 22);
  EXPECT_EQ(Little(end, 0, 4), 0x06054b50u);
  std::uint64_t count = Little(end, 10, 2);
  std::uint64_t directorySize = Little(end, 12, 4);
  std::uint64_t directoryOffset = Little(end, 16, 4);
  // With Zip64 the locator lies just before the end record and gives the offset of the 56-byte
  // Zip64 end record, whose wider fields replace the three values read above.
  if (layout.Zip64End()) {
    const std::string locator = zip.Read(size - 22 - 20, 20);
    EXPECT_EQ(Little(locator, 0, 4), 0x07064b50u);
    const std::string end64 = zip.Read(static_cast<std::int64_t>(Little(locator, 8, 8)), 56);
    EXPECT_EQ(Little(end64, 0, 4), 0x06064b50u);
    // The record's size field leaves out its signature and itself: 56 - 12 = 44.
    EXPECT_EQ(Little(end64, 4, 8), 44u);
    EXPECT_EQ(Little(end64, 24, 8), Little(end64, 32, 8));
    count = Little(end64, 32, 8);
    directorySize = Little(end64, 40, 8);
    directoryOffset = Little(end64, 48, 8);
    EXPECT_EQ(Little(locator, 8, 8), directoryOffset + directorySize);
  } else {
    // Without Zip64 records the 22-byte end record follows the directory directly.
    EXPECT_EQ(static_cast<std::int64_t>(directoryOffset + directorySize + 22), size);
  }
  std::vector<TReadMember> members;
  std::int64_t at = static_cast<std::int64_t>(directoryOffset);
  // Where the next local header must begin; it moves on past each member's contents, so a gap or
  // overlap shows at the following member.
  std::int64_t expectedLocal = 0;
  for (std::uint64_t i = 0; i < count; ++i) {
    const std::string fixed = zip.Read(at, 46);
    EXPECT_EQ(Little(fixed, 0, 4), 0x02014b50u);
    const std::size_t nameLength = Little(fixed, 28, 2), extraLength = Little(fixed, 30, 2);
    const std::string rest = zip.Read(at + 46, static_cast<std::int64_t>(nameLength + extraLength));
    TReadMember member;
    member.Name = rest.substr(0, nameLength);
    member.Flags = static_cast<std::uint16_t>(Little(fixed, 8, 2));
    member.Crc = static_cast<std::uint32_t>(Little(fixed, 16, 4));
    std::uint64_t size32 = Little(fixed, 24, 4), compressed = Little(fixed, 20, 4);
    std::uint64_t offset = Little(fixed, 42, 4);
    for (std::size_t e = nameLength; e + 4 <= rest.size();) {
      const std::uint64_t id = Little(rest, e, 2), length = Little(rest, e + 2, 2);
      std::size_t field = e + 4;
      if (id == 0x0001) {
        // Values stand in the order size, compressed size, offset, and only those capped in the
        // fixed part are present. The 5 GiB member at offset 0 has two, 16 bytes; the small file
        // after it has only its offset, 8 bytes.
        if (size32 == 0xFFFFFFFF) size32 = Little(rest, field, 8), field += 8;
        if (compressed == 0xFFFFFFFF) compressed = Little(rest, field, 8), field += 8;
        if (offset == 0xFFFFFFFF) offset = Little(rest, field, 8), field += 8;
        EXPECT_EQ(field, e + 4 + length) << "Zip64 field holds exactly the capped values";
      }
      // Skips the 2-byte id, the 2-byte length and one flags byte to reach the time: 2 + 2 + 1 =
      // 5.
      if (id == 0x5455) member.UnixTime = static_cast<std::uint32_t>(Little(rest, e + 5, 4));
      e += 4 + length;
    }
    // Equal sizes are expected because the contents are stored uncompressed.
    EXPECT_EQ(size32, compressed);
    member.Size = static_cast<std::int64_t>(size32);
    EXPECT_EQ(static_cast<std::int64_t>(offset), expectedLocal) << member.Name;
    const std::string local = zip.Read(static_cast<std::int64_t>(offset), 30);
    EXPECT_EQ(Little(local, 0, 4), 0x04034b50u);
    EXPECT_EQ(Little(local, 14, 4), member.Crc);
    const std::size_t localName = Little(local, 26, 2), localExtra = Little(local, 28, 2);
    const std::string localRest =
        zip.Read(static_cast<std::int64_t>(offset) + 30, static_cast<std::int64_t>(localName + localExtra));
    EXPECT_EQ(localRest.substr(0, localName), member.Name);
    std::uint64_t localSize = Little(local, 22, 4);
    if (localSize == 0xFFFFFFFF) {
      // Both sizes in the local Zip64 field, and both fixed fields capped.
      EXPECT_EQ(Little(local, 18, 4), 0xFFFFFFFFu);
      EXPECT_EQ(Little(localRest, localName, 2), 0x0001u);
      EXPECT_EQ(Little(localRest, localName + 2, 2), 16u);
      localSize = Little(localRest, localName + 4, 8);
    }
    EXPECT_EQ(static_cast<std::int64_t>(localSize), member.Size);
    expectedLocal = static_cast<std::int64_t>(offset + 30 + localName + localExtra + localSize);
    at += static_cast<std::int64_t>(46 + nameLength + extraLength);
    members.push_back(member);
  }
  EXPECT_EQ(expectedLocal, static_cast<std::int64_t>(directoryOffset))
      << "contents end where the directory begins";
  EXPECT_EQ(at, static_cast<std::int64_t>(directoryOffset + directorySize));
  return members;
}

TArchiveMember File(std::string path, std::int64_t size, std::int64_t seconds = 1'790'000'000) {
  TArchiveMember member;
  member.Path = std::move(path);
  member.Size = size;
  // The extra 123 nanoseconds must vanish when the time is reduced to whole seconds.
  member.ModifiedNanoseconds = seconds * 1'000'000'000 + 123;
  return member;
}

TArchiveMember Folder(std::string path) {
  TArchiveMember member = File(std::move(path), 0);
  member.Folder = true;
  return member;
}

constexpr std::int64_t kGiB = 1LL << 30;

struct TZipCase {
  const char* Label;
  std::vector<TArchiveMember> Members;
  bool Zip64End;
};

TEST(ZipLayoutTest, StrictReaderFindsEveryMemberAcrossTheZip64Boundaries) {
  const std::vector<TZipCase> cases = {
      {"empty folder", {Folder("top")}, false},
      {"names in UTF-8",
       {Folder("top"), File("top/\xC3\xA9t\xC3\xA9 \xE6\x97\xA5.txt", 5), Folder("top/\xF0\x9F\x93\x81")},
       false},
      {"largest plain size", {Folder("top"), File("top/a", kZip32Limit - 1), File("top/b", 3)}, true},
      {"first Zip64 size", {Folder("top"), File("top/a", kZip32Limit), File("top/b", 3)}, true},
      {"5 GiB then small files", {File("big", 5 * kGiB), File("after", 10), Folder("empty")}, true},
      {"empty files", {File("a", 0), File("b", 0)}, false},
  };
  for (const TZipCase& item : cases) {
    SCOPED_TRACE(item.Label);
    const TZipLayout layout(item.Members);
    // The "largest plain size" case needs the Zip64 end too: top/a itself still fits, but with the
    // headers around it the data after it starts beyond the limit.
    EXPECT_EQ(layout.Zip64End(), item.Zip64End);
    const std::vector<TReadMember> read = ReadZip(layout);
    ASSERT_EQ(read.size(), item.Members.size());
    for (std::size_t i = 0; i < read.size(); ++i) {
      const TArchiveMember& member = item.Members[i];
      // A folder is marked in the archive by a slash at the end of its name.
      EXPECT_EQ(read[i].Name, member.Folder ? member.Path + "/" : member.Path);
      EXPECT_EQ(read[i].Size, member.Size);
      EXPECT_EQ(read[i].Flags, 0x0800) << "UTF-8 names, no data descriptor";
      // A checksum over no bytes is 0, so folders and empty files do not use the supplied value;
      // top/b at index 2 gets 0x1002.
      EXPECT_EQ(read[i].Crc, member.Folder || member.Size == 0 ? 0u : 0x1000u + i);
      EXPECT_EQ(read[i].UnixTime, 1'790'000'000u);
    }
  }
}

TEST(ZipLayoutTest, TheCountTakesTheZip64EndFromSixtyFiveThousandFiveHundredThirtyFiveMembers) {
  // The plain count field has 16 bits and 0xFFFF in it means "see the Zip64 record", so 65534 is
  // the largest count it can state itself.
  for (const std::size_t count : {std::size_t{65534}, std::size_t{65535}}) {
    SCOPED_TRACE(count);
    std::vector<TArchiveMember> members;
    for (std::size_t i = 0; i < count; ++i) members.push_back(File("f" + std::to_string(i), 1));
    const TZipLayout layout(std::move(members));
    EXPECT_EQ(layout.Zip64End(), count >= 65535);
    EXPECT_EQ(ReadZip(layout).size(), count);
    const std::string end = TSparseArchive(layout).Read(layout.Size() - 22, 22);
    EXPECT_EQ(Little(end, 10, 2), count >= 65535 ? 0xFFFFu : count);
  }
}

TEST(ZipLayoutTest, SegmentsCoverTheArchiveWithoutGaps) {
  const TZipLayout layout({Folder("t"), File("t/a", 7), File("t/b", 0), File("t/c", 3 * kGiB)});
  std::int64_t at = 0;
  for (const TArchiveSegment& segment : layout.Segments()) {
    EXPECT_EQ(segment.Offset, at);
    // The folder and the empty t/b must therefore have no contents segment, since its length would
    // be 0.
    EXPECT_GT(segment.Length, 0);
    if (segment.What != TArchiveSegment::Kind::Contents) {
      EXPECT_EQ(static_cast<std::int64_t>(layout.Bytes(segment, [](std::size_t) { return 1u; }).size()),
                segment.Length);
    }
    // The last byte still belongs to its own segment; one byte further is the next one's first.
    // The expected index comes from the element's position in the vector.
    EXPECT_EQ(SegmentAt(layout.Segments(), segment.Offset + segment.Length - 1),
              static_cast<std::size_t>(&segment - layout.Segments().data()));
    at += segment.Length;
  }
  EXPECT_EQ(at, layout.Size());
}

TEST(ZipLayoutTest, DosTimeIsClampedToItsYears) {
  // Before 1980 and past 2107 the DOS fields hold their ends; the extended timestamp keeps 1970.
  const TZipLayout layout({File("old", 1, 0), File("new", 1, 5'000'000'000)});
  // Segments alternate here between local header and contents, so index 0 is the header of "old"
  // and index 2 that of "new".
  const std::string header = layout.Bytes(layout.Segments()[0], [](std::size_t) { return 0u; });
  EXPECT_EQ(Little(header, 10, 2), 0u);                          // 00:00:00
  EXPECT_EQ(Little(header, 12, 2), (0u << 9) | (1u << 5) | 1u);  // 1980-01-01
  const std::string late = layout.Bytes(layout.Segments()[2], [](std::size_t) { return 0u; });
  // The year is stored in the top seven bits as years since 1980. The time 5'000'000'000 falls in
  // 2128, so it is held at 127, which is 2107.
  EXPECT_EQ(Little(late, 12, 2) >> 9, 127u);
}

}  // namespace
}  // namespace httpserver
