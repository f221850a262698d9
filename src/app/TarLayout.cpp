/*
 * Lays a pax archive out as segments of known length, so its size is settled before any byte is
 * made, and produces a segment's bytes on demand. The constructor appends header, contents and
 * padding for each member and then one end segment, taking header lengths from ExtendedRecords.
 * Bytes later rebuilds a header through Headers, which calls ExtendedRecords again. The two must
 * agree to the byte, or everything after that header shifts.
 */
#include "app/TarLayout.h"

#include <cstdio>
#include <cstring>

namespace httpserver {

namespace {

constexpr std::int64_t kBlock = 512;
constexpr std::size_t kNameField = 100;
constexpr std::int64_t kOctal11Limit = 1LL << 33;  // what 11 octal digits hold

// Rounds up to whole blocks: 0 stays 0, 512 stays 512 and 1000 becomes 1024.
std::int64_t Blocks(std::int64_t bytes) {
  return (bytes + kBlock - 1) / kBlock * kBlock;
}

std::int64_t Seconds(const TArchiveMember& member) {
  const std::int64_t nanos = member.ModifiedNanoseconds;
  // Rounds down for times before 1970 too, where plain division would round toward zero: -1.5 s
  // gives -((1500000000 + 999999999) / 1000000000) = -2, not -1.
  return nanos >= 0 ? nanos / 1'000'000'000 : -((-nanos + 999'999'999) / 1'000'000'000);
}

bool PlainAscii(const std::string& text) {
  for (const char c : text) {
    if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) >= 0x7F) return false;
  }
  return true;
}

std::string StoredName(const TArchiveMember& member) {
  return member.Folder ? member.Path + "/" : member.Path;
}

/// One "length key=value\n" record; the length counts itself.
std::string Record(const std::string& key, const std::string& value) {
  const std::size_t body = 1 + key.size() + 1 + value.size() + 1;  // " key=value\n"
  // The digits of the length add to the length, so this repeats until it settles. For
  // size=8589934592 the body is 17 bytes: the first try is 18, its two digits make 19, and 19
  // holds.
  std::size_t length = body + 1;
  while (std::to_string(length).size() + body != length) length = std::to_string(length).size() + body;
  return std::to_string(length) + " " + key + "=" + value + "\n";
}

// Writes width - 1 digits with leading zeros, and snprintf puts the NUL in the last byte. A longer
// value would lose its last digits, so callers replace what does not fit with 0.
void PutOctal(char* field, std::size_t width, std::int64_t value) {
  std::snprintf(field, width, "%0*llo", static_cast<int>(width - 1), static_cast<unsigned long long>(value));
}

/// A ustar header block: `name` cut to its field, the size and time as octal (what the extended
/// header says instead when they do not fit).
std::string UstarBlock(const std::string& name, char type, std::int64_t size, std::int64_t seconds,
                       unsigned mode) {
  char block[kBlock] = {};
  // A name of exactly 100 bytes fills the field, with no NUL after it.
  std::memcpy(block, name.data(), std::min(name.size(), kNameField));
  PutOctal(block + 100, 8, mode);
  PutOctal(block + 108, 8, 0);
  PutOctal(block + 116, 8, 0);
  PutOctal(block + 124, 12, size < kOctal11Limit ? size : 0);
  PutOctal(block + 136, 12, seconds >= 0 && seconds < kOctal11Limit ? seconds : 0);
  block[156] = type;
  std::memcpy(block + 257, "ustar", 6);
  std::memcpy(block + 263, "00", 2);
  // The checksum counts its own field as blanks.
  std::memset(block + 148, ' ', 8);
  unsigned sum = 0;
  for (const char c : block) sum += static_cast<unsigned char>(c);
  // Six digits hold any sum: 512 * 255 = 130560 is below 8^6 = 262144. The NUL lands at offset
  // 154, before the closing blank.
  std::snprintf(block + 148, 7, "%06o", sum);
  block[155] = ' ';
  return std::string(block, kBlock);
}

/// The name in the ustar field of a member that has its true name in the extended header: ASCII,
/// within the field.
std::string FallbackName(const std::string& name) {
  std::string out;
  for (const char c : name) {
    if (out.size() >= kNameField - 1) break;
    out += static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) >= 0x7F ? '_' : c;
  }
  return out;
}

}  // namespace

TTarLayout::TTarLayout(std::vector<TArchiveMember> members) : TArchiveLayout(std::move(members)) {
  // The parameter has been moved from by now, so the members are read back from the base.
  const std::vector<TArchiveMember>& all = Members();
  for (std::size_t i = 0; i < all.size(); ++i) {
    const std::string records = ExtendedRecords(i);
    const std::int64_t extended =
        records.empty() ? 0 : kBlock + Blocks(static_cast<std::int64_t>(records.size()));
    Append(TArchiveSegment::Kind::Header, i, extended + kBlock);
    Append(TArchiveSegment::Kind::Contents, i, all[i].Size);
    Append(TArchiveSegment::Kind::Padding, i, Blocks(all[i].Size) - all[i].Size);
  }
  Append(TArchiveSegment::Kind::End, 0, 2 * kBlock);
}

std::string TTarLayout::ExtendedRecords(std::size_t member) const {
  const TArchiveMember& item = Members()[member];
  const std::string name = StoredName(item);
  std::string records;
  if (name.size() > kNameField || !PlainAscii(name)) records += Record("path", name);
  if (item.Size >= kUstarSizeLimit) records += Record("size", std::to_string(item.Size));
  const std::int64_t seconds = Seconds(item);
  if (seconds < 0 || seconds >= kOctal11Limit) records += Record("mtime", std::to_string(seconds));
  return records;
}

std::string TTarLayout::Headers(std::size_t member) const {
  const TArchiveMember& item = Members()[member];
  const std::string name = StoredName(item);
  std::string out;
  const std::string records = ExtendedRecords(member);
  if (!records.empty()) {
    const std::string fallback = FallbackName(name);
    // The prefix is 11 bytes and at most 88 of the fallback follow, which makes 99 and fits the
    // name field.
    out += UstarBlock("PaxHeaders/" + fallback.substr(0, kNameField - 12), 'x',
                      static_cast<std::int64_t>(records.size()), Seconds(item), 0644);
    out += records;
    // One whole block precedes the records here, so rounding the full size pads them exactly as
    // the constructor counted.
    out.resize(static_cast<std::size_t>(Blocks(static_cast<std::int64_t>(out.size()))), '\0');
    out += UstarBlock(FallbackName(name), item.Folder ? '5' : '0', item.Size, Seconds(item),
                      item.Folder ? 0755 : 0644);
  } else {
    out += UstarBlock(name, item.Folder ? '5' : '0', item.Size, Seconds(item), item.Folder ? 0755 : 0644);
  }
  return out;
}

std::string TTarLayout::Bytes(const TArchiveSegment& segment, const TCrcOfMember&) const {
  if (segment.What == TArchiveSegment::Kind::Header) return Headers(segment.Member);
  return std::string(static_cast<std::size_t>(segment.Length), '\0');
}

}  // namespace httpserver
