#include "Protocols/IdCustomHTTPServer.h"

#include <algorithm>
#include <exception>
#include <utility>

#include "Protocols/IdCoderMIME.h"
#include "Protocols/IdGlobalProtocols.h"
#include "Protocols/IdURI.h"
#include "core/IdIOHandler.h"
#include "core/IdIOHandlerSocket.h"
#include "core/IdSSL.h"
#include "core/IdSocketHandle.h"
#include "core/IdStack.h"
#include "platform/Socket.h"
#include "platform/SysUtils.h"

namespace httpserver {

namespace {

/// Method texts by command kind; the index is the kind.
constexpr std::string_view kCommandTexts[] = {"UNKNOWN", "HEAD", "GET",   "POST",
                                              "DELETE",  "PUT",  "TRACE", "OPTIONS"};

/// Bytes moved from the connection into a body stream at a time, so that memory grows with what
/// arrives rather than with what the client announced.
constexpr std::int64_t kBodyChunk = 64 * 1024;

/// While a response is written through the write buffer, this much is sent at a time, so that
/// header and small body leave together and a large body does not pile up in memory.
constexpr int kResponseFlushThreshold = 64 * 1024;

THTTPCommandKind CommandKindOf(std::string_view commandText) {
  const int index = IndexInList(commandText, std::span<const std::string_view>(kCommandTexts), false);
  return static_cast<THTTPCommandKind>(std::max(index, 0));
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

/// Gives the IO handler a read time-out for as long as it lives (none when `timeout` is 0 or less),
/// then puts the handler's own back.
class TReadTimeoutScope {
 public:
  TReadTimeoutScope(TIdIOHandler& io, int timeout) : io_(io), saved_(io.ReadTimeout()), active_(timeout > 0) {
    if (active_) io_.SetReadTimeout(timeout);
  }
  ~TReadTimeoutScope() { Restore(); }
  TReadTimeoutScope(const TReadTimeoutScope&) = delete;
  TReadTimeoutScope& operator=(const TReadTimeoutScope&) = delete;
  void Restore() {
    if (active_) io_.SetReadTimeout(saved_);
    active_ = false;
  }

 private:
  TIdIOHandler& io_;
  int saved_;
  bool active_;
};

/// Ends write buffering after a failure without letting a second failure replace the first.
void EndBufferingAfterFailure(TIdIOHandler& io) {
  try {
    io.EndWriteBuffering();
  } catch (...) {
  }
}

}  // namespace

// ---- Construction ------------------------------------------------------------------------------

TIdCustomHTTPServer::TIdCustomHTTPServer()
    : contentTypeTable_(std::make_unique<TIdMimeTable>(true)),
      sessionStore_(std::make_unique<TIdHTTPDefaultSessionList>()) {
  SetDefaultPort(80);
}

TIdCustomHTTPServer::~TIdCustomHTTPServer() {
  DeactivateForDestruction();
  contentTypeTable_.reset();
  sessionStore_.reset();  // ends the sessions still listed
}

void TIdCustomHTTPServer::DeactivateForDestruction() noexcept {
  try {
    SetActive(false);
  } catch (...) {
    // A destructor cannot report; the connection threads have been waited for either way.
  }
}

// ---- Settings ----------------------------------------------------------------------------------

void TIdCustomHTTPServer::SetServerSoftware(std::string value) {
  serverSoftwareSet_ = !Trim(value).empty();
  serverSoftware_ = std::move(value);
}

void TIdCustomHTTPServer::SetSessionState(bool value) {
  if (Active()) throw EIdHTTPCannotSwitchSessionStateWhenActive(RSHTTPCannotSwitchSessionStateWhenActive);
  sessionState_ = value;
}

void TIdCustomHTTPServer::StopExpiryThread() {
  if (!expiryThread_) return;
  expiryThread_->SetPriority(TThreadPriority::tpNormal);
  expiryThread_->TerminateAndWaitFor();  // its last act ends every listed session
  expiryThread_.reset();
}

void TIdCustomHTTPServer::SetActive(bool value) {
  if (value == Active()) {
    TIdCustomTCPServer::SetActive(value);
    return;
  }
  if (value) {
    if (sessionTimeOut_ != 0) {
      sessionStore_->SetSessionTimeout(sessionTimeOut_);
    } else {
      sessionState_ = false;
    }
    sessionStore_->OnSessionStart = OnSessionStart;
    sessionStore_->OnSessionEnd = OnSessionEnd;
    StopExpiryThread();  // never two expiry threads
    if (sessionState_) expiryThread_ = MakeThread<TIdHTTPSessionCleanerThread>(sessionStore_.get());
    try {
      TIdCustomTCPServer::SetActive(true);
    } catch (...) {
      // A failed start leaves no expiry thread behind.
      if (!Active()) {
        StopExpiryThread();
        sessionStore_->ClearSessions();
      }
      throw;
    }
  } else {
    StopExpiryThread();
    sessionStore_->ClearSessions();
    std::exception_ptr failure;
    try {
      TIdCustomTCPServer::SetActive(false);
    } catch (...) {
      failure = std::current_exception();
    }
    // Sessions that requests still running opened after the expiry thread stopped.
    sessionStore_->ClearSessions();
    if (failure) std::rethrow_exception(failure);
  }
}

// ---- Overridable operations --------------------------------------------------------------------

void TIdCustomHTTPServer::AskForSession(TIdContext& context, TIdHTTPSessionPtr& session) {
  session.reset();
  if (OnCreateSession) OnCreateSession(context, session);
}

void TIdCustomHTTPServer::ReportInvalidSession(TIdContext& context, TIdHTTPRequestInfo& request,
                                               TIdHTTPResponseInfo& response, bool& continueProcessing,
                                               const std::string& invalidSessionID) {
  if (OnInvalidSession) OnInvalidSession(context, request, response, continueProcessing, invalidSessionID);
}

void TIdCustomHTTPServer::DispatchCommandGet(TIdContext& context, TIdHTTPRequestInfo& request,
                                             TIdHTTPResponseInfo& response) {
  if (OnCommandGet) OnCommandGet(context, request, response);
}

void TIdCustomHTTPServer::DispatchCommandOther(TIdContext& context, TIdHTTPRequestInfo& request,
                                               TIdHTTPResponseInfo& response) {
  if (OnCommandOther) OnCommandOther(context, request, response);
}

void TIdCustomHTTPServer::ProvideBodyStream(TIdContext& context, std::unique_ptr<TStream>& stream) {
  if (OnCreatePostStream) OnCreatePostStream(context, stream);
}

void TIdCustomHTTPServer::PrepareConnection(TIdContext& context) {
  TIdTCPConnection* connection = context.Connection();
  if (connection != nullptr) {
    if (auto* tls = dynamic_cast<TIdSSLIOHandlerSocketBase*>(connection->IOHandler())) {
      // With RequestReadTimeout a silent client fails the handshake instead of holding the thread.
      tls->SetHandshakeTimeout(requestReadTimeout_);
      tls->SetPassThrough(false);  // a failed handshake ends the connection
    }
  }
  TIdCustomTCPServer::PrepareConnection(context);
}

// ---- Sessions ----------------------------------------------------------------------------------

TIdHTTPSessionPtr TIdCustomHTTPServer::OpenSession(TIdContext& context, TIdHTTPResponseInfo& response,
                                                   TIdHTTPRequestInfo& request) {
  if (!sessionState_) return nullptr;
  TIdHTTPSessionPtr session;
  AskForSession(context, session);
  if (session) {
    if (!sessionStore_->AdoptSession(session)) return nullptr;
  } else {
    session = sessionStore_->StartNewSession(request.PeerAddress);
    if (!session) return nullptr;  // the session cap is reached: served without a session
  }
  TIdServerCookie& cookie = response.Cookies.AddServerCookie();
  cookie.CookieName = GSessionIDCookie;
  cookie.CookieValue = session->SessionID();
  cookie.PathAttr = "/";
  response.Session = session;
  request.Session = session;
  return session;
}

TIdHTTPSessionPtr TIdCustomHTTPServer::ResolveSession(TIdContext& context, TIdHTTPRequestInfo& request,
                                                      bool& continueProcessing,
                                                      TIdHTTPResponseInfo& response) {
  continueProcessing = true;
  TIdHTTPSessionPtr session;
  if (sessionState_) {
    int index = request.Cookies.FindCookieIndex(0, GSessionIDCookie);
    while (index >= 0 && !session) {
      const std::string value = request.Cookies.Items(index).CookieValue;
      session = sessionStore_->LookUpSession(value, request.PeerAddress);
      if (!session) ReportInvalidSession(context, request, response, continueProcessing, value);
      index = request.Cookies.FindCookieIndex(index + 1, GSessionIDCookie);
    }
    if (!session && autoStartSession_ && continueProcessing)
      session = OpenSession(context, response, request);
  }
  request.Session = session;
  response.Session = session;
  return session;
}

bool TIdCustomHTTPServer::TerminateSession(std::string_view sessionID) {
  TIdHTTPSessionPtr session = sessionStore_->LookUpSession(sessionID, {});
  return session && sessionStore_->FinishSession(*session);
}

// ---- Request cycle -----------------------------------------------------------------------------

bool TIdCustomHTTPServer::ServeConnection(TIdContext& context) {
  TIdTCPConnection* connection = context.Connection();
  if (connection == nullptr || connection->IOHandler() == nullptr) return false;
  try {
    try {
      bool close;
      do {
        close = ServeRequest(context, *connection);
      } while (!close);
    } catch (const EIdSocketError& error) {
      // A reset by the peer is an ordinary end of a connection.
      if (error.LastError() != Id_WSAECONNRESET) throw;
    } catch (const EIdClosedSocket&) {
      connection->CloseConnection(true);
    }
  } catch (...) {
    connection->CloseConnection(false);
    throw;
  }
  connection->CloseConnection(false);
  return false;
}

bool TIdCustomHTTPServer::ServeRequest(TIdContext& context, TIdTCPConnection& connection) {
  TIdIOHandler& io = *connection.IOHandler();

  // The request line: method, target and protocol version. With RequestReadTimeout, a client that
  // stays silent this long before a line is complete is dropped without an answer.
  TReadTimeoutScope idleLimit(io, requestReadTimeout_);
  std::string line = io.ReadTextLine();
  if (io.LastLineTimedOut()) throw EIdReadTimeout(RSReadTimeout);
  const std::size_t lastBlank = line.rfind(' ');
  if (lastBlank == std::string::npos) throw EIdHTTPErrorParsingCommand(RSHTTPErrorParsingCommand);

  TIdHTTPRequestInfo request;
  request.ProtocolVersion.assign(line, lastBlank + 1);
  request.RequestLine = std::move(line);
  std::string target = request.RequestLine.substr(0, lastBlank);
  const std::string method = CutToken(target, " ");

  if (TIdIOHandlerSocket* socket = connection.SocketHandler();
      socket != nullptr && socket->Binding() != nullptr) {
    request.PeerAddress = socket->Binding()->RemoteIP();
  }
  request.CommandText = UpperCase(method);
  request.CommandKind = CommandKindOf(request.CommandText);

  // The header block.
  request.RawLines.Clear();
  io.SetCaptureLineLimit(maximumHeaderLineCount_);
  io.CaptureLines(request.RawLines, "", true);
  // A header line cut short by the time-out reads as the empty line that ends the block.
  if (io.LastLineTimedOut()) throw EIdReadTimeout(RSReadTimeout);
  idleLimit.Restore();
  request.ParseHeaderLines();

  // The body.
  ProvideBodyStream(context, request.RequestBody);
  if (!request.RequestBody) request.RequestBody = std::make_unique<TMemoryStream>();
  TStream& body = *request.RequestBody;
  body.SetPosition(0);
  const std::int64_t declaredLength = request.ContentLength();
  if (declaredLength > 0) {
    if (maximumContentLength_ > 0 && declaredLength > maximumContentLength_) {
      RefuseRequestEntity(connection);
      return true;
    }
    if (!ReadRequestBody(io, body, declaredLength)) return true;
  } else if (request.CommandKind == hcPOST && !request.ContentLengthGiven()) {
    if (!ReadRequestBody(io, body, -1)) {
      RefuseRequestEntity(connection);
      return true;
    }
  }
  request.FormText = StreamText(body);

  // Parameters: the form text first, then the query.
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
  if (parseParams_) {
    if (TextEquals(request.ContentType, "application/x-www-form-urlencoded")) {
      request.DecodeParams(request.CombinedParams);
    } else {
      request.DecodeParams(request.QueryText);
    }
  }

  // Cookies, from every Cookie line in order.
  {
    TStringList values;
    request.RawLines.CollectValues("cookie", &values);
    for (const std::string& value : values) request.Cookies.AddCookieHeaderValue(value);
  }

  // The document path.
  if (target == "*") {
    request.DocumentPath = "*";
  } else {
    const TIdURI uri(target);
    request.DocumentPath = DecodeUrlEscapes(uri.FolderPath);
    request.DocumentPath += DecodeUrlEscapes(uri.DocumentName);
    request.DocumentPath += uri.ParamText;
    if (!uri.HostText.empty() && request.Host.empty()) request.Host = uri.HostText;
  }

  // Basic credentials.
  std::string authorization = request.RawLines.ValueByName("Authorization");
  request.HasAuthorization = !authorization.empty();
  if (request.HasAuthorization) {
    const std::string scheme = CutToken(authorization, " ");
    if (!TextEquals(scheme, "Basic")) {
      throw EIdHTTPUnsupportedAuthorisationScheme(RSHTTPUnsupportedAuthorisationScheme);
    }
    std::string credentials = TIdDecoderMIME::DecodeString(authorization);
    request.AuthUsername = CutToken(credentials, ":");
    request.AuthPassword = std::move(credentials);
  }

  // The answer.
  TIdHTTPResponseInfo response(&connection, this);
  response.SetCloseAfterResponse(!(keepAlive_ && TextEquals(request.Connection, "Keep-alive")));
  bool continueProcessing = true;
  ResolveSession(context, request, continueProcessing, response);
  if (serverSoftwareSet_) response.Server = serverSoftware_;

  if (continueProcessing) {
    try {
      if (request.CommandKind >= hcHEAD && request.CommandKind <= hcPOST) {
        DispatchCommandGet(context, request, response);
      } else {
        DispatchCommandOther(context, request, response);
      }
    } catch (const EIdSocketError&) {
      throw;
    } catch (const std::exception& error) {
      response.SetStatusCode(500);
      response.BodyText = error.what();
    }
  }
  SendResponse(io, response);
  return response.CloseAfterResponse();
}

void TIdCustomHTTPServer::SendResponse(TIdIOHandler& io, TIdHTTPResponseInfo& response) {
  const bool hasBody = !response.BodyText.empty() || response.BodyStream() != nullptr;
  if (response.HeaderSent() && !hasBody) return;
  const bool buffer = !io.WriteBufferingActive();
  if (buffer) io.BeginWriteBuffering(kResponseFlushThreshold);
  try {
    if (!response.HeaderSent()) response.SendHeader();
    if (!response.BodyText.empty() || response.BodyStream() != nullptr) response.SendBody();
  } catch (...) {
    if (buffer) EndBufferingAfterFailure(io);
    throw;
  }
  if (buffer) io.EndWriteBuffering();
}

bool TIdCustomHTTPServer::ReadRequestBody(TIdIOHandler& io, TStream& stream, std::int64_t length) const {
  const std::int64_t start = stream.Position();
  if (length >= 0) {
    std::int64_t total = 0;
    while (total < length) {
      const std::int64_t wanted = std::min(kBodyChunk, length - total);
      io.ReadIntoStream(stream, wanted);
      const std::int64_t got = stream.Position() - start - total;
      // The client closed before the announced length arrived.
      if (got < wanted) throw EIdConnClosedGracefully(RSConnectionClosedGracefully);
      total += got;
    }
    return true;
  }
  // Until the client closes, but never more than the limit allows.
  const std::int64_t limit = maximumContentLength_;
  for (;;) {
    const std::int64_t total = stream.Position() - start;
    if (limit > 0 && total > limit) return false;
    const std::int64_t wanted = limit > 0 ? std::min(kBodyChunk, limit + 1 - total) : kBodyChunk;
    try {
      io.ReadIntoStream(stream, wanted);
    } catch (const EIdConnClosedGracefully&) {
      break;
    }
    if (stream.Position() - start - total < wanted) break;
  }
  return !(limit > 0 && stream.Position() - start > limit);
}

void TIdCustomHTTPServer::RefuseRequestEntity(TIdTCPConnection& connection) {
  TIdHTTPResponseInfo response(&connection, this);
  response.SetCloseAfterResponse(true);
  response.SetStatusCode(413);
  if (serverSoftwareSet_) response.Server = serverSoftware_;
  response.BodyText = "<HTML><BODY><B>413 " + response.StatusText + "</B></BODY></HTML>";
  SendResponse(*connection.IOHandler(), response);
}

}  // namespace httpserver
