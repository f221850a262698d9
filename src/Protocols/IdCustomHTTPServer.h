// The HTTP server component: settings, events, sessions, and the request cycle that serves every
// accepted connection.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "Protocols/IdHTTPRequestInfo.h"
#include "Protocols/IdHTTPRequestReader.h"
#include "Protocols/IdHTTPResponseInfo.h"
#include "Protocols/IdHTTPServerErrors.h"
#include "Protocols/IdHTTPSession.h"
#include "Protocols/IdMimeTable.h"
#include "core/IdContext.h"
#include "core/IdCustomTCPServer.h"
#include "core/IdException.h"
#include "platform/Classes.h"

namespace httpserver {

/// A request for the application (context, request, response), on the connection's thread.
using TIdHTTPCommandEvent = std::function<void(TIdContext& AContext, TIdHTTPRequestInfo& ARequestInfo,
                                               TIdHTTPResponseInfo& AResponseInfo)>;
/// May supply the stream that receives a request body; the request owns it from then on.
using TOnCreatePostStream = std::function<void(TIdContext& AContext, std::unique_ptr<TStream>& VPostStream)>;
/// The head of a request has been read, not a byte of its body. The handler states what it takes of
/// the body in VBody; clearing VContinueProcessing answers the request with AResponseInfo as filled
/// (a refusal: 401, 403, 404, ...) without its body and without the command event.
using TIdHTTPHeadersAvailableEvent = std::function<void(
    TIdContext& AContext, TIdHTTPRequestInfo& ARequestInfo, TIdHTTPResponseInfo& AResponseInfo,
    TIdBodyReception& VBody, bool& VContinueProcessing)>;
/// May supply the session to be started for a request.
using TOnCreateSession = std::function<void(TIdContext& ASender, TIdHTTPSessionPtr& VHTTPSession)>;
/// A session cookie names no live session; clearing VContinueProcessing skips the command event.
using TIdHTTPInvalidSessionEvent = std::function<void(
    TIdContext& AContext, TIdHTTPRequestInfo& ARequestInfo, TIdHTTPResponseInfo& AResponseInfo,
    bool& VContinueProcessing, const std::string& AInvalidSessionID)>;

/// The HTTP server: a TCP server whose connections run the request cycle, handing each request to
/// OnCommandGet (HEAD, GET, POST) or OnCommandOther.
///
/// Owns its content type table, its session list and, while active with sessions on, the session
/// expiry thread. Settings and `Active` belong to the controlling thread and are changed while the
/// server is inactive (connection threads read them without a lock); the command events,
/// OnCreatePostStream, OnCreateSession and OnInvalidSession run on connection threads, several at
/// once.
///
/// A class derived from it deactivates the server in its own destructor (`DeactivateForDestruction`),
/// so that connection threads still finishing their last step never meet a partly destroyed server.
class TIdCustomHTTPServer : public TIdCustomTCPServer {
 public:
  /// Largest request body accepted unless told otherwise (64 MiB).
  static constexpr std::int64_t kDefaultMaximumContentLength =
      TIdHTTPRequestReadSettings{}.MaximumContentLength;

  TIdCustomHTTPServer();
  /// Deactivates, then ends every session still listed.
  ~TIdCustomHTTPServer() override;

  // ---- Settings ---------------------------------------------------------------------------------
  /// Activation takes over SessionTimeOut and the session events and starts the expiry thread
  /// (when sessions are on); deactivation stops it, which ends every session on that thread.
  void SetActive(bool value) override;

  /// Decode query and form parameters into DecodedParams (true).
  bool ParseParams() const { return parseParams_; }
  void SetParseParams(bool value) { parseParams_ = value; }
  /// A connection may carry more than one request (false).
  bool KeepAlive() const { return keepAlive_; }
  void SetKeepAlive(bool value) { keepAlive_ = value; }
  /// Replaces every response's Server text when it is not blank (empty).
  const std::string& ServerSoftware() const { return serverSoftware_; }
  void SetServerSoftware(std::string value);
  /// Most header lines of one request; 0 or less: no limit (1024).
  int MaximumHeaderLineCount() const { return maximumHeaderLineCount_; }
  void SetMaximumHeaderLineCount(int value) { maximumHeaderLineCount_ = value; }
  /// Largest request body accepted; a larger one is answered with 413 and the connection closed.
  /// 0 or less: no limit (64 MiB).
  std::int64_t MaximumContentLength() const { return maximumContentLength_; }
  void SetMaximumContentLength(std::int64_t value) { maximumContentLength_ = value; }
  /// Most bytes of a request line and its header lines together; past it: 431 (64 KiB).
  int MaximumHeaderBlockSize() const { return maximumHeaderBlockSize_; }
  void SetMaximumHeaderBlockSize(int value) { maximumHeaderBlockSize_ = value; }
  /// Longest silence while the server waits for a request line or a header line (also between the
  /// requests of a kept-alive connection, and in the TLS handshake); past it the connection is
  /// closed without an answer (none).
  TIdTimeout RequestReadTimeout() const { return requestReadTimeout_; }
  void SetRequestReadTimeout(TIdTimeout value) { requestReadTimeout_ = value; }
  /// Longest a kept-alive connection may stay idle between two requests; past it the connection is
  /// closed without an answer (none: RequestReadTimeout).
  TIdTimeout KeepAliveTimeout() const { return keepAliveTimeout_; }
  void SetKeepAliveTimeout(TIdTimeout value) { keepAliveTimeout_ = value; }
  /// The request line and the whole header block must arrive within this, counted from the
  /// request's first byte (from the connection's start, TLS handshake included, for the first
  /// request); past it the client gets 408 and the connection is closed (30 s).
  TIdTimeout HeaderTimeout() const { return headerTimeout_; }
  void SetHeaderTimeout(TIdTimeout value) { headerTimeout_ = value; }
  /// Longest silence while a request body arrives; past it the connection is closed and the
  /// request is not served (60 s).
  TIdTimeout BodyTimeout() const { return bodyTimeout_; }
  void SetBodyTimeout(TIdTimeout value) { bodyTimeout_ = value; }
  /// Longest a send may go on without a byte leaving (waits for the bandwidth limits aside); past it
  /// the connection is closed and reported to OnException (60 s).
  TIdTimeout SendTimeout() const { return sendTimeout_; }
  void SetSendTimeout(TIdTimeout value) { sendTimeout_ = value; }
  /// Sessions are managed (false). Raises EIdHTTPCannotSwitchSessionStateWhenActive while active.
  bool SessionState() const { return sessionState_; }
  void SetSessionState(bool value);
  /// Idle milliseconds after which a session expires; taken over at activation, where 0 turns
  /// sessions off (0).
  int SessionTimeOut() const { return sessionTimeOut_; }
  void SetSessionTimeOut(int value) { sessionTimeOut_ = value; }
  /// A request without a valid session cookie gets a new session (false).
  bool AutoStartSession() const { return autoStartSession_; }
  void SetAutoStartSession(bool value) { autoStartSession_ = value; }
  /// Every response says "X-Content-Type-Options: nosniff", so that browsers take each body for
  /// the type it is sent as and never guess another (false).
  bool NoSniff() const { return noSniff_; }
  void SetNoSniff(bool value) { noSniff_ = value; }
  /// The Content-Security-Policy of the pages that the server and its handlers make as text (error
  /// pages, listings, forms): sent with every response whose body is text given to the response, or
  /// the standard page, never with files and streams, whose pages are the site's own. A response
  /// that names a policy itself keeps it. Empty: none (empty).
  const std::string& GeneratedPagePolicy() const { return generatedPagePolicy_; }
  void SetGeneratedPagePolicy(std::string value) { generatedPagePolicy_ = std::move(value); }
  /// Most live sessions; past it requests are served without a session. 0 or less: no limit
  /// (100,000). Takes effect at once.
  int MaxSessions() const { return SessionStore().MaxSessions(); }
  void SetMaxSessions(int value) { sessionStore_->SetMaxSessions(value); }

  // ---- Owned members ----------------------------------------------------------------------------
  /// Content types of files sent with SendFileResponse.
  TIdMimeTable& ContentTypeTable() const { return *contentTypeTable_; }
  /// The live sessions.
  TIdHTTPDefaultSessionList& SessionStore() const { return *sessionStore_; }
  /// The expiry thread; present only while active with sessions on.
  TIdHTTPSessionCleanerThread* ExpiryThread() const { return expiryThread_.get(); }

  // ---- Events -----------------------------------------------------------------------------------
  /// HEAD, GET and POST requests.
  TIdHTTPCommandEvent OnCommandGet;
  /// Every other request, including methods the server does not know.
  TIdHTTPCommandEvent OnCommandOther;
  /// When the head of a request has been read. Unassigned: every body is taken in memory (or in the
  /// stream OnCreatePostStream gives) up to MaximumContentLength.
  TIdHTTPHeadersAvailableEvent OnHeadersAvailable;
  /// Before a request body is read, when OnHeadersAvailable is unassigned.
  TOnCreatePostStream OnCreatePostStream;
  /// When a session is to be created.
  TOnCreateSession OnCreateSession;
  /// When a session cookie names no live session (once per such cookie).
  TIdHTTPInvalidSessionEvent OnInvalidSession;
  /// Taken over by the session list at activation.
  TOnSessionStartEvent OnSessionStart;
  TOnSessionEndEvent OnSessionEnd;

  // ---- Sessions ---------------------------------------------------------------------------------
  /// Starts a session for the request (OnCreateSession may supply it) and adds its cookie to the
  /// response (HttpOnly, SameSite=Lax, and secure on a TLS connection); none when sessions are off
  /// or the session cap is reached. Connection thread.
  TIdHTTPSessionPtr OpenSession(TIdContext& context, TIdHTTPResponseInfo& response,
                                TIdHTTPRequestInfo& request);
  /// Finds the request's session by its cookies, reporting every invalid one, and starts one when
  /// AutoStartSession says so. Sets Session of both records. Connection thread.
  TIdHTTPSessionPtr ResolveSession(TIdContext& context, TIdHTTPRequestInfo& request, bool& continueProcessing,
                                   TIdHTTPResponseInfo& response);
  /// Ends the session with this id (any client); true when one was found and ended by this call.
  bool TerminateSession(std::string_view sessionID);

 protected:
  /// Deactivation from a destructor: waits for every connection thread; errors are dropped.
  void DeactivateForDestruction() noexcept;

  virtual void AskForSession(TIdContext& context, TIdHTTPSessionPtr& session);
  virtual void ReportInvalidSession(TIdContext& context, TIdHTTPRequestInfo& request,
                                    TIdHTTPResponseInfo& response, bool& continueProcessing,
                                    const std::string& invalidSessionID);
  virtual void DispatchCommandGet(TIdContext& context, TIdHTTPRequestInfo& request,
                                  TIdHTTPResponseInfo& response);
  virtual void DispatchCommandOther(TIdContext& context, TIdHTTPRequestInfo& request,
                                    TIdHTTPResponseInfo& response);
  virtual void ProvideBodyStream(TIdContext& context, std::unique_ptr<TStream>& stream);
  /// What the request's handler takes of its body, and whether it is served at all: OnHeadersAvailable,
  /// else the whole body up to MaximumContentLength (into ProvideBodyStream's stream if it gives one).
  virtual void DecideOnBody(TIdContext& context, TIdHTTPRequestInfo& request, TIdHTTPResponseInfo& response,
                            TIdBodyReception& body, bool& continueProcessing);

  /// Puts SendTimeout on the listening sockets, whose accepted sockets inherit it, then fires
  /// OnAfterBind.
  void NotifyAfterBind() override;
  /// Switches a TLS-capable IO handler out of pass-through (running its handshake), then fires
  /// OnConnect. Connection thread.
  void PrepareConnection(TIdContext& context) override;
  /// The request cycle: serves every request of the connection, then closes it. Answers false.
  /// Connection thread.
  bool ServeConnection(TIdContext& context) override;

 private:
  /// Waits up to KeepAliveTimeout (else RequestReadTimeout, else without limit) for the next request
  /// of a kept connection, marked idle meanwhile; false when none began in time. When one began, its
  /// head is due within HeaderTimeout.
  bool AwaitNextRequest(TIdContext& context, TIdIOHandler& io) const;
  /// Serves one request: reads its head, then answers it. Answers whether the connection is to be
  /// closed after it.
  bool ServeRequest(TIdContext& context, TIdTCPConnection& connection);
  /// The server's settings for reading the next request (read afresh for every request).
  TIdHTTPRequestReadSettings RequestReadSettings() const;
  /// Makes the response, resolves the session, lets the handler decide on the body, reads it,
  /// dispatches and sends what is left to send. Answers whether the connection is to be closed.
  bool AnswerRequest(TIdContext& context, TIdTCPConnection& connection, TIdHTTPRequestInfo& request,
                     const TIdRequestBodyFraming& framing);
  /// Calls the command event. A handler's failure is reported to OnException; its text may name
  /// files or inner state, so it never reaches the client. Before the header went out the response
  /// becomes the standard 500 page; after it the answer is false: the connection must close at once.
  /// Socket errors and send time-outs go on.
  bool Dispatch(TIdContext& context, TIdHTTPRequestInfo& request, TIdHTTPResponseInfo& response);
  /// Sends what the response still has to send, header and small body in one piece.
  void SendResponse(TIdIOHandler& io, TIdHTTPResponseInfo& response);
  /// Answers a request that cannot be served with the status's standard page, then closes.
  void RefuseRequest(TIdTCPConnection& connection, const TIdHTTPRequestInfo& request, int statusCode,
                     const std::string& explanation = {});
  /// A response made afresh: the status, the body text (the status's standard page when empty).
  void SendStandardResponse(TIdTCPConnection& connection, bool headRequest, int statusCode,
                            const std::string& bodyText, bool close);
  void StopExpiryThread();

  bool parseParams_ = true;
  bool keepAlive_ = false;
  std::string serverSoftware_;
  bool serverSoftwareSet_ = false;  // ServerSoftware is not blank
  int maximumHeaderLineCount_ = 1024;
  int maximumHeaderBlockSize_ = TIdHTTPRequestReadSettings{}.MaximumHeaderBlockSize;
  std::int64_t maximumContentLength_ = kDefaultMaximumContentLength;
  TIdTimeout requestReadTimeout_;
  TIdTimeout keepAliveTimeout_;
  TIdTimeout headerTimeout_ = std::chrono::seconds(30);
  TIdTimeout bodyTimeout_ = std::chrono::seconds(60);
  TIdTimeout sendTimeout_ = std::chrono::seconds(60);
  bool sessionState_ = false;
  int sessionTimeOut_ = 0;
  bool autoStartSession_ = false;
  bool noSniff_ = false;
  std::string generatedPagePolicy_;

  std::unique_ptr<TIdMimeTable> contentTypeTable_;
  std::unique_ptr<TIdHTTPDefaultSessionList> sessionStore_;
  std::unique_ptr<TIdHTTPSessionCleanerThread> expiryThread_;
};

}  // namespace httpserver
