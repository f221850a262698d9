#include "Protocols/IdHTTPResponseInfo.h"

#include <exception>

#include "Protocols/IdCustomHTTPServer.h"
#include "Protocols/IdGlobalProtocols.h"
#include "core/IdContext.h"
#include "core/IdIOHandler.h"
#include "core/IdTCPConnection.h"

namespace httpserver {

namespace {

/// Text of the standard body and of the challenge page.
std::string StandardBody(int code, const std::string& text) {
  std::string body = "<HTML><BODY><B>";
  body += std::to_string(code);
  body += ' ';
  body += text;
  body += "</B></BODY></HTML>";
  return body;
}

std::span<const std::uint8_t> AsBytes(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// Files up to this size are read into the write buffer and leave in one send with the header;
// larger ones follow the header straight from the file.
constexpr std::int64_t kJoinedFileBodyLimit = 64 * 1024;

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
  if (!Server.empty()) RawLines.SetValueByName("Server", Server);
  if (!ContentType.empty()) RawLines.SetValueByName("Content-Type", ContentType);
  if (!Location.empty()) RawLines.SetValueByName("Location", Location);
  if (ContentLength() >= 0) RawLines.SetValueByName("Content-Length", std::to_string(ContentLength()));
  if (LastModified > 0) RawLines.SetValueByName("Last-Modified", HttpDateText(LastModified));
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

void TIdHTTPResponseInfo::WriteHeaderBlock(TIdIOHandler& io) {
  // One text, so that the block costs one append to the write buffer.
  std::string block;
  block.reserve(256);
  block += "HTTP/1.1 ";
  block += std::to_string(statusCode_);
  block += ' ';
  block += StatusText;
  block += "\r\n";
  for (const std::string& line : RawLines) {
    block += line;
    block += "\r\n";
  }
  for (int i = 0; i < Cookies.Count(); ++i) {
    block += "Set-Cookie: ";
    block += Cookies.Items(i).ServerCookieText();
    block += "\r\n";
  }
  block += "\r\n";
  io.WriteBytes(AsBytes(block));
}

void TIdHTTPResponseInfo::SendHeader() {
  if (headerSent_) throw EIdHTTPHeaderAlreadyWritten(RSHTTPHeaderAlreadyWritten);
  headerSent_ = true;
  if (!BasicRealm.empty() && BodyText.empty() && bodyStream_ == nullptr) {
    BodyText = StandardBody(401, HTTPStatusText(401));
  }
  if (ContentLength() == -1) {
    if (!BodyText.empty()) {
      SetContentLength(static_cast<std::int64_t>(BodyText.size()));
    } else if (bodyStream_ != nullptr) {
      SetContentLength(bodyStream_->Size());
    }
  }
  BuildHeaderLines();
  TIdIOHandler& io = Writer();
  // A caller that already buffers (the request cycle, joining header and body) keeps its buffer.
  if (io.WriteBufferingActive()) {
    WriteHeaderBlock(io);
    return;
  }
  io.BeginWriteBuffering();
  try {
    WriteHeaderBlock(io);
  } catch (...) {
    try {
      io.EndWriteBuffering();
    } catch (...) {
      // The first failure is the one that goes on.
    }
    throw;
  }
  io.EndWriteBuffering();
}

void TIdHTTPResponseInfo::SendBody() {
  if (!headerSent_) SendHeader();
  TIdIOHandler& io = Writer();
  if (!BodyText.empty()) {
    io.WriteBytes(AsBytes(BodyText));
  } else if (bodyStream_ != nullptr) {
    bodyStream_->SetPosition(0);
    WriteStreamBytes(io, *bodyStream_, bodyStream_->Size());
  } else {
    io.WriteTextLine(StandardBody(statusCode_, StatusText));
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
  const std::int64_t size = file.OpenedSize();
  SetContentLength(size);
  TIdIOHandler& io = Writer(context);
  if (size > kJoinedFileBodyLimit || io.WriteBufferingActive()) {
    SendHeader();
    io.WriteFileData(file, size);
    return size;
  }
  // A small file goes out with the header in one send.
  io.BeginWriteBuffering();
  try {
    SendHeader();
    WriteStreamBytes(io, file, size);
  } catch (...) {
    io.CancelWriteBuffering();
    throw;
  }
  io.EndWriteBuffering();
  return size;
}

}  // namespace httpserver
