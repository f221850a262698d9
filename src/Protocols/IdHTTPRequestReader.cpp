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

/// Bytes moved from the connection into a body stream at a time, so that memory grows with what
/// arrives rather than with what the client announced.
constexpr std::int64_t kBodyChunk = 64 * 1024;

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

/// The whole stream as text, one character per byte; the stream is left at position 0.
std::string StreamText(TStream& stream) {
  stream.SetPosition(0);
  std::string text(static_cast<std::size_t>(std::max<std::int64_t>(stream.Size(), 0)), '\0');
  if (!text.empty()) {
    const std::int64_t got = stream.Read(text.data(), static_cast<std::int64_t>(text.size()));
    text.resize(static_cast<std::size_t>(std::max<std::int64_t>(got, 0)));
  }
  stream.SetPosition(0);
  return text;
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

/// Gives the IO handler a read time-out for as long as it lives (none when `timeout` is 0 or less),
/// then puts the handler's own back.
class TReadTimeoutScope {
 public:
  TReadTimeoutScope(TIdIOHandler& io, int timeout) : io_(io), saved_(io.ReadTimeout()), active_(timeout > 0) {
    if (active_) io_.SetReadTimeout(timeout);
  }
  ~TReadTimeoutScope() {
    if (active_) io_.SetReadTimeout(saved_);
  }
  TReadTimeoutScope(const TReadTimeoutScope&) = delete;
  TReadTimeoutScope& operator=(const TReadTimeoutScope&) = delete;

 private:
  TIdIOHandler& io_;
  int saved_;
  bool active_;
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

/// Field lines up to the empty line that ends the block. More than `limit` lines (when above 0)
/// or a line beyond the length limit: 431. A line that begins with two dots loses one.
void ReadFieldBlock(TIdIOHandler& io, TIdHeaderList* lines, int limit) {
  if (lines != nullptr) lines->Reserve(16);
  int count = 0;
  for (;;) {
    std::string line = ReadRequestLine(io, 431);
    if (line.empty()) return;
    if (limit > 0 && count >= limit) Refuse(431);
    if (line.starts_with("..")) line.erase(0, 1);
    CheckFieldLine(line);
    if (lines != nullptr) lines->Add(std::move(line));
    ++count;
  }
}

/// HTTP/1.1 needs exactly one Host, and no request may carry two; its value is a host name or
/// address with an optional port.
void CheckHost(const TIdHTTPRequestInfo& request) {
  const int count = CountLinesNamed(request.RawLines, "Host");
  if (count > 1 || (count == 0 && !IsHttp10(request))) Refuse(400);
  const auto allowed = [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
           std::string_view("-._~%!$&'()*+,;=:[]").find(c) != std::string_view::npos;
  };
  if (!std::all_of(request.Host.begin(), request.Host.end(), allowed)) Refuse(400);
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

enum class TBodyFraming { None, Length, Chunked };

/// How the body is delimited. Content-Length is digits only, several values must agree; it may
/// not come with Transfer-Encoding, whose last coding must be chunked (the only one decoded).
TBodyFraming BodyFramingOf(TIdHTTPRequestInfo& request) {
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
    return TBodyFraming::Chunked;
  }
  if (!hasLength) return TBodyFraming::None;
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
  return TBodyFraming::Length;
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

void SendContinue(TIdIOHandler& io) {
  // A client that sent its body without waiting needs no invitation.
  if (io.InputIsEmpty()) io.WriteText(kContinueResponse);
}

/// Reads exactly `length` bytes into the stream; the client closing before they arrived ends the
/// connection.
void ReadBodyBytes(TIdIOHandler& io, TStream& stream, std::int64_t length) {
  const std::int64_t start = stream.Position();
  std::int64_t total = 0;
  while (total < length) {
    const std::int64_t wanted = std::min(kBodyChunk, length - total);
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

/// A chunked body: chunks until the last (size 0), their sum under the cap, then the trailer
/// fields, which are read and dropped.
void ReadChunkedBody(TIdIOHandler& io, TStream& stream, const TIdHTTPRequestReadSettings& settings) {
  const std::int64_t cap = settings.MaximumContentLength;
  std::int64_t total = 0;
  for (;;) {
    const std::int64_t size = ChunkSizeOf(ReadRequestLine(io, 400));
    if (size == 0) break;
    if (cap > 0 && size > cap - total) Refuse(413);
    ReadBodyBytes(io, stream, size);
    total += size;
    if (!ReadRequestLine(io, 400).empty()) Refuse(400);  // the data ends with its own line end
  }
  ReadFieldBlock(io, nullptr, settings.MaximumHeaderLineCount);
}

void ReadBody(TIdIOHandler& io, TIdHTTPRequestInfo& request, TBodyFraming framing, bool continueExpected,
              const TIdHTTPRequestReadSettings& settings) {
  TStream& body = *request.RequestBody;
  body.SetPosition(0);
  if (framing == TBodyFraming::Chunked) {
    if (continueExpected) SendContinue(io);
    ReadChunkedBody(io, body, settings);
    return;
  }
  const std::int64_t length = request.ContentLength();
  if (framing != TBodyFraming::Length || length <= 0) return;
  // Refused before a byte of it is read, and before the client is invited to send it.
  if (settings.MaximumContentLength > 0 && length > settings.MaximumContentLength) Refuse(413);
  if (continueExpected) SendContinue(io);
  ReadBodyBytes(io, body, length);
}

/// The form text and the parameters: the form text first, then the query.
void DecodeParameters(TIdHTTPRequestInfo& request, std::string& target, bool parseParams) {
  request.FormText = StreamText(*request.RequestBody);
  request.CombinedParams = request.FormText;
  request.QueryText = std::move(target);
  target = CutToken(request.QueryText, "?");
  if (!request.QueryText.empty()) {
    if (request.CombinedParams.empty()) {
      request.CombinedParams = request.QueryText;
    } else {
      request.CombinedParams += '&';
      request.CombinedParams += request.QueryText;
    }
  }
  if (!parseParams) return;
  if (TextEquals(request.ContentType, "application/x-www-form-urlencoded")) {
    request.DecodeParams(request.CombinedParams);
  } else {
    request.DecodeParams(request.QueryText);
  }
}

/// Cookies, from every Cookie line in order.
void CollectCookies(TIdHTTPRequestInfo& request) {
  if (request.RawLines.FindName("Cookie") < 0) return;
  TStringList values;
  request.RawLines.CollectValues("cookie", &values);
  for (const std::string& value : values) request.Cookies.AddCookieHeaderValue(value);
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
  if (!uri.HostText.empty() && request.Host.empty()) request.Host = uri.HostText;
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

void ReadHTTPRequest(TIdIOHandler& io, TIdHTTPRequestInfo& request,
                     const TIdHTTPRequestReadSettings& settings,
                     const TIdBodyStreamProvider& provideBodyStream) {
  std::string target;
  {
    // With a read time-out, a client that stays silent this long before the header block is
    // complete is dropped without an answer.
    TReadTimeoutScope idleLimit(io, settings.RequestReadTimeout);
    std::string line = ReadRequestLine(io, 414);
    if (line.empty()) line = ReadRequestLine(io, 414);  // one empty line before a request is tolerated
    target = ParseRequestLine(std::move(line), request);
    request.RawLines.Clear();
    ReadFieldBlock(io, &request.RawLines, settings.MaximumHeaderLineCount);
  }
  request.ParseHeaderLines();
  CheckHost(request);
  const TBodyFraming framing = BodyFramingOf(request);
  const bool continueExpected = ContinueExpected(request) && framing != TBodyFraming::None;

  if (provideBodyStream) provideBodyStream(request.RequestBody);
  if (!request.RequestBody) request.RequestBody = std::make_unique<TMemoryStream>();
  ReadBody(io, request, framing, continueExpected, settings);

  DecodeParameters(request, target, settings.ParseParams);
  CollectCookies(request);
  SetDocumentPath(request, target);
  DecodeCredentials(request);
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
