// The record of one HTTP response, the status code table, and the writing of the response to the
// connection.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "Protocols/IdCookie.h"
#include "Protocols/IdHTTPConditions.h"
#include "Protocols/IdHTTPHeaderInfo.h"
#include "Protocols/IdHTTPSession.h"
#include "platform/Classes.h"

namespace httpserver {

class TIdContext;
class TIdCustomHTTPServer;
class TIdIOHandler;
class TIdTCPConnection;

/// Server text of a response unless the server's ServerSoftware replaces it.
inline constexpr const char* kDefaultServerSoftware = "HTTPServer/10.1.5";

/// The reason text of an HTTP status code; "Unknown Response Code" for a code not in the table.
const char* HTTPStatusText(int statusCode);
/// The standard page of a status: "<HTML><BODY><B>", the code, a blank, the text, "</B></BODY></HTML>".
std::string HTTPStandardPage(int statusCode, const std::string& statusText);

/// One response: status, header fields, cookies and body, and the operations that write them to
/// the request's connection. Made and destroyed by the request cycle on the connection's thread;
/// never shared. It refers to the connection, the server and the session without owning them.
class TIdHTTPResponseInfo : public TIdResponseHeaderInfo {
 public:
  /// A 200 "OK" response of type text/html for `connection`, written by `server`'s rules.
  TIdHTTPResponseInfo(TIdTCPConnection* connection, TIdCustomHTTPServer* server);
  /// Releases the body stream (destroying it when owned).
  ~TIdHTTPResponseInfo() override;
  const char* ClassName() const override { return "TIdHTTPResponseInfo"; }

  /// When not empty, the response becomes a Basic authentication challenge (status 401).
  std::string BasicRealm;
  /// Where SendHeader and SendBody write; not owned.
  TIdTCPConnection* TcpConnection;
  /// Sent as Set-Cookie lines, in order.
  TIdServerCookies Cookies;
  /// Body given as text; when not empty it is sent instead of BodyStream.
  std::string BodyText;
  /// Reason text of StatusCode; set by SetStatusCode.
  std::string StatusText;
  /// Source of the content type table; not owned.
  TIdCustomHTTPServer* OwnerServer;
  /// The request's session, or none.
  TIdHTTPSessionPtr Session;
  /// The request was HEAD: the header goes out as GET would get it, the body never.
  bool HeadRequest = false;
  /// Whole header lines written after the cookies (validators, ranges, Allow), so that the lines
  /// the record builds keep their order and place.
  TIdHeaderList ExtraHeaders;

  int StatusCode() const { return statusCode_; }
  /// Stores the code and its reason text; 404 also closes the connection after the response.
  void SetStatusCode(int code);

  bool CloseAfterResponse() const { return closeAfterResponse_; }
  /// Sets the flag and the Connection field to "close" or "keep-alive".
  void SetCloseAfterResponse(bool value);

  /// The status line and headers have been written.
  bool HeaderSent() const { return headerSent_; }

  /// The body stream, or none.
  TStream* BodyStream() const { return bodyStream_; }
  /// The stream is destroyed when it is released.
  bool OwnsBodyStream() const { return ownedBodyStream_ != nullptr; }
  /// Takes a body stream the response owns (releasing the current one).
  void SetBodyStream(std::unique_ptr<TStream> stream);
  /// Refers to a body stream the caller owns and keeps alive until the response is done.
  void SetBodyStream(TStream* stream);
  /// Destroys an owned body stream; in both cases BodyStream becomes none.
  void ReleaseBodyStream();

  /// The response header lines: the header record's lines, then Server, Content-Type, Location,
  /// Content-Length, Last-Modified and WWW-Authenticate when they apply.
  void BuildHeaderLines() override;
  /// Writes the status line, the header lines, the cookies, the owner server's security lines
  /// (X-Content-Type-Options, and Content-Security-Policy for a generated page; each unless one is
  /// set), a Date line (unless one is set) and the empty line in one piece. A response without a
  /// length on a connection that stays open announces Content-Length 0, unless the extra lines hold
  /// Transfer-Encoding (the caller then writes the chunks itself). Raises
  /// EIdHTTPHeaderAlreadyWritten when called a second time and EIdHTTPInvalidHeaderValue, before
  /// anything is written, when a header line or cookie holds CR, LF or NUL.
  void SendHeader();
  /// SendHeader for a body the caller writes after it (in chunks, or until the connection closes):
  /// such a body is a stream, never a generated page.
  void SendHeaderBeforeOwnBody();
  /// Writes the body (the header first if it was not sent), then empties BodyText and releases
  /// BodyStream. A response to HEAD, and a 1xx, 204 or 304 one, sends no body bytes.
  void SendBody();
  /// Sends the file as the whole response and returns the number of bytes of it sent (64-bit; 0
  /// when no body may follow, as for HEAD). The file is opened once, so its size and its bytes come
  /// from the same file.
  virtual std::int64_t SendFileResponse(TIdContext* context, const std::string& fileName);
  /// Sends the open file as the response: the whole file (no ranges), one range as 206 with its
  /// Content-Range, or several as a 206 multipart/byteranges body of the file's type. Returns the
  /// body bytes sent (0 when no body may follow). The ranges must lie inside the file.
  virtual std::int64_t SendFileRangesResponse(TIdContext* context, TFileStream& file,
                                              std::span<const TIdByteRange> ranges);
  /// Whether body bytes may follow the header: not for HEAD, 1xx, 204 and 304.
  bool BodyAllowed() const;
  /// Whether the body is a page made as text (BodyText, or the standard page that a response
  /// without a length gets), not a file or a stream.
  bool GeneratedBody() const;

 private:
  TIdIOHandler& Writer(TIdContext* context = nullptr) const;
  /// The status line, header lines, cookies, extra lines and Date as one text. Raises
  /// EIdHTTPInvalidHeaderValue when a line or a cookie would break the block.
  std::string HeaderBlock();

  int statusCode_ = 0;
  bool closeAfterResponse_ = false;
  bool headerSent_ = false;
  bool ownBody_ = false;  // the caller writes the body after the header
  TStream* bodyStream_ = nullptr;
  std::unique_ptr<TStream> ownedBodyStream_;
};

}  // namespace httpserver
