#include "Protocols/IdHTTPResponseInfo.h"

#include <cinttypes>
#include <ctime>
#include <exception>

#include "Protocols/IdCustomHTTPServer.h"
#include "Protocols/IdGlobalProtocols.h"
#include "core/IdConnectionStatus.h"
#include "core/IdContext.h"
#include "core/IdIOHandler.h"
#include "core/IdTCPConnection.h"
#include "platform/Random.h"
#include "platform/SysUtils.h"

namespace httpserver {

namespace {

std::span<const std::uint8_t> AsBytes(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// Multipart boundaries: letters and digits, which no part's header lines can be mistaken for.
constexpr std::string_view kBoundaryAlphabet =
    "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";

// Files up to this size are read into the write buffer and leave in one send with the header;
// larger ones follow the header straight from the file.
constexpr std::int64_t kJoinedFileBodyLimit = 64 * 1024;

/// The time now as an HTTP date, formatted once a second on each thread.
const std::string& HttpDateNow() {
  thread_local std::time_t second = -1;
  thread_local std::string text;
  const std::time_t now = std::time(nullptr);
  if (now != second) {
    second = now;
    text = HttpDateText(UnixToDateTime(now));
  }
  return text;
}

/// A line break or NUL in a header line would end it early and start lines of the sender's choosing.
bool BreaksHeaderLine(std::string_view text) {
  return FindFirstOf(text, std::string_view("\r\n\0", 3)) != std::string_view::npos;
}

/// 1xx and 204 responses have no content, so they announce no length either.
bool StatusHasNoContent(int code) {
  return (code >= 100 && code < 200) || code == 204;
}

/// Sends `size` bytes of `stream` from its position. Bodies beyond 2 GiB are allowed: no size
/// prefix is written, so the handler's large-stream switch does not matter here.
void WriteStreamBytes(TIdIOHandler& io, TStream& stream, std::int64_t size) {
  if (size <= 0) return;
  const bool large = io.UseLargeStreams();
  io.SetUseLargeStreams(true);
  try {
    io.WriteStreamData(stream, size);
  } catch (...) {
    io.SetUseLargeStreams(large);
    throw;
  }
  io.SetUseLargeStreams(large);
}

}  // namespace

std::string HTTPStandardPage(int statusCode, const std::string& statusText) {
  std::string page = "<HTML><BODY><B>";
  page += std::to_string(statusCode);
  page += ' ';
  page += statusText;
  page += "</B></BODY></HTML>";
  return page;
}

const char* HTTPStatusText(int statusCode) {
  switch (statusCode) {
    case 100:
      return "Continue";
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 202:
      return "Accepted";
    case 203:
      return "Non-authoritative Information";
    case 204:
      return "No Content";
    case 205:
      return "Reset Content";
    case 206:
      return "Partial Content";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Moved Temporarily";
    case 303:
      return "See Other";
    case 304:
      return "Not Modified";
    case 305:
      return "Use Proxy";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method not allowed";
    case 406:
      return "Not Acceptable";
    case 407:
      return "Proxy Authentication Required";
    case 408:
      return "Request Timeout";
    case 409:
      return "Conflict";
    case 410:
      return "Gone";
    case 411:
      return "Length Required";
    case 412:
      return "Precondition Failed";
    case 413:
      return "Request Entity To Long";
    case 414:
      return "Request-URI Too Long. 256 Chars max";
    case 415:
      return "Unsupported Media Type";
    case 416:
      return "Range Not Satisfiable";
    case 417:
      return "Expectation Failed";
    case 431:
      return "Request Header Fields Too Large";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway timeout";
    case 505:
      return "HTTP version not supported";
    default:
      return "Unknown Response Code";
  }
}

TIdHTTPResponseInfo::TIdHTTPResponseInfo(TIdTCPConnection* connection, TIdCustomHTTPServer* server)
    : TcpConnection(connection), OwnerServer(server) {
  // Response lines are never folded.
  RawLines.FoldOnSet = false;
  Server = kDefaultServerSoftware;
  ContentType = "text/html";
  SetStatusCode(200);
}

TIdHTTPResponseInfo::~TIdHTTPResponseInfo() {
  ReleaseBodyStream();
}

void TIdHTTPResponseInfo::SetStatusCode(int code) {
  statusCode_ = code;
  StatusText = HTTPStatusText(code);
  if (code == 404) SetCloseAfterResponse(true);
}

void TIdHTTPResponseInfo::SetCloseAfterResponse(bool value) {
  closeAfterResponse_ = value;
  Connection = value ? "close" : "keep-alive";
}

void TIdHTTPResponseInfo::SetBodyStream(std::unique_ptr<TStream> stream) {
  ReleaseBodyStream();
  bodyStream_ = stream.get();
  ownedBodyStream_ = std::move(stream);
}

void TIdHTTPResponseInfo::SetBodyStream(TStream* stream) {
  ReleaseBodyStream();
  bodyStream_ = stream;
}

void TIdHTTPResponseInfo::ReleaseBodyStream() {
  bodyStream_ = nullptr;
  ownedBodyStream_.reset();
}

void TIdHTTPResponseInfo::BuildHeaderLines() {
  TIdResponseHeaderInfo::BuildHeaderLines();
  // Content-Type and Content-Length are in place already, from the entity's lines.
  if (!Server.empty()) RawLines.SetValueByName("Server", Server);
  if (!Location.empty()) RawLines.SetValueByName("Location", Location);
  if (LastModified > 0) RawLines.SetValueByName("Last-Modified", HttpDateText(LocalToUtc(LastModified)));
  if (!BasicRealm.empty()) {
    SetStatusCode(401);
    RawLines.SetValueByName("WWW-Authenticate", "Basic realm=\"" + BasicRealm + "\"");
  }
}

TIdIOHandler& TIdHTTPResponseInfo::Writer(TIdContext* context) const {
  TIdTCPConnection* connection = TcpConnection;
  if (context != nullptr && context->Connection() != nullptr) connection = context->Connection();
  if (connection == nullptr || connection->IOHandler() == nullptr) throw EIdException(RSNotConnected);
  return *connection->IOHandler();
}

std::string TIdHTTPResponseInfo::HeaderBlock() {
  // One text, so that the block leaves in one write. Every line is looked at as it is added.
  std::string block;
  block.reserve(256);
  const auto addLine = [&block](std::string_view prefix, std::string_view line) {
    if (BreaksHeaderLine(line)) throw EIdHTTPInvalidHeaderValue(RSHTTPInvalidHeaderValue);
    block += prefix;
    block += line;
    block += "\r\n";
  };
  addLine("HTTP/1.1 ", std::to_string(statusCode_) + ' ' + StatusText);
  for (const std::string& line : RawLines) addLine({}, line);
  for (int i = 0; i < Cookies.Count(); ++i) addLine("Set-Cookie: ", Cookies.Items(i).ServerCookieText());
  for (const std::string& line : ExtraHeaders) addLine({}, line);
  const auto absent = [this](std::string_view name) {
    return RawLines.FindName(name) < 0 && ExtraHeaders.FindName(name) < 0;
  };
  if (OwnerServer != nullptr) {
    if (OwnerServer->NoSniff() && absent("X-Content-Type-Options"))
      addLine("X-Content-Type-Options: ", "nosniff");
    const std::string& policy = OwnerServer->GeneratedPagePolicy();
    if (!policy.empty() && GeneratedBody() && absent("Content-Security-Policy"))
      addLine("Content-Security-Policy: ", policy);
  }
  if (absent("Date")) addLine("Date: ", HttpDateNow());
  block += "\r\n";
  return block;
}

bool TIdHTTPResponseInfo::GeneratedBody() const {
  if (bodyStream_ != nullptr || ownBody_) return false;
  if (!BodyText.empty()) return true;
  // Without a length, SendBody writes the standard page (HEAD gets the header GET would get);
  // chunks come from the caller.
  return ContentLength() < 0 && !StatusHasNoContent(statusCode_) && statusCode_ != 304 &&
         ExtraHeaders.FindName("Transfer-Encoding") < 0;
}

bool TIdHTTPResponseInfo::BodyAllowed() const {
  return !HeadRequest && !StatusHasNoContent(statusCode_) && statusCode_ != 304;
}

void TIdHTTPResponseInfo::SendHeader() {
  if (headerSent_) throw EIdHTTPHeaderAlreadyWritten(RSHTTPHeaderAlreadyWritten);
  // Custom lines holding line breaks would be split into lines of their own when built.
  for (const std::string& line : CustomHeaders()) {
    if (BreaksHeaderLine(line)) throw EIdHTTPInvalidHeaderValue(RSHTTPInvalidHeaderValue);
  }
  if (!BasicRealm.empty() && BodyText.empty() && bodyStream_ == nullptr) {
    BodyText = HTTPStandardPage(401, HTTPStatusText(401));
  }
  if (ContentLength() == -1 && !StatusHasNoContent(statusCode_)) {
    if (!BodyText.empty()) {
      SetContentLength(static_cast<std::int64_t>(BodyText.size()));
    } else if (bodyStream_ != nullptr) {
      SetContentLength(bodyStream_->Size());
    } else if (!closeAfterResponse_ && statusCode_ != 304 && ExtraHeaders.FindName("Transfer-Encoding") < 0) {
      // On a kept connection the client needs the length to find the next response (or the chunks
      // the caller sends).
      SetContentLength(0);
    }
  }
  BuildHeaderLines();
  const std::string block = HeaderBlock();
  TIdIOHandler& io = Writer();
  headerSent_ = true;
  io.WriteBytes(AsBytes(block));
  if (TIdConnectionStatus* status = io.ConnectionStatus()) {
    // What the write buffer still holds leaves before the body.
    const TIdBuffer* held = io.PendingOutput();
    status->BeginResponseBody(BodyAllowed() ? ContentLength() : 0, held != nullptr ? held->Size() : 0);
  }
}

void TIdHTTPResponseInfo::SendHeaderBeforeOwnBody() {
  ownBody_ = true;
  SendHeader();
}

void TIdHTTPResponseInfo::SendBody() {
  if (!headerSent_) SendHeader();
  TIdIOHandler& io = Writer();
  if (!BodyAllowed()) {
    // The header announced the length GET would get; the bytes themselves never follow.
  } else if (!BodyText.empty()) {
    io.WriteBytes(AsBytes(BodyText));
  } else if (bodyStream_ != nullptr) {
    bodyStream_->SetPosition(0);
    WriteStreamBytes(io, *bodyStream_, bodyStream_->Size());
  } else if (ContentLength() < 0) {
    // Only a response that announced no length can take the standard body.
    io.WriteTextLine(HTTPStandardPage(statusCode_, StatusText));
  }
  BodyText.clear();
  ReleaseBodyStream();
}

std::int64_t TIdHTTPResponseInfo::SendFileResponse(TIdContext* context, const std::string& fileName) {
  if (ContentType.empty() && OwnerServer != nullptr) {
    ContentType = OwnerServer->ContentTypeTable().TypeOfFile(fileName);
  }
  // The size and the bytes come from one open file, so a file replaced or changed in between
  // cannot make the announced length disagree with what is sent.
  TFileStream file(fileName, TFileStream::Mode::ReadDenyWrite);
  if (!file.OpenedRegular()) throw EIdFileNotFound(Format(RSFileNotFound, fileName.c_str()));
  return SendFileRangesResponse(context, file, {});
}

std::int64_t TIdHTTPResponseInfo::SendFileRangesResponse(TIdContext* context, TFileStream& file,
                                                         std::span<const TIdByteRange> ranges) {
  const std::int64_t size = file.OpenedSize();
  const auto rangeText = [size](const TIdByteRange& range) {
    return Format("bytes %" PRId64 "-%" PRId64 "/%" PRId64, range.First, range.Last, size);
  };
  // What the body is made of: for each piece, the text before it and a stretch of the file.
  struct TPiece {
    std::string Before;
    std::int64_t First;
    std::int64_t Length;
  };
  std::vector<TPiece> pieces;
  std::string closing;
  if (ranges.empty()) {
    pieces.push_back({{}, 0, size});
  } else if (ranges.size() == 1) {
    SetStatusCode(206);
    ExtraHeaders.Add("Content-Range: " + rangeText(ranges.front()));
    pieces.push_back({{}, ranges.front().First, ranges.front().Length()});
  } else {
    SetStatusCode(206);
    const std::string boundary = SecureRandomText(kBoundaryAlphabet, 24);
    const std::string partType = ContentType;
    ContentType = "multipart/byteranges; boundary=" + boundary;
    for (const TIdByteRange& range : ranges) {
      std::string before = "\r\n--" + boundary + "\r\n";
      if (!partType.empty()) before += "Content-Type: " + partType + "\r\n";
      before += "Content-Range: " + rangeText(range) + "\r\n\r\n";
      pieces.push_back({std::move(before), range.First, range.Length()});
    }
    closing = "\r\n--" + boundary + "--\r\n";
  }
  std::int64_t total = static_cast<std::int64_t>(closing.size());
  for (const TPiece& piece : pieces) total += static_cast<std::int64_t>(piece.Before.size()) + piece.Length;
  SetContentLength(total);

  TIdIOHandler& io = Writer(context);
  TIdWriteBufferScope buffer(io);
  SendHeader();
  if (!BodyAllowed()) {
    buffer.Commit();
    return 0;
  }
  // A small body leaves with the header in one send; a larger one follows it from the file.
  if (total > kJoinedFileBodyLimit) buffer.Commit();
  for (const TPiece& piece : pieces) {
    if (!piece.Before.empty()) io.WriteText(piece.Before);
    file.SetPosition(piece.First);
    io.WriteFileData(file, piece.Length);
  }
  if (!closing.empty()) io.WriteText(closing);
  buffer.Commit();
  return total;
}

}  // namespace httpserver
