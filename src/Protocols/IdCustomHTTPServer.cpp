#include "Protocols/IdCustomHTTPServer.h"

#include <chrono>
#include <exception>
#include <utility>

#include "Protocols/IdGlobalProtocols.h"
#include "core/IdIOHandler.h"
#include "core/IdIOHandlerSocket.h"
#include "core/IdSSL.h"
#include "core/IdSocketHandle.h"
#include "core/IdStack.h"
#include "platform/Socket.h"
#include "platform/SysUtils.h"

namespace httpserver {

namespace {

/// While a response is written through the write buffer, this much is sent at a time, so that
/// header and small body leave together and a large body does not pile up in memory.
constexpr int kResponseFlushThreshold = 64 * 1024;

/// Shows a request in the connection's status for as long as it lives.
class TRequestStatusScope {
 public:
  TRequestStatusScope(TIdContext& context, const std::string& requestLine) : status_(context.Status()) {
    status_.BeginRequest(requestLine);
  }
  ~TRequestStatusScope() { status_.EndRequest(); }
  TRequestStatusScope(const TRequestStatusScope&) = delete;
  TRequestStatusScope& operator=(const TRequestStatusScope&) = delete;

 private:
  TIdConnectionStatus& status_;
};

/// Marks a connection idle for as long as it lives.
class TIdleScope {
 public:
  explicit TIdleScope(TIdContext& context) : context_(context) { context_.SetIdle(true); }
  ~TIdleScope() { context_.SetIdle(false); }
  TIdleScope(const TIdleScope&) = delete;
  TIdleScope& operator=(const TIdleScope&) = delete;

 private:
  TIdContext& context_;
};

/// The connection's bytes travel over TLS (its handshake is done or under way).
bool ConnectionIsSecure(TIdContext& context) {
  TIdTCPConnection* connection = context.Connection();
  const auto* tls = connection != nullptr
                        ? dynamic_cast<const TIdSSLIOHandlerSocketBase*>(connection->IOHandler())
                        : nullptr;
  return tls != nullptr && !tls->PassThrough();
}

/// Turns what a failed handler left of the response into the standard 500 page: a length, ranges,
/// validators or a place it set for its own answer would misdescribe the page.
void MakeServerErrorPage(TIdHTTPResponseInfo& response) {
  response.SetStatusCode(500);
  response.ContentType = "text/html";
  response.SetContentLength(-1);
  response.ReleaseBodyStream();
  response.Location.clear();
  response.BasicRealm.clear();
  response.ExtraHeaders.Clear();
  response.BodyText = HTTPStandardPage(500, response.StatusText);
}

std::string PeerAddressOf(TIdTCPConnection& connection) {
  TIdIOHandlerSocket* socket = connection.SocketHandler();
  if (socket == nullptr || socket->Binding() == nullptr) return {};
  return socket->Binding()->RemoteIP();
}

/// How long a connection that is being closed with a request body unread goes on taking it in.
constexpr std::chrono::seconds kUnreadBodyDrainTime{2};

/// After the answer to a request whose body was left unread: the client may still be sending it,
/// and closing with unread bytes would reset the connection, which can destroy the answer before
/// the client reads it. So the server stops writing, then reads and drops what comes until the
/// client closes or a short while has passed.
void DrainBeforeClose(TIdTCPConnection& connection) {
  TIdIOHandler* io = connection.IOHandler();
  TIdIOHandlerSocket* socket = connection.SocketHandler();
  if (io == nullptr || socket == nullptr || socket->Binding() == nullptr) return;
  if (const TSocketRef descriptor = socket->Binding()->Socket()) SocketShutdownSend(descriptor->Fd());
  const TIdDeadline end = TIdDeadline::After(TIdDeadline::Clock::now(), kUnreadBodyDrainTime);
  try {
    while (!end.Passed()) {
      if (TIdBuffer* input = io->PendingInput()) input->EmptyBuffer();
      if (io->FillInputBuffer(false, end.Left(), false) <= 0) break;
    }
  } catch (const std::exception&) {
    // A reset or a TLS failure ends the drain as a close does.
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

void TIdCustomHTTPServer::NotifyAfterBind() {
  // Set once here rather than on every accepted socket: one system call less per connection.
  for (int i = 0; i < Bindings().Count(); ++i) Bindings()[i].SetSendTimeout(sendTimeout_);
  TIdCustomTCPServer::NotifyAfterBind();
}

void TIdCustomHTTPServer::PrepareConnection(TIdContext& context) {
  TIdTCPConnection* connection = context.Connection();
  if (connection != nullptr && connection->IOHandler() != nullptr) {
    TIdIOHandler& io = *connection->IOHandler();
    io.SetSendTimeout(sendTimeout_);
    io.SetReadDeadline(TIdDeadline::After(TIdDeadline::Clock::now(), headerTimeout_));
    if (auto* tls = dynamic_cast<TIdSSLIOHandlerSocketBase*>(connection->IOHandler())) {
      // A silent or slow client fails the handshake instead of holding the thread: the handshake
      // is part of the first request's head.
      tls->SetHandshakeTimeout(requestReadTimeout_);
      tls->SetPassThrough(false);  // a failed handshake ends the connection
      context.Status().SetSecure(true);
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
  // The id is all a visitor's session is: no script of a page may read it, other sites' pages do
  // not send it along with their requests, and once given over TLS it never travels in clear.
  cookie.HttpOnlyFlag = true;
  cookie.SameSiteAttr = "Lax";
  cookie.SecureFlag = ConnectionIsSecure(context);
  response.Session = session;
  request.Session = session;
  context.Status().SetSessionID(session->SessionID());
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
      TIdIOHandler& io = *connection->IOHandler();
      while (!ServeRequest(context, *connection)) {
        if (!AwaitNextRequest(context, io)) break;
      }
    } catch (const EIdSocketError& error) {
      // A reset by the peer is an ordinary end of a connection.
      if (error.LastError() != Id_WSAECONNRESET) throw;
    } catch (const EIdClosedSocket&) {
      connection->CloseConnection(true);
    } catch (const EIdSendTimeout&) {
      // A client that takes nothing for this long is not reading: its thread is freed.
      NotifyException(
          context, EIdSendTimeout(Format("%s: %s took no data for %lld ms; connection closed", RSSendTimeout,
                                         PeerAddressOf(*connection).c_str(),
                                         static_cast<long long>(sendTimeout_.SettingMilliseconds()))));
      connection->CloseConnection(false);
    }
  } catch (...) {
    connection->CloseConnection(false);
    throw;
  }
  connection->CloseConnection(false);
  return false;
}

bool TIdCustomHTTPServer::AwaitNextRequest(TIdContext& context, TIdIOHandler& io) const {
  if (io.InputIsEmpty()) {
    const TIdTimeout timeout = keepAliveTimeout_.IsNone() ? requestReadTimeout_ : keepAliveTimeout_;
    // While it waits, the connection may be closed to make room for a new client.
    const TIdleScope idle(context);
    // A peer that closed in the meantime is found by the next read, as the ordinary end.
    if (io.FillInputBuffer(false, timeout, false) == -1) return false;
  }
  io.SetReadDeadline(TIdDeadline::After(TIdDeadline::Clock::now(), headerTimeout_));
  return true;
}

bool TIdCustomHTTPServer::ServeRequest(TIdContext& context, TIdTCPConnection& connection) {
  TIdIOHandler& io = *connection.IOHandler();
  TIdHTTPRequestInfo request;
  request.PeerAddress = PeerAddressOf(connection);
  TIdRequestBodyFraming framing;
  try {
    framing = ReadHTTPRequestHead(io, request, RequestReadSettings());
  } catch (const EIdHTTPRequestRefused& refusal) {
    RefuseRequest(connection, request, refusal.StatusCode());
    return true;
  } catch (const EIdHTTPErrorParsingCommand&) {
    RefuseRequest(connection, request, 400);
    return true;
  } catch (const EIdReadTimeout&) {
    // Silence ends the connection quietly; a head that took too long in all is told so.
    if (!io.ReadDeadline().Passed()) throw;
    RefuseRequest(connection, request, 408);
    return true;
  }
  io.SetReadDeadline({});
  const TRequestStatusScope shown(context, request.RequestLine);
  return AnswerRequest(context, connection, request, framing);
}

TIdHTTPRequestReadSettings TIdCustomHTTPServer::RequestReadSettings() const {
  TIdHTTPRequestReadSettings settings;
  settings.MaximumHeaderLineCount = maximumHeaderLineCount_;
  settings.MaximumHeaderBlockSize = maximumHeaderBlockSize_;
  settings.MaximumContentLength = maximumContentLength_;
  settings.ParseParams = parseParams_;
  settings.RequestReadTimeout = requestReadTimeout_;
  settings.BodyTimeout = bodyTimeout_;
  return settings;
}

void TIdCustomHTTPServer::DecideOnBody(TIdContext& context, TIdHTTPRequestInfo& request,
                                       TIdHTTPResponseInfo& response, TIdBodyReception& body,
                                       bool& continueProcessing) {
  if (OnHeadersAvailable) {
    body = TIdBodyReception::Discard();
    OnHeadersAvailable(context, request, response, body, continueProcessing);
    return;
  }
  std::unique_ptr<TStream> sink;
  ProvideBodyStream(context, sink);
  body = sink ? TIdBodyReception::Stream(std::move(sink), maximumContentLength_)
              : TIdBodyReception::Memory(maximumContentLength_);
}

bool TIdCustomHTTPServer::AnswerRequest(TIdContext& context, TIdTCPConnection& connection,
                                        TIdHTTPRequestInfo& request, const TIdRequestBodyFraming& framing) {
  TIdHTTPResponseInfo response(&connection, this);
  response.HeadRequest = request.CommandKind == hcHEAD;
  response.SetCloseAfterResponse(!(keepAlive_ && RequestAllowsPersistence(request)));
  bool continueProcessing = true;
  if (ResolveSession(context, request, continueProcessing, response))
    context.Status().SetSessionID(request.Session->SessionID());
  if (serverSoftwareSet_) response.Server = serverSoftware_;

  // The handler decides before a byte of the body is read: a refusal never waits for the body.
  TIdBodyReception body;
  if (continueProcessing) DecideOnBody(context, request, response, body, continueProcessing);
  if (!continueProcessing) {
    body = TIdBodyReception::Discard();
  } else if (body.Mode == TIdBodyReception::TMode::Discard) {
    body.Limit = maximumContentLength_;  // a body over the cap is refused, taken or not
  }
  // A body nobody takes is thrown away when that is cheap; otherwise the connection ends after
  // the answer, and the client is never invited to send it.
  const bool leftUnread = body.Mode == TIdBodyReception::TMode::Discard && !BodyIsDiscardable(framing);
  if (leftUnread) response.SetCloseAfterResponse(true);
  try {
    ReadHTTPRequestBody(*connection.IOHandler(), request, framing, std::move(body), RequestReadSettings());
  } catch (const EIdHTTPRequestRefused& refusal) {
    RefuseRequest(connection, request, refusal.StatusCode(), refusal.Explanation());
    DrainBeforeClose(connection);
    return true;
  }

  if (continueProcessing && !Dispatch(context, request, response)) return true;
  try {
    SendResponse(*connection.IOHandler(), response);
  } catch (const EIdHTTPInvalidHeaderValue& error) {
    // Nothing was written: the client gets the standard 500 page made afresh, without the offending
    // lines, and the operator learns why.
    NotifyException(context, error);
    SendStandardResponse(connection, response.HeadRequest, 500, {}, response.CloseAfterResponse());
  }
  if (leftUnread) DrainBeforeClose(connection);
  return response.CloseAfterResponse();
}

bool TIdCustomHTTPServer::Dispatch(TIdContext& context, TIdHTTPRequestInfo& request,
                                   TIdHTTPResponseInfo& response) {
  try {
    if (request.CommandKind >= hcHEAD && request.CommandKind <= hcPOST) {
      DispatchCommandGet(context, request, response);
    } else {
      DispatchCommandOther(context, request, response);
    }
  } catch (const EIdSocketError&) {
    throw;
  } catch (const EIdSendTimeout&) {
    throw;  // the connection's failure, not the handler's
  } catch (const std::exception& error) {
    // The text is for the operator: it may name files, settings or what the handler held.
    if (const auto* known = dynamic_cast<const Exception*>(&error)) {
      NotifyException(context, *known);
    } else {
      NotifyException(context, Exception(error.what()));
    }
    // Part of the response is out and the rest cannot be told apart from an error page, so the
    // client must see the connection end.
    if (response.HeaderSent()) return false;
    MakeServerErrorPage(response);
  }
  return true;
}

void TIdCustomHTTPServer::SendResponse(TIdIOHandler& io, TIdHTTPResponseInfo& response) {
  const auto hasBody = [&response] { return !response.BodyText.empty() || response.BodyStream() != nullptr; };
  if (response.HeaderSent() && !hasBody()) return;
  TIdWriteBufferScope buffer(io, kResponseFlushThreshold);
  if (!response.HeaderSent()) response.SendHeader();  // may give a challenge its page
  if (hasBody()) response.SendBody();
  buffer.Commit();
}

void TIdCustomHTTPServer::RefuseRequest(TIdTCPConnection& connection, const TIdHTTPRequestInfo& request,
                                        int statusCode, const std::string& explanation) {
  if (explanation.empty()) {
    SendStandardResponse(connection, request.CommandKind == hcHEAD, statusCode, {}, true);
    return;
  }
  TIdHTTPResponseInfo response(&connection, this);
  response.HeadRequest = request.CommandKind == hcHEAD;
  response.SetCloseAfterResponse(true);
  response.SetStatusCode(statusCode);
  if (serverSoftwareSet_) response.Server = serverSoftware_;
  response.ContentType = "text/plain; charset=utf-8";
  response.BodyText = explanation + "\n";
  SendResponse(*connection.IOHandler(), response);
}

void TIdCustomHTTPServer::SendStandardResponse(TIdTCPConnection& connection, bool headRequest, int statusCode,
                                               const std::string& bodyText, bool close) {
  TIdHTTPResponseInfo response(&connection, this);
  response.HeadRequest = headRequest;
  response.SetCloseAfterResponse(close);
  response.SetStatusCode(statusCode);
  if (serverSoftwareSet_) response.Server = serverSoftware_;
  response.BodyText = bodyText.empty() ? HTTPStandardPage(statusCode, response.StatusText) : bodyText;
  SendResponse(*connection.IOHandler(), response);
}

}  // namespace httpserver
