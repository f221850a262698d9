// What a folder archive is made of, computed before its first byte: the members, and the pieces of
// the byte stream (headers made in memory, file contents sent from the files) with their offsets.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace httpserver {

/// One file or folder of an archive.
struct TArchiveMember {
  /// The name inside the archive: segments separated by "/", no leading or trailing slash.
  std::string Path;
  bool Folder = false;
  /// Bytes of a file; 0 for a folder.
  std::int64_t Size = 0;
  std::int64_t ModifiedNanoseconds = 0;
  /// Where a file's bytes are read from, and its identity when planned (a change is refused).
  std::string FileName;
  std::uint64_t Device = 0;
  std::uint64_t Inode = 0;
};

/// One piece of an archive's byte stream.
struct TArchiveSegment {
  enum class Kind {
    Header,     ///< made in memory before the member's contents (may need the member's CRC-32)
    Contents,   ///< the member's file, all of it
    Padding,    ///< zero bytes after the member's contents
    Directory,  ///< the member's record in a closing index (may need its CRC-32)
    End,        ///< the closing records of the archive
  };
  Kind What = Kind::Header;
  std::size_t Member = 0;
  std::int64_t Offset = 0;
  std::int64_t Length = 0;
};

/// Gives the CRC-32 of a member's contents (reading the file when it must).
using TCrcOfMember = std::function<std::uint32_t(std::size_t member)>;

/// The byte stream of one archive of a fixed list of members. Pure: it reads no file.
class TArchiveLayout {
 public:
  virtual ~TArchiveLayout() = default;
  TArchiveLayout(const TArchiveLayout&) = delete;
  TArchiveLayout& operator=(const TArchiveLayout&) = delete;

  const std::vector<TArchiveMember>& Members() const { return members_; }
  /// The pieces in order, without gaps, each with a length above 0.
  const std::vector<TArchiveSegment>& Segments() const { return segments_; }
  /// The archive's length in bytes.
  std::int64_t Size() const { return size_; }
  /// The bytes of a piece that is not Contents, exactly its length.
  virtual std::string Bytes(const TArchiveSegment& segment, const TCrcOfMember& crc) const = 0;
  /// Whether Bytes needs CRC-32s.
  virtual bool NeedsCrc() const = 0;
  /// The whole archive in memory, the file contents read through `contents`; for tests and small
  /// archives.
  std::string Assemble(const TCrcOfMember& crc,
                       const std::function<std::string(std::size_t member)>& contents) const;

 protected:
  explicit TArchiveLayout(std::vector<TArchiveMember> members) : members_(std::move(members)) {}
  /// Appends a piece at the current end; pieces of length 0 are left out.
  void Append(TArchiveSegment::Kind what, std::size_t member, std::int64_t length);

 private:
  std::vector<TArchiveMember> members_;
  std::vector<TArchiveSegment> segments_;
  std::int64_t size_ = 0;
};

/// The index of the piece that holds byte `offset` (< Size()).
std::size_t SegmentAt(const std::vector<TArchiveSegment>& segments, std::int64_t offset);

}  // namespace httpserver
