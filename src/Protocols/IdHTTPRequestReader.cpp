#include "Protocols/IdHTTPRequestReader.h"

#include <algorithm>
#include <limits>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "Protocols/IdCoderMIME.h"
#include "Protocols/IdGlobalProtocols.h"
#include "Protocols/IdHTTPResponseInfo.h"
#include "Protocols/IdURI.h"
#include "core/IdIOHandler.h"
#include "platform/Classes.h"
#include "platform/SysUtils.h"

namespace httpserver {

namespace {

/// Method texts by command kind; the index is the kind.
constexpr std::string_view kCommandTexts[] = {"UNKNOWN", "HEAD", "GET",   "POST",
                                              "DELETE",  "PUT",  "TRACE", "OPTIONS"};

/// Transfer codings a request may name; of them only chunked is decoded.
constexpr std::string_view kTransferCodings[] = {"chunked", "gzip",     "x-gzip",
                                                 "deflate", "compress", "x-compress"};

/// Bytes moved from the connection into a body kept in memory at a time, so that memory grows with
/// what arrives rather than with what the client announced.
constexpr std::int64_t kMemoryBodyPiece = 64 * 1024;
/// The same for a body streamed to a sink, which stores what it gets: larger pieces, fewer writes.
constexpr std::int64_t kStreamedBodyPiece = TIdIOHandler::kLargeReceiveSize;

constexpr std::string_view kContinueResponse = "HTTP/1.1 100 Continue\r\n\r\n";

[[noreturn]] void Refuse(int statusCode) {
  throw EIdHTTPRequestRefused(statusCode, HTTPStatusText(statusCode));
}

[[noreturn]] void RefuseRequestLine() {
  throw EIdHTTPErrorParsingCommand(RSHTTPErrorParsingCommand);
}

THTTPCommandKind CommandKindOf(std::string_view commandText) {
  const int index = IndexInList(commandText, std::span<const std::string_view>(kCommandTexts), false);
  return static_cast<THTTPCommandKind>(std::max(index, 0));
}

bool IsTokenChar(char c) {
  if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
  return c != '\0' && std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

bool IsToken(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), IsTokenChar);
}

bool IsDigit(char c) {
  return c >= '0' && c <= '9';
}

int HexValue(char c) {
  if (IsDigit(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

/// Every element of the comma-separated lists in the lines named `name`, trimmed; empty elements
/// (which list syntax allows) are left out.
std::vector<std::string> ListElements(const TIdHeaderList& lines, std::string_view name) {
  TStringList values;
  lines.CollectValues(name, &values);
  std::vector<std::string> elements;
  for (std::string value : values) {
    while (!value.empty()) {
      std::string element = Trim(CutToken(value, ","));
      if (!element.empty()) elements.push_back(std::move(element));
    }
  }
  return elements;
}

/// HTTP/1.0 lacks what HTTP/1.1 added (Host, chunks, expectations, persistence by default).
bool IsHttp10(const TIdHTTPRequestInfo& request) {
  return request.ProtocolVersion == "HTTP/1.0";
}

int CountLinesNamed(const TIdHeaderList& lines, std::string_view name) {
  int count = 0;
  for (int i = 0; i < lines.Count(); ++i) {
    if (TextEquals(lines.LineName(i), name)) ++count;
  }
  return count;
}

/// Gives the IO handler a read time-out for as long as it lives (none: the handler's own stays),
/// then puts the handler's own back.
class TReadTimeoutScope {
 public:
  TReadTimeoutScope(TIdIOHandler& io, TIdTimeout timeout)
      : io_(io), saved_(io.ReadTimeout()), active_(!timeout.IsNone()) {
    if (active_) io_.SetReadTimeout(timeout);
  }
  ~TReadTimeoutScope() {
    if (active_) io_.SetReadTimeout(saved_);
  }
  TReadTimeoutScope(const TReadTimeoutScope&) = delete;
  TReadTimeoutScope& operator=(const TReadTimeoutScope&) = delete;

 private:
  TIdIOHandler& io_;
  TIdTimeout saved_;
  bool active_;
};

/// Counts the bytes of a header block against its cap; past it the request is refused with 431.
class THeaderBlockBudget {
 public:
  explicit THeaderBlockBudget(int limit) : left_(limit > 0 ? limit : -1) {}
  void Take(const std::string& line) {
    if (left_ < 0) return;
    const std::int64_t size = static_cast<std::int64_t>(line.size()) + 2;  // with its line end
    if (size > left_) Refuse(431);
    left_ -= size;
  }

 private:
  std::int64_t left_;  // -1: no cap
};

/// One line of the request; a line beyond the handler's length limit is refused with
/// `tooLongStatus`. A line the time-out cut short ends the connection without an answer.
std::string ReadRequestLine(TIdIOHandler& io, int tooLongStatus) {
  std::string line;
  try {
    line = io.ReadTextLine();
  } catch (const EIdReadLnMaxLineLengthExceeded&) {
    Refuse(tooLongStatus);
  }
  if (io.LastLineTimedOut()) throw EIdReadTimeout(RSReadTimeout);
  if (io.LastLineSplit()) Refuse(tooLongStatus);
  return line;
}

/// Splits "method SP target SP HTTP/d.d" into the record; answers the target. The method is
/// taken first, so that even a refused HEAD is answered without a body.
std::string ParseRequestLine(std::string line, TIdHTTPRequestInfo& request) {
  const std::size_t first = line.find(' ');
  if (first == std::string::npos) RefuseRequestLine();
  request.CommandText = UpperCase(std::string_view(line).substr(0, first));
  request.CommandKind = CommandKindOf(request.CommandText);
  const std::size_t last = line.rfind(' ');
  if (last == first || !IsToken(std::string_view(line).substr(0, first))) RefuseRequestLine();

  std::string target = line.substr(first + 1, last - first - 1);
  // A target has no blanks, controls or DEL; a second blank in a row lands here too.
  if (std::any_of(target.begin(), target.end(),
                  [](char c) { return static_cast<unsigned char>(c) <= 32 || c == 127; })) {
    RefuseRequestLine();
  }
  const std::string_view version = std::string_view(line).substr(last + 1);
  if (version.size() != 8 || !version.starts_with("HTTP/") || !IsDigit(version[5]) || version[6] != '.' ||
      !IsDigit(version[7])) {
    RefuseRequestLine();
  }
  // A later minor version of HTTP/1 is read as HTTP/1.1, the highest this server speaks; another
  // major version (or 0.9) is not spoken at all.
  if (version[5] != '1') Refuse(505);
  request.ProtocolVersion = version;
  request.RequestLine = std::move(line);
  return target;
}

/// A field line is a token, a colon right after it, and a value without NUL or a bare CR. A line
/// that begins with a blank continues the previous one (obsolete folding), which a request may not
/// use.
void CheckFieldLine(std::string_view line) {
  const std::size_t colon = line.find(':');
  if (colon == std::string_view::npos || !IsToken(line.substr(0, colon))) Refuse(400);
  const std::string_view value = line.substr(colon + 1);
  if (FindFirstOf(value, std::string_view("\r\0", 2)) != std::string_view::npos) Refuse(400);
}

/// Field lines, kept as sent, up to the empty line that ends the block. More than `limit` lines
/// (when above 0), a line beyond the length limit or more bytes than `budget` allows: 431.
void ReadFieldBlock(TIdIOHandler& io, TIdHeaderList* lines, int limit, THeaderBlockBudget& budget) {
  if (lines != nullptr) lines->Reserve(16);
  int count = 0;
  for (;;) {
    std::string line = ReadRequestLine(io, 431);
    if (line.empty()) return;
    if (limit > 0 && count >= limit) Refuse(431);
    budget.Take(line);
    CheckFieldLine(line);
    if (lines != nullptr) lines->Add(std::move(line));
    ++count;
  }
}

/// Whether `text` holds only what a host name or address with an optional port may hold.
bool IsHostText(std::string_view text) {
  const auto allowed = [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
           std::string_view("-._~%!$&'()*+,;=:[]").find(c) != std::string_view::npos;
  };
  return std::all_of(text.begin(), text.end(), allowed);
}

/// HTTP/1.1 needs exactly one Host, and no request may carry two; its value is a host name or
/// address with an optional port.
void CheckHost(const TIdHTTPRequestInfo& request) {
  const int count = CountLinesNamed(request.RawLines, "Host");
  if (count > 1 || (count == 0 && !IsHttp10(request))) Refuse(400);
  if (!IsHostText(request.Host)) Refuse(400);
}

/// Reads a whole unsigned decimal number; false when it is not one. A value beyond the 64-bit range
/// saturates.
bool ParseDecimal(std::string_view text, std::int64_t& value) {
  if (text.empty() || !std::all_of(text.begin(), text.end(), IsDigit)) return false;
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  value = 0;
  for (char c : text) {
    const int digit = c - '0';
    value = value > (kMax - digit) / 10 ? kMax : value * 10 + digit;
  }
  return true;
}

/// How the body is delimited. Content-Length is digits only, several values must agree; it may
/// not come with Transfer-Encoding, whose last coding must be chunked (the only one decoded).
TIdRequestBodyFraming::TKind BodyFramingOf(TIdHTTPRequestInfo& request) {
  using TKind = TIdRequestBodyFraming::TKind;
  const TIdHeaderList& lines = request.RawLines;
  const bool hasLength = lines.FindName("Content-Length") >= 0;
  if (lines.FindName("Transfer-Encoding") >= 0) {
    // Either could delimit the body, so a client and a server in between may disagree about where
    // the next request starts; HTTP/1.0 has no transfer codings at all.
    if (hasLength || IsHttp10(request)) Refuse(400);
    std::vector<std::string> codings = ListElements(lines, "Transfer-Encoding");
    if (codings.empty()) Refuse(400);
    for (std::string& coding : codings) {
      coding = LowerCase(Trim(CutToken(coding, ";")));
      if (std::find(std::begin(kTransferCodings), std::end(kTransferCodings), coding) ==
          std::end(kTransferCodings)) {
        Refuse(501);
      }
    }
    if (codings.back() != "chunked" || std::count(codings.begin(), codings.end(), "chunked") != 1)
      Refuse(400);
    if (codings.size() > 1) Refuse(501);
    return TKind::Chunked;
  }
  if (!hasLength) return TKind::None;
  const std::vector<std::string> values = ListElements(lines, "Content-Length");
  if (values.empty()) Refuse(400);
  std::int64_t length = -1;
  for (const std::string& text : values) {
    std::int64_t value = 0;
    if (!ParseDecimal(text, value) || (length >= 0 && value != length)) Refuse(400);
    length = value;
  }
  if (length == std::numeric_limits<std::int64_t>::max()) Refuse(413);
  request.SetContentLength(length);
  return TKind::Length;
}

/// Whether the client waits for "100 Continue" before it sends the body. HTTP/1.0 knows no
/// expectations, so there the field is ignored; any other expectation is refused.
bool ContinueExpected(const TIdHTTPRequestInfo& request) {
  if (IsHttp10(request)) return false;
  const std::vector<std::string> expectations = ListElements(request.RawLines, "Expect");
  if (expectations.empty()) return false;
  if (expectations.size() != 1 || !TextEquals(expectations.front(), "100-continue")) Refuse(417);
  return true;
}

/// Reads exactly `length` bytes into the stream, at most `piece` bytes per ReadIntoStream; the client
/// closing before they arrived ends the connection.
void ReadBodyBytes(TIdIOHandler& io, TStream& stream, std::int64_t length, std::int64_t piece) {
  const std::int64_t start = stream.Position();
  std::int64_t total = 0;
  while (total < length) {
    const std::int64_t wanted = std::min(piece, length - total);
    io.ReadIntoStream(stream, wanted);
    const std::int64_t got = stream.Position() - start - total;
    if (got < wanted) throw EIdConnClosedGracefully(RSConnectionClosedGracefully);
    total += got;
  }
}

/// The size of a chunk from its size line: hexadecimal digits, then nothing or extensions after
/// ";" (ignored).
std::int64_t ChunkSizeOf(std::string_view line) {
  if (FindFirstOf(line, std::string_view("\r\0", 2)) != std::string_view::npos) Refuse(400);
  std::int64_t size = 0;
  std::size_t i = 0;
  for (; i < line.size() && HexValue(line[i]) >= 0; ++i) {
    if (size > (std::numeric_limits<std::int64_t>::max() >> 4)) Refuse(413);
    size = size * 16 + HexValue(line[i]);
  }
  if (i == 0) Refuse(400);
  while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
  if (i < line.size() && line[i] != ';') Refuse(400);
  return size;
}

/// A chunked body: chunks until the last (size 0), their sum under `limit` (when above 0), then the
/// trailer fields, which are read and dropped.
void ReadChunkedBody(TIdIOHandler& io, TStream& stream, std::int64_t limit, std::int64_t piece,
                     const TIdHTTPRequestReadSettings& settings) {
  std::int64_t total = 0;
  for (;;) {
    const std::int64_t size = ChunkSizeOf(ReadRequestLine(io, 400));
    if (size == 0) break;
    if (limit > 0 && size > limit - total) Refuse(413);
    ReadBodyBytes(io, stream, size, piece);
    total += size;
    if (!ReadRequestLine(io, 400).empty()) Refuse(400);  // the data ends with its own line end
  }
  THeaderBlockBudget budget(settings.MaximumHeaderBlockSize);
  ReadFieldBlock(io, nullptr, settings.MaximumHeaderLineCount, budget);
}

/// Takes whatever is written and keeps none of it.
class TDiscardStream : public TStream {
 public:
  std::int64_t Read(void* /*buffer*/, std::int64_t /*count*/) override { return 0; }
  std::int64_t Write(const void* /*buffer*/, std::int64_t count) override {
    position_ += count;
    return count;
  }
  std::int64_t Seek(std::int64_t /*offset*/, TSeekOrigin /*origin*/) override { return position_; }
  void SetSize(std::int64_t /*size*/) override {}

 private:
  std::int64_t position_ = 0;
};

bool IsFormBody(const TIdHTTPRequestInfo& request) {
  return TextEquals(request.ContentType, "application/x-www-form-urlencoded");
}

/// The form text and the parameters of a form body taken in memory: the form text first, then the
/// query.
void DecodeFormParameters(TIdHTTPRequestInfo& request, bool parseParams) {
  auto* memory = dynamic_cast<TMemoryStream*>(request.RequestBody.get());
  if (memory == nullptr || memory->Size() == 0 || !IsFormBody(request)) return;
  request.FormText = memory->DataString();
  request.CombinedParams = request.FormText;
  if (!request.QueryText.empty()) {
    request.CombinedParams += '&';
    request.CombinedParams += request.QueryText;
  }
  if (parseParams) request.DecodeParams(request.CombinedParams);
}

/// Splits the query from the target and decodes its parameters; the target keeps the path.
void DecodeQuery(TIdHTTPRequestInfo& request, std::string& target, bool parseParams) {
  request.QueryText = std::move(target);
  target = CutToken(request.QueryText, "?");
  request.CombinedParams = request.QueryText;
  if (parseParams) request.DecodeParams(request.QueryText);
}

/// Cookies, from every Cookie line in order.
void CollectCookies(TIdHTTPRequestInfo& request) {
  if (request.RawLines.FindName("Cookie") < 0) return;
  TStringList values;
  request.RawLines.CollectValues("cookie", &values);
  for (const std::string& value : values) request.Cookies.AddCookieHeaderValue(value);
}

/// The authority of an absolute-form target ("http://host:port/path"); false for another form.
bool AbsoluteFormAuthority(std::string_view target, std::string& authority) {
  const std::size_t schemeEnd = target.find("://");
  if (schemeEnd == std::string_view::npos || schemeEnd == 0 || target.front() == '/') return false;
  const std::string_view rest = target.substr(schemeEnd + 3);
  authority = rest.substr(0, rest.find_first_of("/?#"));
  return true;
}

void SetDocumentPath(TIdHTTPRequestInfo& request, const std::string& target) {
  if (target == "*") {
    request.DocumentPath = "*";
    return;
  }
  const TIdURI uri(target);
  request.DocumentPath = DecodeUrlEscapes(uri.FolderPath);
  request.DocumentPath += DecodeUrlEscapes(uri.DocumentName);
  request.DocumentPath += uri.ParamText;
  // The authority of an absolute-form target stands in for Host, and is held to the same rules; a
  // user name and password in it are not accepted.
  std::string authority;
  if (AbsoluteFormAuthority(target, authority)) {
    if (authority.empty() || authority.find('@') != std::string::npos || !IsHostText(authority)) Refuse(400);
    request.Host = std::move(authority);
  }
}

/// Basic credentials. Another scheme carries nothing this server reads, so such a request counts
/// as one without credentials.
void DecodeCredentials(TIdHTTPRequestInfo& request) {
  std::string authorization = request.RawLines.ValueByName("Authorization");
  if (authorization.empty()) return;
  const std::string scheme = CutToken(authorization, " ");
  if (!TextEquals(scheme, "Basic")) return;
  request.HasAuthorization = true;
  std::string credentials;
  try {
    credentials = TIdDecoderMIME::DecodeString(authorization);
  } catch (const ERangeError&) {
    Refuse(400);  // bytes no Base64 text holds
  }
  request.AuthUsername = CutToken(credentials, ":");
  request.AuthPassword = std::move(credentials);
}

}  // namespace

TIdRequestBodyFraming ReadHTTPRequestHead(TIdIOHandler& io, TIdHTTPRequestInfo& request,
                                          const TIdHTTPRequestReadSettings& settings) {
  std::string target;
  {
    // A client that stays silent this long (or lets the deadline pass) before the header block is
    // complete is dropped.
    TReadTimeoutScope silenceLimit(io, settings.RequestReadTimeout);
    THeaderBlockBudget budget(settings.MaximumHeaderBlockSize);
    std::string line = ReadRequestLine(io, 414);
    if (line.empty()) line = ReadRequestLine(io, 414);  // one empty line before a request is tolerated
    budget.Take(line);
    target = ParseRequestLine(std::move(line), request);
    request.RawLines.Clear();
    ReadFieldBlock(io, &request.RawLines, settings.MaximumHeaderLineCount, budget);
  }
  request.ParseHeaderLines();
  CheckHost(request);
  TIdRequestBodyFraming framing;
  framing.Kind = BodyFramingOf(request);
  if (framing.Kind == TIdRequestBodyFraming::TKind::Length) framing.Length = request.ContentLength();
  framing.ContinueExpected = ContinueExpected(request) && framing.HasBody();

  DecodeQuery(request, target, settings.ParseParams);
  CollectCookies(request);
  SetDocumentPath(request, target);
  DecodeCredentials(request);
  return framing;
}

void ReadHTTPRequestBody(TIdIOHandler& io, TIdHTTPRequestInfo& request, const TIdRequestBodyFraming& framing,
                         TIdBodyReception reception, const TIdHTTPRequestReadSettings& settings) {
  using TMode = TIdBodyReception::TMode;
  const bool discard = reception.Mode == TMode::Discard;
  if (reception.Mode == TMode::Stream && reception.Sink) {
    request.RequestBody = std::move(reception.Sink);
  } else if (!request.RequestBody) {
    request.RequestBody = std::make_unique<TMemoryStream>();
  }
  if (!framing.HasBody()) return;
  // Refused before a byte of it is read, and before the client is invited to send it.
  const std::int64_t limit = reception.Limit;
  if (framing.Kind == TIdRequestBodyFraming::TKind::Length && limit > 0 && framing.Length > limit)
    Refuse(413);
  // Left for the connection's close.
  if (discard && !BodyIsDiscardable(framing)) return;
  if (framing.ContinueExpected && !discard && io.InputIsEmpty()) {
    // A client that sent its body without waiting needs no invitation.
    io.WriteText(kContinueResponse);
  }
  TReadTimeoutScope silenceLimit(io, settings.BodyTimeout);
  TDiscardStream thrownAway;
  TStream& body = discard ? static_cast<TStream&>(thrownAway) : *request.RequestBody;
  body.SetPosition(0);
  const std::int64_t piece = reception.Mode == TMode::Stream ? kStreamedBodyPiece : kMemoryBodyPiece;
  if (framing.Kind == TIdRequestBodyFraming::TKind::Chunked) {
    ReadChunkedBody(io, body, limit, piece, settings);
  } else {
    ReadBodyBytes(io, body, framing.Length, piece);
  }
  if (discard) return;
  body.SetPosition(0);
  DecodeFormParameters(request, settings.ParseParams);
}

bool BodyIsDiscardable(const TIdRequestBodyFraming& framing) {
  if (!framing.HasBody()) return true;
  return framing.Kind == TIdRequestBodyFraming::TKind::Length && !framing.ContinueExpected &&
         framing.Length <= kDiscardableBodySize;
}

void ReadHTTPRequest(TIdIOHandler& io, TIdHTTPRequestInfo& request,
                     const TIdHTTPRequestReadSettings& settings,
                     const TIdBodyStreamProvider& provideBodyStream) {
  const TIdRequestBodyFraming framing = ReadHTTPRequestHead(io, request, settings);
  std::unique_ptr<TStream> sink;
  if (provideBodyStream) provideBodyStream(sink);
  ReadHTTPRequestBody(io, request, framing,
                      sink ? TIdBodyReception::Stream(std::move(sink), settings.MaximumContentLength)
                           : TIdBodyReception::Memory(settings.MaximumContentLength),
                      settings);
}

bool RequestAllowsPersistence(const TIdHTTPRequestInfo& request) {
  bool keepAlive = false;
  if (request.RawLines.FindName("Connection") >= 0) {
    for (const std::string& token : ListElements(request.RawLines, "Connection")) {
      if (TextEquals(token, "close")) return false;
      if (TextEquals(token, "keep-alive")) keepAlive = true;
    }
  }
  return !IsHttp10(request) || keepAlive;
}

}  // namespace httpserver
