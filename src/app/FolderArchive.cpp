#include "app/FolderArchive.h"

#include <sys/stat.h>

#include <algorithm>
#include <cinttypes>
#include <memory>
#include <vector>

#include "Protocols/IdCustomHTTPServer.h"
#include "Protocols/IdHTTPConditions.h"
#include "Protocols/IdHTTPRequestInfo.h"
#include "Protocols/IdHTTPResponseInfo.h"
#include "Protocols/IdURI.h"
#include "app/ArchiveCrcCache.h"
#include "app/ArchiveCrcReader.h"
#include "app/ArchiveMembers.h"
#include "app/StaticFiles.h"
#include "app/TarLayout.h"
#include "app/ZipLayout.h"
#include "app/sharing/AccessRules.h"
#include "core/IdIOHandler.h"
#include "platform/Classes.h"
#include "platform/SysUtils.h"

namespace httpserver {

namespace {

/// Files whose CRC-32 is remembered; each costs about 130 bytes (a map and a list node), some 25 MiB
/// when full.
constexpr std::size_t kRememberedCrcs = 200'000;
/// Headers made in memory are sent once this many are held (and before each large file's contents).
constexpr std::size_t kGeneratedFlushSize = 256 * 1024;
/// Contents up to this size are copied in among the headers instead of sent from the file alone.
constexpr std::int64_t kJoinedContentsSize = 16 * 1024;

TArchiveCrcCache& RememberedCrcs() {
  static TArchiveCrcCache cache(kRememberedCrcs);
  return cache;
}

/// A stable 64-bit FNV-1a over the bytes given, so a tag survives a restart of the server.
class TFnv64 {
 public:
  void Add(std::string_view bytes) {
    for (const char c : bytes) {
      hash_ ^= static_cast<unsigned char>(c);
      hash_ *= 0x100000001b3ULL;
    }
  }
  void Add(std::int64_t value) { Add(std::string_view(reinterpret_cast<const char*>(&value), sizeof value)); }
  std::uint64_t Value() const { return hash_; }

 private:
  std::uint64_t hash_ = 0xcbf29ce484222325ULL;
};

/// The tag of an archive: its format, and every member's name, size and time, so that any change
/// to what it holds gives another tag.
TIdFileValidators ArchiveValidators(const TArchiveLayout& layout, TArchiveFormat format) {
  TFnv64 hash;
  std::int64_t newest = 0;
  for (const TArchiveMember& member : layout.Members()) {
    hash.Add(member.Path);
    hash.Add(std::string_view(member.Folder ? "\0d" : "\0f", 2));
    hash.Add(member.Size);
    hash.Add(member.ModifiedNanoseconds);
    newest = std::max(newest, member.ModifiedNanoseconds);
  }
  TIdFileValidators validators;
  validators.ETag = Format("\"%s-%016" PRIx64 "-%" PRIx64 "\"", format == TArchiveFormat::Zip ? "zip" : "tar",
                           hash.Value(), layout.Size());
  validators.ModifiedSeconds = newest / 1'000'000'000;
  return validators;
}

std::string PeerText(const TIdContext& context) {
  std::string ip;
  int port = 0;
  ContextPeer(context, ip, port);
  return ip + ':' + std::to_string(port);
}

/// Sends bytes `first` to `last` (both included) of the archive: headers from memory, contents
/// straight from the files (the zero-copy path, under the bandwidth limits as any transfer).
void SendArchiveBytes(TIdIOHandler& io, const TArchiveLayout& layout, std::int64_t first, std::int64_t last) {
  const std::vector<TArchiveSegment>& segments = layout.Segments();
  const std::vector<TArchiveMember>& members = layout.Members();
  const std::size_t firstSegment = SegmentAt(segments, first);
  // The CRC-32s the headers need are read ahead of the sending, while the client takes the bytes.
  std::optional<TArchiveCrcReader> crcs;
  if (layout.NeedsCrc()) crcs.emplace(members, segments[firstSegment].Member, RememberedCrcs());
  const TCrcOfMember crc = [&](std::size_t member) { return crcs->Crc(member); };
  std::string held;
  const auto flush = [&] {
    io.WriteText(held);
    held.clear();
  };
  for (std::size_t i = firstSegment; i < segments.size() && segments[i].Offset <= last; ++i) {
    const TArchiveSegment& segment = segments[i];
    const std::int64_t from = std::max(first, segment.Offset) - segment.Offset;
    const std::int64_t to = std::min(last + 1, segment.Offset + segment.Length) - segment.Offset;
    if (segment.What == TArchiveSegment::Kind::Contents) {
      const TArchiveMember& member = members[segment.Member];
      const std::unique_ptr<TFileStream> file = OpenPlannedMember(member);
      file->SetPosition(from);
      if (to - from <= kJoinedContentsSize) {
        // A small file joins the headers around it: one send for many members instead of two each.
        const std::int64_t length = to - from;
        const std::size_t start = held.size();
        held.resize(start + static_cast<std::size_t>(length));
        std::int64_t got = 0;
        while (got < length) {
          const std::int64_t n = file->Read(held.data() + start + got, length - got);
          if (n <= 0) break;
          got += n;
        }
        if (got != length) RaiseMemberChanged(member, "while it was read");
        CheckMemberUnchanged(*file, member);
        if (held.size() >= kGeneratedFlushSize) flush();
        continue;
      }
      flush();
      io.WriteFileData(*file, to - from);
      CheckMemberUnchanged(*file, member);
      continue;
    }
    const std::string bytes = layout.Bytes(segment, crc);
    held.append(bytes, static_cast<std::size_t>(from), static_cast<std::size_t>(to - from));
    if (held.size() >= kGeneratedFlushSize) flush();
  }
  flush();
}

/// The name the archive's members start with and the download is offered as: the folder's own.
std::string TopName(const std::string& below) {
  if (below.empty() || below == "/") return "files";
  return below.substr(below.find_last_of('/') + 1);
}

}  // namespace

std::optional<TArchiveFormat> RequestedArchiveFormat(std::string_view query) {
  while (!query.empty()) {
    const std::size_t end = query.find('&');
    const std::string_view parameter = query.substr(0, end);
    if (parameter == "download=zip") return TArchiveFormat::Zip;
    if (parameter == "download=tar") return TArchiveFormat::Tar;
    if (end == std::string_view::npos) break;
    query.remove_prefix(end + 1);
  }
  return std::nullopt;
}

std::string AttachmentDisposition(std::string_view fileName) {
  std::string fallback;
  bool plain = true;
  for (const char c : fileName) {
    const auto byte = static_cast<unsigned char>(c);
    const bool printable = byte >= 0x20 && byte < 0x7F && c != '"' && c != '\\' && c != '%';
    plain = plain && printable;
    fallback += printable ? c : '_';
  }
  std::string value = "attachment; filename=\"" + fallback + "\"";
  // RFC 8187's attr-char: letters, digits and "!#$&+-.^_`|~"; everything else percent-encoded.
  if (!plain) value += "; filename*=UTF-8''" + PercentEncode(fileName, "!#$&+-.^_`|~");
  return value;
}

void ServeFolderArchive(TIdContext& context, const TIdHTTPRequestInfo& request, TIdHTTPResponseInfo& response,
                        const TStaticFileSite& site, const std::string& folder, const std::string& below,
                        TArchiveFormat format) {
  const std::string topName = TopName(below);
  TArchiveWalkRules rules;
  rules.ProtectedFiles = &site.ProtectedFiles;
  rules.ShowHidden = site.ServeHidden;
  const std::optional<std::string> user = AcceptedUser(request);
  if (site.Access) {
    const TAccessRules& access = *site.Access;
    rules.MayRead = [&access, &user](const std::string& path) {
      return (access.RightsOf(user, path) & kRightRead) != 0;
    };
  }
  std::vector<TArchiveMember> members = CollectArchiveMembers(folder, below, topName, rules);
  std::unique_ptr<TArchiveLayout> layout;
  if (format == TArchiveFormat::Zip) {
    layout = std::make_unique<TZipLayout>(std::move(members));
  } else {
    layout = std::make_unique<TTarLayout>(std::move(members));
  }
  const std::int64_t size = layout->Size();
  const TIdFileValidators validators = ArchiveValidators(*layout, format);

  response.SetStatusCode(200);
  // A POST gets the archive as a GET does, under a POST's conditions (412 for a matching tag, no
  // ranges). Several ranges get the whole archive: a resumed download asks for one.
  const bool getOrHead = request.CommandKind == hcGET || request.CommandKind == hcHEAD;
  const std::optional<std::vector<TIdByteRange>> ranges = ApplyValidatorsAndRanges(
      request, response, validators, size, {.GetOrHead = getOrHead, .MaxRanges = 1, .ETagOnlyIn304 = true});
  if (!ranges) return;
  TIdByteRange range{0, size - 1};
  if (!ranges->empty()) {
    range = ranges->front();
    response.SetStatusCode(206);
    response.ExtraHeaders.Add(
        Format("Content-Range: bytes %" PRId64 "-%" PRId64 "/%" PRId64, range.First, range.Last, size));
  }
  const char* extension = format == TArchiveFormat::Zip ? ".zip" : ".tar";
  response.ContentType = format == TArchiveFormat::Zip ? "application/zip" : "application/x-tar";
  response.ExtraHeaders.Add("Content-Disposition: " + AttachmentDisposition(topName + extension));
  response.SetContentLength(range.Length());
  response.SendHeader();
  if (!response.BodyAllowed()) return;

  const std::string what = folder + " (" + (extension + 1) + ", " + std::to_string(size) + " bytes";
  if (site.AppendLog) site.AppendLog("Sending archive of " + what + ") to " + PeerText(context));
  TIdIOHandler& io = *context.Connection()->IOHandler();
  try {
    SendArchiveBytes(io, *layout, range.First, range.Last);
  } catch (const EArchiveMemberChanged& changed) {
    if (site.AppendLog) site.AppendLog(changed.Message());
    throw;
  }
  if (site.AppendLog) {
    site.AppendLog("Sent archive of " + what + " / " + std::to_string(range.Length()) + " bytes sent) to " +
                   PeerText(context));
  }
}

}  // namespace httpserver
