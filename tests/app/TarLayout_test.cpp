/*
 * Checks the tar layout by reading it back with a small independent pax reader. Tests build
 * members with File and Folder, hand them to TTarLayout, and ReadTar walks its segments, checking
 * the format on the way and returning name, type, size and time for comparison. Contents are
 * skipped, so sizes of many GiB cost nothing. One test looks at the raw header bytes as well, for
 * the length of a path record.
 */
#include "app/TarLayout.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

namespace httpserver {
namespace {

constexpr std::int64_t kGiB = 1LL << 30;

struct TReadMember {
  std::string Name;
  char Type = 0;
  std::int64_t Size = 0;
  std::int64_t Seconds = 0;
  bool operator==(const TReadMember&) const = default;
};

std::ostream& operator<<(std::ostream& out, const TReadMember& member) {
  return out << "{" << member.Name << ", " << member.Type << ", " << member.Size << ", " << member.Seconds
             << "}";
}

// Parsing stops at the first character that is not an octal digit, so a NUL or space ending the
// field does no harm; a field without digits reads as 0.
std::int64_t Octal(const std::string& block, std::size_t at, std::size_t width) {
  return std::strtoll(block.substr(at, width).c_str(), nullptr, 8);
}

/// Reads the archive as a pax reader does: each header's checksum, extended records (whose lengths
/// must count themselves) overriding the ustar fields, contents padded to blocks, two zero blocks
/// at the end and nothing after them. Contents are never looked at, so members may be huge.
std::vector<TReadMember> ReadTar(const TTarLayout& layout) {
  // Bytes asks for a checksum source; a constant will do, as no CRC is compared here.
  const auto crc = [](std::size_t) { return 0u; };
  std::vector<TReadMember> members;
  std::int64_t at = 0;
  std::string pending;  // header bytes of the member being read
  std::string pathRecord, sizeRecord;
  for (const TArchiveSegment& segment : layout.Segments()) {
    // Segments must join without gap or overlap: each starts where the lengths before it add up
    // to.
    EXPECT_EQ(segment.Offset, at);
    at += segment.Length;
    if (segment.What == TArchiveSegment::Kind::Contents) continue;
    const std::string bytes = layout.Bytes(segment, crc);
    EXPECT_EQ(static_cast<std::int64_t>(bytes.size()), segment.Length);
    if (segment.What == TArchiveSegment::Kind::Padding) {
      EXPECT_EQ(bytes, std::string(bytes.size(), '\0'));
      // Padding only fills the last block, so a full block of it would be one too many.
      EXPECT_LT(segment.Length, 512);
      continue;
    }
    if (segment.What == TArchiveSegment::Kind::End) {
      EXPECT_EQ(bytes, std::string(1024, '\0'));
      continue;
    }
    std::size_t block = 0;
    std::string path;
    // Set by an extended header and used by the ustar header after it. -1 means no size record,
    // which keeps a recorded size of 0 distinct.
    std::int64_t paxSize = -1;
    while (block < bytes.size()) {
      const std::string header = bytes.substr(block, 512);
      unsigned sum = 0;
      // The checksum is the sum of the header's 512 unsigned bytes, with its own field, bytes 148
      // to 155, counted as spaces.
      for (std::size_t i = 0; i < 512; ++i)
        sum += (i >= 148 && i < 156) ? ' ' : static_cast<unsigned char>(header[i]);
      EXPECT_EQ(Octal(header, 148, 8), static_cast<std::int64_t>(sum));
      EXPECT_EQ(header.substr(257, 6), std::string("ustar\0", 6));
      const char type = header[156];
      const std::int64_t size = Octal(header, 124, 12);
      if (type == 'x') {
        std::string records = bytes.substr(block + 512, static_cast<std::size_t>(size));
        while (!records.empty()) {
          const std::size_t space = records.find(' ');
          // A record is "length key=value\n". In "13 path=abcd\n" the space is at 2 and the equals
          // sign at 7, so the key has 7 - 2 - 1 = 4 characters and the value 13 - 7 - 2 = 4.
          const std::size_t length = std::stoul(records.substr(0, space));
          const std::string record = records.substr(0, length);
          EXPECT_EQ(record.back(), '\n') << "the length counts itself";
          const std::size_t equals = record.find('=');
          const std::string key = record.substr(space + 1, equals - space - 1);
          const std::string value = record.substr(equals + 1, length - equals - 2);
          if (key == "path") path = value;
          if (key == "size") paxSize = std::stoll(value);
          records.erase(0, length);
        }
        // Skips the header and its records rounded up to blocks: 513 bytes of records take 1024.
        block += 512 + static_cast<std::size_t>((size + 511) / 512 * 512);
        continue;
      }
      EXPECT_EQ(block + 512, bytes.size()) << "the ustar header comes last";
      TReadMember member;
      // A name of exactly 100 bytes fills the field without a NUL, so the search may run into
      // later fields; the second cut limits it.
      member.Name = path.empty() ? header.substr(0, header.find('\0')).substr(0, 100) : path;
      member.Type = type;
      member.Size = paxSize >= 0 ? paxSize : size;
      member.Seconds = Octal(header, 136, 12);
      members.push_back(member);
      block += 512;
    }
  }
  EXPECT_EQ(at, layout.Size());
  EXPECT_EQ(layout.Size() % 512, 0);
  return members;
}

TArchiveMember File(std::string path, std::int64_t size) {
  TArchiveMember member;
  member.Path = std::move(path);
  member.Size = size;
  // One nanosecond short of the next second, so a layout that rounds up instead of cutting off
  // fails the comparison.
  member.ModifiedNanoseconds = 1'790'000'000LL * 1'000'000'000 + 999'999'999;
  return member;
}

TArchiveMember Folder(std::string path) {
  TArchiveMember member = File(std::move(path), 0);
  member.Folder = true;
  return member;
}

TEST(TarLayoutTest, PaxReaderFindsEveryNameSizeAndTime) {
  const std::string name100(100, 'n');
  const std::string deep = "top/" + std::string(120, 'd') + "/" + std::string(200, 'f');
  // The size limit lies at 8 GiB, which is 8 to the 11th: one byte less is eleven octal sevens and
  // fits the 12-byte field with its terminator, while 8 GiB itself needs a twelfth digit.
  const std::vector<TArchiveMember> members = {
      Folder("top"),
      File("top/plain.txt", 10),
      File(name100, 512),                      // fits the field exactly
      File(name100 + "x", 1),                  // one byte too long
      File(deep, 0),                           // a path record over 100 bytes
      File("top/\xC3\xA9t\xC3\xA9.txt", 3),    // UTF-8
      Folder("top/\xE6\x97\xA5\xE6\x9C\xAC"),  // a folder in UTF-8
      File("top/largest octal", 8 * kGiB - 1),
      File("top/pax size", 8 * kGiB),
      File("top/big", 20 * kGiB + 5),
  };
  const TTarLayout layout(members);
  const std::vector<TReadMember> read = ReadTar(layout);
  ASSERT_EQ(read.size(), members.size());
  for (std::size_t i = 0; i < members.size(); ++i) {
    const TArchiveMember& member = members[i];
    // Folders are expected with a slash after their path and type '5', files with type '0'.
    const TReadMember expected{member.Folder ? member.Path + "/" : member.Path, member.Folder ? '5' : '0',
                               member.Size, 1'790'000'000};
    EXPECT_EQ(read[i], expected);
  }
}

TEST(TarLayoutTest, RecordLengthsThatGainADigitCountThemselves) {
  // "NN path=" + name + "\n": where the length gains a digit, 100 and 1000 cannot be and the record
  // grows past them. A name that is not ASCII takes a record however short it is.
  const std::vector<std::pair<std::size_t, std::size_t>> cases = {
      {90, 99}, {91, 101}, {92, 102}, {989, 999}, {990, 1001}};
  // Beside name and digits a record holds 7 bytes: the space, "path=" and the newline. For 91
  // bytes that makes 98, and two digits give 100, which needs three, hence 101. For 990 it makes
  // 997, three digits give 1000, hence 1001.
  for (const auto& [nameLength, total] : cases) {
    SCOPED_TRACE(total);
    // The accented letter takes two bytes in UTF-8, so the name is nameLength bytes long.
    const std::string name = "\xC3\xA9" + std::string(nameLength - 2, 'a');
    const TTarLayout layout({File(name, 1)});
    const std::string headers = layout.Bytes(layout.Segments()[0], [](std::size_t) { return 0u; });
    // The records start after the 512 bytes of the extended header.
    EXPECT_EQ(headers.substr(512, total), std::to_string(total) + " path=" + name + "\n");
    const std::vector<TReadMember> read = ReadTar(layout);
    ASSERT_EQ(read.size(), 1u);
    EXPECT_EQ(read[0].Name, name);
  }
}

TEST(TarLayoutTest, AnArchiveOfNothingIsItsEndBlocks) {
  const TTarLayout layout({});
  EXPECT_EQ(layout.Size(), 1024);
  EXPECT_TRUE(ReadTar(layout).empty());
}

}  // namespace
}  // namespace httpserver
