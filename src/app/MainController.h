// The main window without its drawing: every control's state, the activity log, the server
// components and the handlers of the window and of the server's events.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Protocols/IdHTTPServer.h"
#include "Protocols/IdMimeTable.h"
#include "app/AccessTable.h"
#include "app/ActivityLog.h"
#include "app/ArrivalNotices.h"
#include "app/CredentialCheck.h"
#include "app/HalfMinute.h"
#include "app/Secrets.h"
#include "app/StaticFiles.h"
#include "core/IdConnectionStatus.h"
#include "ssl/IdSSLOpenSSL.h"

namespace httpserver {

class TIniFile;

/// A check box: its tick and whether the operator may change it. Atomic, because connection threads
/// read the options on every request while the GUI thread owns them.
class TCheckBoxState {
 public:
  explicit TCheckBoxState(bool checked = false) : checked_(checked) {}
  bool Checked() const { return checked_.load(); }
  void SetChecked(bool value) { checked_.store(value); }
  bool Enabled() const { return enabled_.load(); }
  void SetEnabled(bool value) { enabled_.store(value); }

 private:
  std::atomic<bool> checked_;
  std::atomic<bool> enabled_{true};
};

/// An edit field: its text under a lock of its own (connection threads read the web root while the
/// GUI thread may be busy stopping the server) and whether it is enabled or read-only.
class TEditState {
 public:
  explicit TEditState(std::string text) : text_(std::move(text)) {}
  std::string Text() const {
    std::lock_guard<std::mutex> guard(lock_);
    return text_;
  }
  void SetText(std::string text) {
    std::lock_guard<std::mutex> guard(lock_);
    text_ = std::move(text);
  }
  bool Enabled() const { return enabled_.load(); }
  void SetEnabled(bool value) { enabled_.store(value); }
  bool ReadOnly() const { return readOnly_.load(); }
  void SetReadOnly(bool value) { readOnly_.store(value); }

 private:
  mutable std::mutex lock_;
  std::string text_;
  std::atomic<bool> enabled_{true};
  std::atomic<bool> readOnly_{false};
};

/// The Content-Security-Policy of the pages the application makes (folder listings, the session
/// page, error pages): they hold no script, style sheet, image or frame, and the session page's form
/// posts back to the server itself. Nothing else may load, and no other site may frame them (the
/// site's own pages may, as a page that shows a listing or the session page in a frame does).
inline constexpr std::string_view kGeneratedPagePolicy =
    "default-src 'none'; form-action 'self'; base-uri 'none'; frame-ancestors 'self'";

/// The main window's model: holds exactly the window's state and implements its handlers; the Qt
/// window only draws this state and forwards the operator's actions, the headless runner drives it
/// from standard input.
///
/// Owns the activity log (with the log lock), the content type table, the HTTP server and the test
/// timer. GUI handlers and the activation run on the controlling thread (the GUI thread, or the
/// headless runner's main thread); the server event handlers run on connection threads and the
/// session expiry thread and never wait for the controlling thread.
class TMainController {
 public:
  /// Name of the configuration file in the home folder.
  static constexpr std::string_view kConfigFileName = "IP_A.INI";
  static constexpr const char* kCaption = "HTTPServer OpenSSL Tovik 2008";

  /// `homeFolder` holds IP_A.INI and secrets.ini (the executable's folder, --home, or a test
  /// folder). `keepLogLines` false: log lines are only handed to Log().OnLine (headless).
  explicit TMainController(std::string homeFolder, bool keepLogLines = true, TClock clock = Now);
  /// Runs FormDestroy if it has not run: stops a running server before the log goes away.
  ~TMainController();

  TMainController(const TMainController&) = delete;
  TMainController& operator=(const TMainController&) = delete;

  // ---- Window state -----------------------------------------------------------------------------
  /// The action's check mark: the wanted server state (shown by cbActive).
  bool acActivateChecked() const { return acActivateChecked_; }
  TEditState edPort{"80"};
  TEditState edRoot{"c:\\"};
  TCheckBoxState cbAuthentication;
  TCheckBoxState cbManageSessions;
  TCheckBoxState cbEnableLog{true};
  TCheckBoxState cbSSL;
  TCheckBoxState cbtimeron;
  TCheckBoxState cbsslMode;
  /// "List folders": a start with it ticked (or with LISTING=1) lists folders without index.html.
  TCheckBoxState cbListFolders;
  /// Names starting with a dot: a start with it ticked (--hidden, or with HIDDEN=1) serves and lists
  /// them; otherwise they are answered as missing, "/.well-known/" excepted. No box of the window
  /// shows it.
  TCheckBoxState cbServeHidden;
  /// "Allow uploads": a start with it ticked (or with UPLOAD=1) takes files by PUT and through the
  /// listing page's form, and removes them by DELETE, as the rights of [ACCESS] allow.
  TCheckBoxState cbAllowUploads;
  /// "WebDAV": a start with it ticked (or with WEBDAV=1) answers the WebDAV methods, so that the
  /// share mounts as a drive; changes through it need uploads on.
  TCheckBoxState cbWebDav;
  /// The status bar's simple text, with the count of files received once there are any.
  /// Controlling thread.
  std::string StatusBarText() const;
  /// Files stored by uploads since the program started. Any thread.
  std::int64_t FilesReceived() const { return filesReceived_.load(); }
  /// The notice of the files received since the last one, at most one a second (the window shows it
  /// as a desktop notification). Controlling thread.
  std::optional<std::string> TakeArrivalNotice() { return arrivals_.Take(std::chrono::steady_clock::now()); }

  /// The log lines, the session list and LogEnabled.
  TActivityLog& Log() { return log_; }
  const TActivityLog& Log() const { return log_; }
  /// The home folder with its trailing separator.
  const std::string& HomeFolderPath() const { return homePath_; }

  /// Makes the poll timers of the test timer and of the watch on the users and rights (a GUI timer
  /// in the window, the main loop headless).
  TPollTimerFactory PollTimerFactory;

  /// Reads the users of secrets.ini and the [ACCESS] rules of IP_A.INI again and, while the server
  /// runs, puts both in place at once for the next request: a request already past its head keeps
  /// the set it began with, and remembered credentials are forgotten. Logs "Users and access
  /// changed." when something changed. Rules that cannot be read are logged and leave the previous
  /// ones in place (false). While the server runs, a watch calls it within a second of either file
  /// changing. Controlling thread.
  bool ApplyUsersAndAccess();

  // ---- Set-up from the window: each change is written at once, to one key or section ------------
  /// Writes `folder` (an absolute path) as WEBROOT of IP_A.INI and shows it in edRoot; the next
  /// start serves it. Raises EIniWriteError, with the file unchanged, when it cannot be written.
  void SaveWebRoot(const std::string& folder);
  /// Writes the port field's text as PORT of IP_A.INI when it differs (stopped server only); raises
  /// EIniWriteError, with the file unchanged and the field back at the file's port, when it cannot
  /// be written.
  void SavePort();
  /// The names of secrets.ini's users ([AUTH] first, then [USERS]).
  std::vector<std::string> UserNames() const;
  /// Adds the user or changes its password in secrets.ini, then applies the users (EUserAccountError).
  void SaveUser(const std::string& userName, const std::string& password);
  /// Removes the user from secrets.ini, then applies the users; false when there was none.
  bool DeleteUser(const std::string& userName);
  /// The [ACCESS] rules of IP_A.INI as rows.
  std::vector<TAccessRow> AccessRows() const;
  /// Writes `rows` as the [ACCESS] section of IP_A.INI, then applies them. Raises EAccessRulesError
  /// for rows that cannot be rules and EIniWriteError when the file cannot be written; either way
  /// the file stays as it was.
  void SaveAccessRows(const std::vector<TAccessRow>& rows);

  // ---- Components -------------------------------------------------------------------------------
  TIdHTTPServer& HTTPServer() { return *httpServer_; }
  TIdMimeTable* FileTypeTable() { return fileTypeTable_.get(); }
  /// The TLS server handler: the server's IO handler for a start with "OpenSSL" ticked.
  TIdServerIOHandlerSSLOpenSSL& IdServerIOHandlerSSL1() { return *idServerIOHandlerSSL1_; }
  /// The running test timer, or none.
  THalfMinute* TestTimer() { return testTimer_.get(); }

  // ---- Activity log (any thread) ------------------------------------------------------------------
  void AppendLog(std::string_view text) { log_.AppendLog(text); }
  void ToggleSessionListEntry(std::string_view text) { log_.ToggleSessionListEntry(text); }

  // ---- Window handlers (controlling thread) -------------------------------------------------------
  /// The window's creation: the content type table and the first status bar text.
  void FormCreate();
  /// Stops a running server through the action; closing is always allowed.
  bool FormCloseQuery();
  /// Frees the test timer, stops a still active server and releases the content type table.
  void FormDestroy();
  /// Starts or stops the server: flips the action's mark and brings the server into that state.
  void acActivateExecute();
  /// Key filter of the port field: only digits and backspace pass.
  void edPortKeyPress(char& key);
  /// Removes every character but the digits from the port field's text.
  void edPortChange();
  /// Restores "80" when the port field is left blank.
  void edPortExit();
  /// Sets the port field's text; its change rule runs at once, as for the window's own change event.
  void SetEdPortText(std::string text);
  /// Logs "https on" or "http on".
  void cbSSLClick();
  /// Makes or frees the test timer, which logs the time at every quarter minute.
  void cbtimeronClick();
  /// Ends the session whose id is selected in the session list; nothing without a selection.
  void lbSessionListDblClick(const std::optional<std::string>& selectedSessionID);
  /// Click of "SSLMethod v3": the method the TLS server handler takes from the box.
  void cbsslModeClick();
  /// "Make certificate...": makes a local CA, a server certificate and its key in the home folder
  /// and fills the empty [CERT] keys of IP_A.INI (MakeHomeCertificates). Every line, with the CA's
  /// fingerprint or why nothing was made, goes to the log (before the first start too) and to
  /// `lines`; true when made. The next start with "OpenSSL" uses them.
  bool MakeCertificateExecute(std::vector<std::string>* lines = nullptr);

  /// Asks the operator for the private key's pass phrase (the window shows a modal password
  /// dialog). Runs on the controlling thread during an activation; answers false when none is given.
  std::function<bool(std::string& passPhrase)> OnAskKeyPassPhrase;
  /// The TLS server handler's OnGetPassword handler: KEYPASSPHRASE of secrets.ini, else the pass
  /// phrase the operator gave earlier in this process, else the operator's answer through
  /// OnAskKeyPassPhrase, which is kept in memory only. Controlling thread, during an activation.
  void SupplyKeyPassword(std::string& Password);

  /// The TLS server handler's OnStatusInfo handler: logs the handshake's status and cipher texts.
  /// Connection threads.
  void RelaySSLStatus(const std::string& Msg);
  /// The TLS server handler's OnVerifyPeer handler: checks a client certificate against
  /// EXPECTEDISSUER and EXPECTEDSUBJECTHOST of secrets.ini and logs the accepted one. Connection
  /// threads, one at a time.
  bool IdServerIOHandlerSSL1VerifyPeer(TIdX509& Certificate, bool AOk);

  /// The text of the last failed activation, as logged or as it would have been logged: for a
  /// caller that has to explain the failure elsewhere while logging is off. Empty after a success.
  const std::string& LastActivateFailure() const { return lastActivateFailure_; }

  /// The loaded OpenSSL library's version text, or "no openSSL Lib Version available".
  std::string OpenSSLVersionText() const;

  // ---- Connections view (controlling thread unless noted) ------------------------------------------
  /// A copy of every live connection's status, in the order they were accepted. Any thread.
  std::vector<TIdConnectionInfo> Connections();
  /// Closes the live connection with that status id and logs "Disconnected %s:%d by the
  /// operator"; false (and no line) when it has gone already.
  bool DisconnectConnection(std::uint64_t connectionId);
  /// As DisconnectConnection, for the live connection of peer `ip` and `port`.
  bool DisconnectPeer(const std::string& ip, int port);
  /// The bandwidth limits in bytes per second, 0 meaning unlimited: MAXRATE and
  /// MAXRATEPERCONNECTION at each start, changed at any time by SetBandwidthLimits; running
  /// transfers follow within a second.
  std::int64_t MaxRate() const { return httpServer_->MaxRate(); }
  std::int64_t MaxRatePerConnection() const { return httpServer_->MaxRatePerConnection(); }
  void SetBandwidthLimits(std::int64_t maxRate, std::int64_t maxRatePerConnection);
  /// The URLs at which other devices reach the running server (one per interface address of the
  /// listening family, by the scheme of this start); empty while it is stopped.
  std::vector<std::string> ServerUrls() const;

  // ---- Server event handlers (connection and expiry threads) --------------------------------------
  void HTTPServerConnect(TIdContext& AContext);
  void HTTPServerDisconnect(TIdContext& AContext);
  void HTTPServerException(TIdContext& AContext, const Exception& AException);
  void HTTPServerStatus(TIdComponent& ASender, TIdStatus AStatus, const std::string& AStatusText);
  /// Logs the request, checks its credentials and says what it takes of its body, before any of
  /// the body is read.
  void HTTPServerHeadersAvailable(TIdContext& AContext, TIdHTTPRequestInfo& ARequestInfo,
                                  TIdHTTPResponseInfo& AResponseInfo, TIdBodyReception& VBody,
                                  bool& VContinueProcessing);
  /// Answers GET, HEAD and POST, then compresses a generated page where the client accepts it.
  void HTTPServerCommandGet(TIdContext& AContext, TIdHTTPRequestInfo& ARequestInfo,
                            TIdHTTPResponseInfo& AResponseInfo);
  void AnswerCommandGet(TIdContext& AContext, TIdHTTPRequestInfo& ARequestInfo,
                        TIdHTTPResponseInfo& AResponseInfo);
  void HTTPServerCommandOther(TIdContext& AContext, TIdHTTPRequestInfo& ARequestInfo,
                              TIdHTTPResponseInfo& AResponseInfo);
  void HTTPServerSessionStart(TIdHTTPSession& Sender);
  void HTTPServerSessionEnd(TIdHTTPSession& Sender);
  /// Counts the request in its session (opening one if needed) and keeps the last user name.
  void RecordSessionVisit(TIdContext& AContext, TIdHTTPRequestInfo& ARequestInfo,
                          TIdHTTPResponseInfo& AResponseInfo);
  /// Turns the response into the 401 challenge with the failure page.
  void FillAuthFailure(TIdHTTPResponseInfo& AResponseInfo);
  void ServeStaticFile(TIdContext& AContext, TIdHTTPRequestInfo& ARequestInfo,
                       TIdHTTPResponseInfo& AResponseInfo);
  /// What the file serving of the running start reads: web root, protected files, listing switch
  /// (nullptr before the first start).
  std::shared_ptr<const TStaticFileSite> StaticFileSite() const;
  void FillAccessDenied(TIdHTTPResponseInfo& AResponseInfo);
  void ServeSessionPage(TIdContext& AContext, TIdHTTPRequestInfo& ARequestInfo,
                        TIdHTTPResponseInfo& AResponseInfo);
  /// The test timer's handler: logs the time as "dddd, d. mmmm yyyy, hh:mm:ss".
  void LogTestTime(THalfMinute& sender, TDateTime thetime);

 private:
  /// The start branch of the activation; raises what fails.
  void StartServer(const TIniFile& ini);
  /// Shows the configured web root in edRoot and takes it, with the files never served, whether
  /// folders are listed and whether hidden names are served, for the requests of this start; false
  /// when the web root folder does not exist.
  bool TakeSiteForStart(const TIniFile& ini);
  void StopServer();
  /// Configures the TLS server handler from [CERT] for this start, moves the binding to SSLPORT,
  /// attaches the handler's events, makes it the server's IO handler and logs the version line.
  /// Raises on a SSLPORT that is not an integer; the files are loaded later, at the activation.
  void TLSSetup(const std::string& folder, const TIniFile& ini);
  /// The rights of [ACCESS] and, with uploads on, the writer and its limits, for the site of this
  /// start; raises on a rule or limit that cannot be read.
  void TakeSharingForStart(const TIniFile& ini, TStaticFileSite& site);
  /// Credentials sent where authentication is not required still give a user their rights: checked
  /// here, and dropped from the request when they are not accepted.
  void AcceptOptionalCredentials(TIdContext& context, TIdHTTPRequestInfo& request);
  /// Reads secrets.ini for this activation and warns when others may read it.
  void LoadSecrets();
  /// Takes the site and the secrets for the request on this connection thread, in one step, so that
  /// all of its stages see one set of users and rights.
  void PinRequestRules(const std::string& peer);
  /// What requests see of the users and rights, for telling whether a change changed anything.
  static std::string RulesText(const TSecrets& secrets,
                               const std::vector<std::pair<std::string, std::string>>& access);
  /// The identities and times of secrets.ini and IP_A.INI, for the watch.
  std::string RuleFilesStamp() const;
  void StartRulesWatch(const TIniFile& ini);
  std::shared_ptr<const TSecrets> CurrentSecrets() const;
  bool CredentialsAccepted(const TIdHTTPRequestInfo& request);
  void EnableOptionControls(bool enabled);
  /// Drops the pass phrase the operator gave (after a failed start, which it may have caused).
  void ForgetAskedKeyPassPhrase();

  // The log is declared first, so that it is destroyed last: connection threads log until the
  // server, declared last, has stopped them.
  TActivityLog log_;
  const std::string homePath_;
  const TClock clock_;
  bool acActivateChecked_ = false;
  std::string statusBarText_;
  std::string lastActivateFailure_;
  bool formDestroyed_ = false;

  mutable std::mutex siteLock_;  // guards the members down to secrets_
  std::string urlScheme_;        // of the running start; empty while stopped
  std::string listenIP_;
  bool listenIPv6_ = false;
  int listenPort_ = 0;
  std::shared_ptr<const TStaticFileSite> site_;   // as taken at the last start
  std::shared_ptr<const TSecrets> secrets_;       // as read at the last activation
  std::atomic<bool> noCredentialsLogged_{false};  // the refusal without credentials was logged
  std::atomic<std::int64_t> filesReceived_{0};
  TArrivalNotices arrivals_;          // the files received, for the window's desktop notices
  TCredentialCheck credentialCheck_;  // remembers verified credentials, bounds hashing

  std::mutex keyPassPhraseLock_;  // guards the pass phrase the operator gave
  std::optional<std::string> askedKeyPassPhrase_;

  std::unique_ptr<THalfMinute> testTimer_;
  std::unique_ptr<TPollTimer> rulesWatch_;  // while the server runs
  std::string rulesStamp_;                  // of the files as last looked at
  std::string appliedRules_;                // RulesText of what requests see
  std::unique_ptr<TIdMimeTable> fileTypeTable_;
  // Declared before the server, which refers to it while it is its IO handler.
  std::unique_ptr<TIdServerIOHandlerSSLOpenSSL> idServerIOHandlerSSL1_;
  std::unique_ptr<TIdHTTPServer> httpServer_;
};

}  // namespace httpserver
