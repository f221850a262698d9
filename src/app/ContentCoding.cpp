#include "app/ContentCoding.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>

#include "Protocols/IdGlobalProtocols.h"
#include "Protocols/IdHTTPConditions.h"
#include "Protocols/IdHTTPRequestInfo.h"
#include "Protocols/IdHTTPResponseInfo.h"
#include "Protocols/IdStreamedBody.h"
#include "app/CompressionCache.h"
#include "app/ContentCodingNegotiation.h"
#include "app/ContentCompressor.h"
#include "app/FolderEntries.h"
#include "core/IdContext.h"
#include "core/IdIOHandler.h"
#include "core/IdTCPConnection.h"
#include "platform/Classes.h"
#include "platform/SysUtils.h"

namespace httpserver {

namespace {

/// Input taken from a file per compression step while a coded body streams.
constexpr std::int64_t kStreamPiece = 256 * 1024;

constexpr std::array<TContentCoding, 3> kCodings = {TContentCoding::Brotli, TContentCoding::Zstd,
                                                    TContentCoding::Gzip};

/// A body kept in the cache, read by one answer while the cache may drop it meanwhile.
class TSharedTextStream : public TStream {
 public:
  explicit TSharedTextStream(std::shared_ptr<const std::string> text) : text_(std::move(text)) {}
  std::int64_t Read(void* buffer, std::int64_t count) override {
    const std::int64_t size = Size();
    const std::int64_t taken =
        std::clamp<std::int64_t>(size - position_, 0, std::max<std::int64_t>(count, 0));
    if (taken > 0) std::memcpy(buffer, text_->data() + position_, static_cast<std::size_t>(taken));
    position_ += taken;
    return taken;
  }
  std::int64_t Write(const void* /*buffer*/, std::int64_t /*count*/) override {
    throw EStreamError("a cached body is read only");
  }
  std::int64_t Seek(std::int64_t offset, TSeekOrigin origin) override {
    const std::int64_t base = origin == TSeekOrigin::soBeginning ? 0
                              : origin == TSeekOrigin::soCurrent ? position_
                                                                 : Size();
    position_ = std::clamp<std::int64_t>(base + offset, 0, Size());
    return position_;
  }
  std::int64_t Size() override { return static_cast<std::int64_t>(text_->size()); }
  void SetSize(std::int64_t /*size*/) override { throw EStreamError("a cached body is read only"); }

 private:
  std::shared_ptr<const std::string> text_;
  std::int64_t position_ = 0;
};

bool GetOrHead(const TIdHTTPRequestInfo& request) {
  return request.CommandKind == hcGET || request.CommandKind == hcHEAD;
}

/// The validators of a coded body: the plain ones (or the precompressed file's) with the coding in
/// the tag.
TIdFileValidators CodedValidators(const TIdFileValidators& plain, TContentCoding coding) {
  TIdFileValidators coded = plain;
  coded.ETag = CodedETag(plain.ETag, CodingToken(coding));
  return coded;
}

void AddCodedValidators(TIdHTTPResponseInfo& response, const TIdFileValidators& validators) {
  response.ExtraHeaders.Add("Last-Modified: " + HttpDateText(UnixToDateTime(validators.ModifiedSeconds)));
  response.ExtraHeaders.Add("ETag: " + validators.ETag);
  response.ExtraHeaders.Add("Accept-Ranges: bytes");
}

/// The precompressed files beside `fileName` in the codings the client accepts, usable when not
/// older than the original (one written before the original changed holds an older version).
struct TSiblings {
  std::array<std::unique_ptr<TFileStream>, 4> ByCoding;  // indexed by TContentCoding
  TCodingSet Available = 0;
};

TSiblings FindSiblings(const std::string& fileName, std::int64_t originalModified, std::string_view accept) {
  TSiblings siblings;
  for (const TContentCoding coding : kCodings) {
    if (!CodingAccepted(accept, coding)) continue;
    int error = 0;
    std::unique_ptr<TFileStream> sibling =
        TFileStream::OpenForReading(fileName + std::string(CodingFileSuffix(coding)), error);
    if (!sibling || !sibling->OpenedRegular() || sibling->OpenedModifiedNanoseconds() < originalModified)
      continue;
    siblings.Available |= CodingBit(coding);
    siblings.ByCoding[static_cast<std::size_t>(coding)] = std::move(sibling);
  }
  return siblings;
}

/// The whole file coded, from the cache or made and kept there.
std::shared_ptr<const std::string> CachedBody(TCompressionCache& cache, TFileStream& file,
                                              const std::string& etag, TContentCoding coding) {
  // The tag tells versions of one file apart, the name tells files apart.
  const std::string key = file.FileName() + '\n' + etag;
  if (std::shared_ptr<const std::string> kept = cache.Find(key)) return kept;
  std::string plain(static_cast<std::size_t>(file.OpenedSize()), '\0');
  file.SetPosition(0);
  file.ReadBuffer(plain.data(), file.OpenedSize());
  auto body = std::make_shared<const std::string>(CompressWhole(coding, plain, TCompressionEffort::Kept));
  cache.Store(key, body);
  return body;
}

/// Sends the header, then the file compressed piece by piece in chunks; returns the coded bytes
/// sent. The length is unknown until the end, so the body goes in HTTP/1.1 chunks.
std::int64_t StreamCodedFile(TIdContext& context, TIdHTTPResponseInfo& response, TFileStream& file,
                             TContentCoding coding) {
  response.SetContentLength(-1);
  response.ExtraHeaders.Add("Transfer-Encoding: chunked");
  TIdIOHandler& io = *context.Connection()->IOHandler();
  TIdWriteBufferScope buffer(io);
  response.SendHeader();
  if (!response.BodyAllowed()) {
    buffer.Commit();
    return 0;
  }
  const std::unique_ptr<TContentCompressor> compressor = MakeCompressor(coding, TCompressionEffort::OneOff);
  std::string plain(static_cast<std::size_t>(kStreamPiece), '\0');
  std::string coded;
  std::int64_t sent = 0;
  file.SetPosition(0);
  std::int64_t left = file.OpenedSize();
  bool first = true;
  while (left > 0) {
    const std::int64_t got = file.Read(plain.data(), std::min(left, kStreamPiece));
    if (got <= 0) break;  // the file became shorter: its coded body ends where its bytes do
    left -= got;
    compressor->Compress(std::string_view(plain.data(), static_cast<std::size_t>(got)), false, coded);
    sent += static_cast<std::int64_t>(coded.size());
    WriteHttpChunk(io, coded);
    coded.clear();
    if (first) {
      buffer.Commit();  // the header with the first chunk, then straight to the connection
      first = false;
    }
  }
  compressor->Compress({}, true, coded);
  sent += static_cast<std::int64_t>(coded.size());
  WriteHttpChunk(io, coded);
  io.WriteText(kLastHttpChunk);
  buffer.Commit();
  return sent;
}

}  // namespace

std::string CodedETag(const std::string& etag, std::string_view token) {
  if (etag.size() < 2 || !etag.ends_with('"')) return etag;
  return etag.substr(0, etag.size() - 1) + '-' + std::string(token) + '"';
}

std::optional<std::int64_t> AnswerCodedFile(TIdContext& context, const TIdHTTPRequestInfo& request,
                                            TIdHTTPResponseInfo& response, TCompressionCache& cache,
                                            TFileStream& file, const TIdFileValidators& validators) {
  const std::int64_t size = file.OpenedSize();
  if (!GetOrHead(request) || size <= kMinCompressedBodySize || !IsCompressibleType(response.ContentType))
    return std::nullopt;
  response.ExtraHeaders.Add(std::string(kVaryAcceptEncoding));
  // Ranges count bytes of the plain file, the only representation they can be cut from.
  if (request.RawLines.FindName("Range") >= 0) return std::nullopt;
  if (request.RawLines.FindName("Accept-Encoding") < 0) return std::nullopt;
  const std::string accept = request.RawLines.ValueByName("Accept-Encoding");

  TSiblings siblings = FindSiblings(file.FileName(), file.OpenedModifiedNanoseconds(), accept);
  TContentCoding coding = ChooseContentCoding(accept, siblings.Available);
  TFileStream* sibling = siblings.ByCoding[static_cast<std::size_t>(coding)].get();
  TIdFileValidators coded;
  if (sibling != nullptr) {
    coded = CodedValidators(
        TIdFileValidators::Of(sibling->OpenedSize(), sibling->OpenedModifiedNanoseconds()), coding);
  } else {
    coding = ChooseContentCoding(accept);
    if (coding == TContentCoding::Identity) return std::nullopt;
    // Chunks are HTTP/1.1's: an older client gets a big file plain.
    if (size > cache.EntryLimit() && request.ProtocolVersion == "HTTP/1.0") return std::nullopt;
    coded = CodedValidators(validators, coding);
  }

  switch (EvaluatePreconditions(request.RawLines, true, coded)) {
    case TIdPrecondition::NotModified:
      response.SetStatusCode(304);
      response.ContentType.clear();
      AddCodedValidators(response, coded);
      return -1;
    case TIdPrecondition::Failed:
      response.SetStatusCode(412);
      response.ContentType = "text/html";
      response.BodyText = HTTPStandardPage(412, response.StatusText);
      return -1;
    case TIdPrecondition::Proceed:
      break;
  }
  response.ContentEncoding = std::string(CodingToken(coding));
  AddCodedValidators(response, coded);
  if (sibling != nullptr) return response.SendFileRangesResponse(&context, *sibling, {});
  if (size > cache.EntryLimit()) return StreamCodedFile(context, response, file, coding);
  const std::shared_ptr<const std::string> body = CachedBody(cache, file, coded.ETag, coding);
  response.SetContentLength(static_cast<std::int64_t>(body->size()));
  response.SetBodyStream(std::make_unique<TSharedTextStream>(body));
  return response.HeadRequest ? 0 : static_cast<std::int64_t>(body->size());
}

void CodeGeneratedPage(const TIdHTTPRequestInfo& request, TIdHTTPResponseInfo& response) {
  if (!GetOrHead(request) || response.HeaderSent() || response.StatusCode() != 200 ||
      response.BodyStream() != nullptr || !response.ContentEncoding.empty() ||
      static_cast<std::int64_t>(response.BodyText.size()) <= kMinCompressedBodySize ||
      !IsCompressibleType(response.ContentType))
    return;
  response.ExtraHeaders.Add(std::string(kVaryAcceptEncoding));
  if (request.RawLines.FindName("Accept-Encoding") < 0) return;
  const TContentCoding coding = ChooseContentCoding(request.RawLines.ValueByName("Accept-Encoding"));
  if (coding == TContentCoding::Identity) return;
  response.BodyText = CompressWhole(coding, response.BodyText, TCompressionEffort::OneOff);
  response.ContentEncoding = std::string(CodingToken(coding));
}

std::vector<TFolderEntry> WithoutPrecompressedSiblings(std::vector<TFolderEntry> entries) {
  // Entries come sorted by name within files and within folders; a look-up per suffix finds the
  // original.
  const auto isOriginalFile = [&entries](std::string_view name) {
    const auto found = std::lower_bound(entries.begin(), entries.end(), name,
                                        [](const TFolderEntry& entry, std::string_view key) {
                                          if (entry.Folder) return true;  // folders come first
                                          return entry.Name < key;
                                        });
    return found != entries.end() && !found->Folder && found->Name == name;
  };
  // Decided for every entry before any is moved, as the look-ups read the names.
  std::vector<bool> siblings(entries.size(), false);
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const std::string_view name = entries[i].Name;
    siblings[i] =
        !entries[i].Folder && std::any_of(kCodings.begin(), kCodings.end(), [&](TContentCoding coding) {
          const std::string_view suffix = CodingFileSuffix(coding);
          return name.size() > suffix.size() && name.ends_with(suffix) &&
                 isOriginalFile(name.substr(0, name.size() - suffix.size()));
        });
  }
  std::vector<TFolderEntry> kept;
  kept.reserve(entries.size());
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (!siblings[i]) kept.push_back(std::move(entries[i]));
  }
  return kept;
}

}  // namespace httpserver
