/*
 * Runs an HTTP and HTTPS server from a window's fields and check boxes, two ini files and the
 * server's events. A start builds a site from the settings, loads the secrets, sets up the one
 * binding and then listens; a stop undoes this in reverse. Request handlers run on connection
 * threads and reach the site and the secrets through shared pointers, which siteLock_ guards and a
 * change of rules replaces as a pair. The headers event pins that pair to its thread, and the
 * later handlers of the request read the pinned pair, so one request is judged by one set of rules
 * from start to end.
 */
#include "app/MainController.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "Protocols/IdHTTPRequestInfo.h"
#include "Protocols/IdHTTPResponseInfo.h"
#include "app/CertificateMaker.h"
#include "app/CompressionCache.h"
#include "app/ContentCoding.h"
#include "app/DateTimeText.h"
#include "app/OpenSSLVersion.h"
#include "app/PeerCheck.h"
#include "app/PortField.h"
#include "app/ServerLimits.h"
#include "app/ServerUrls.h"
#include "app/SessionPage.h"
#include "app/SharedFolder.h"
#include "app/UserAccounts.h"
#include "app/WebDav.h"
#include "app/WebRoot.h"
#include "app/sharing/DavLocks.h"
#include "app/sharing/DeadProperties.h"
#include "app/sharing/PropertylessFiles.h"
#include "app/sharing/SiteWriter.h"
#include "core/IdException.h"
#include "platform/IniEditor.h"
#include "platform/IniFile.h"
#include "platform/OpenFileCache.h"
#include "platform/SysUtils.h"

namespace httpserver {

namespace {

/// Largest form the session page takes.
constexpr std::int64_t kSessionFormLimit = 64 * 1024;

/// The generated session page answers every path that begins with "/session", in any case.
bool IsSessionPagePath(const std::string& documentPath) {
  // rfind with position 0 can match only at the very start, so this is a prefix test that does not
  // search the rest. "/Session" and "/sessions/x" match, "/a/session" does not.
  return LowerCase(documentPath).rfind("/session", 0) == 0;
}

/// The folder as an absolute path with one trailing separator.
std::string FolderPath(const std::string& folder) {
  // An empty folder stands for the current one. The trailing separator is what lets the other
  // methods append a file name straight to homePath_.
  std::string path = ExpandFileName(folder.empty() ? std::string(".") : folder);
  if (path.back() != '/') path += '/';
  return path;
}

// Adds spaces up to `width` bytes and never cuts: "abc" with width 10 gains seven spaces, while a
// text of 10 bytes or more comes back unchanged.
std::string PadRight(std::string text, std::size_t width) {
  if (text.size() < width) text.append(width - text.size(), ' ');
  return text;
}

/// The session counter as stored: a decimal integer, or 0 when missing or not one.
int StoredCount(const std::string& text) {
  return StrToIntDef(text, 0);
}

}  // namespace

// Wires the server's events to methods of this object but opens no socket; that waits for
// acActivateExecute. The handlers capture `this`, which holds because the controller owns the
// server. An empty clock falls back to Now.
TMainController::TMainController(std::string homeFolder, bool keepLogLines, TClock clock)
    : log_(keepLogLines),
      homePath_(FolderPath(homeFolder)),
      clock_(clock ? std::move(clock) : TClock(Now)),
      idServerIOHandlerSSL1_(std::make_unique<TIdServerIOHandlerSSLOpenSSL>()),
      httpServer_(std::make_unique<TIdHTTPServer>()) {
  edPort.SetReadOnly(false);  // editable while stopped
  TIdHTTPServer& server = *httpServer_;
  server.SetAutoStartSession(true);
  server.SetSessionTimeOut(1200000);
  // Browsers take every body for the type it is sent as, and the generated pages can run nothing.
  server.SetNoSniff(true);
  server.SetGeneratedPagePolicy(std::string(kGeneratedPagePolicy));
  server.OnConnect = [this](TIdContext& context) { HTTPServerConnect(context); };
  server.OnDisconnect = [this](TIdContext& context) { HTTPServerDisconnect(context); };
  server.OnException = [this](TIdContext& context, const Exception& error) {
    HTTPServerException(context, error);
  };
  server.OnStatus = [this](TIdComponent& sender, TIdStatus status, const std::string& text) {
    HTTPServerStatus(sender, status, text);
  };
  // This event comes before the body is read: `body` and `continueProcessing` are results that the
  // handler sets to tell the server how to take the body and whether to go on.
  server.OnHeadersAvailable = [this](TIdContext& context, TIdHTTPRequestInfo& request,
                                     TIdHTTPResponseInfo& response, TIdBodyReception& body,
                                     bool& continueProcessing) {
    HTTPServerHeadersAvailable(context, request, response, body, continueProcessing);
  };
  server.OnCommandGet = [this](TIdContext& context, TIdHTTPRequestInfo& request,
                               TIdHTTPResponseInfo& response) {
    HTTPServerCommandGet(context, request, response);
  };
  server.OnCommandOther = [this](TIdContext& context, TIdHTTPRequestInfo& request,
                                 TIdHTTPResponseInfo& response) {
    HTTPServerCommandOther(context, request, response);
  };
  server.OnSessionStart = [this](TIdHTTPSession& session) { HTTPServerSessionStart(session); };
  server.OnSessionEnd = [this](TIdHTTPSession& session) { HTTPServerSessionEnd(session); };
  credentialCheck_.OnAddressPaused = [this](const std::string& address) {
    AppendLog("Too many failed logins from " + address +
              ": its requests are refused without checking for the rest of the minute.");
  };
}

// FormDestroy may have run already; its flag makes this second call do nothing. An exception that
// left a destructor would end the program, so it is swallowed here.
TMainController::~TMainController() {
  try {
    FormDestroy();
  } catch (...) {
    // A destructor cannot report; the server's own destructor stops what is left.
  }
}

namespace {

/// The site and secrets a request on this connection thread began with (see PinRequestRules).
struct TPinnedRules {
  // Null while nothing is pinned. Comparing it with `this` keeps one controller from using rules
  // that another one in the same process pinned on the same thread.
  const TMainController* Owner = nullptr;
  std::shared_ptr<const TStaticFileSite> Site;
  std::shared_ptr<const TSecrets> Secrets;
  std::string Peer;  // the address of the request's client
};
// Set anew by PinRequestRules at every request and emptied at disconnect. While set, it keeps its
// site and secrets alive even after newer ones have replaced them in the controller.
thread_local TPinnedRules tPinnedRules;

/// How often the watch looks at secrets.ini and IP_A.INI while the server runs.
constexpr int kRulesWatchMilliseconds = 1000;

// Null means that no rules apply, and the handlers test for it before they offer any sharing. With
// uploads or WebDAV on but no lines, the default rules are used: WebDAV alone gives
// Default(false). An Exception thrown from here fails a start, or leaves the rules in force during
// a run.
std::shared_ptr<const TAccessRules> AccessRulesFor(
    const std::vector<std::pair<std::string, std::string>>& lines, bool uploads, bool webDav) {
  if (!uploads && !webDav && lines.empty()) return nullptr;  // every request as before
  return std::make_shared<const TAccessRules>(lines.empty() ? TAccessRules::Default(uploads)
                                                            : TAccessRules::Parse(lines));
}

}  // namespace

// ---- Window --------------------------------------------------------------------------------------

void TMainController::FormCreate() {
  edPort.SetReadOnly(false);
  // Sites keep a plain pointer to this table (see TakeSiteForStart). It has to exist before the
  // first start, which would otherwise hand its site a null pointer, and to last until the server
  // has stopped.
  fileTypeTable_ = std::make_unique<TIdMimeTable>(true);
  statusBarText_ = httpServer_->Active() ? "server active on" : "server inactive";
}

// acActivateExecute toggles, so it is called only while the server is on; when stopped, the same
// call would start it. Closing is never refused.
bool TMainController::FormCloseQuery() {
  if (acActivateChecked_) acActivateExecute();
  return true;
}

// Safe to call twice thanks to the flag. The order matters: the timer goes first so that no tick
// logs during the rest, and the server stops before the file type table is freed, because requests
// read that table through a plain pointer.
void TMainController::FormDestroy() {
  if (formDestroyed_) return;
  formDestroyed_ = true;
  testTimer_.reset();
  if (httpServer_->Active()) httpServer_->SetActive(false);
  fileTypeTable_.reset();
}

void TMainController::edPortKeyPress(char& key) {
  FilterPortKey(key);
}

// Writes back only when a character was dropped, so text that is already digits is not set a
// second time.
void TMainController::edPortChange() {
  const std::string text = edPort.Text();
  const std::string digits = PortDigitsOnly(text);
  if (digits != text) edPort.SetText(digits);
}

void TMainController::edPortExit() {
  const std::string text = edPort.Text();
  const std::string shown = PortTextOnExit(text);
  if (shown != text) SetEdPortText(shown);
}

// Runs the digit filter on text set from code as well, so that a port taken from the ini file is
// shown by the same rule as a typed one.
void TMainController::SetEdPortText(std::string text) {
  edPort.SetText(std::move(text));
  edPortChange();
}

void TMainController::cbSSLClick() {
  AppendLog(cbSSL.Checked() ? "https on" : "http on");
}

// The timer exists only while the box is checked, and destroying it is how the ticks stop. It is
// given the controller's own clock, so a clock passed to the constructor reaches these ticks too.
void TMainController::cbtimeronClick() {
  if (cbtimeron.Checked()) {
    testTimer_ = std::make_unique<THalfMinute>(PollTimerFactory, clock_);
    testTimer_->SetTimeInterval(TTimeSetting::quartminute);
    testTimer_->onHalfMinute = [this](THalfMinute& sender, TDateTime thetime) {
      LogTestTime(sender, thetime);
    };
  } else {
    testTimer_.reset();
  }
}

void TMainController::LogTestTime(THalfMinute& /*sender*/, TDateTime thetime) {
  AppendLog(TestTimeText(thetime));
}

void TMainController::lbSessionListDblClick(const std::optional<std::string>& selectedSessionID) {
  if (selectedSessionID) httpServer_->TerminateSession(*selectedSessionID);
}

void TMainController::cbsslModeClick() {
  // Both families are gone from current OpenSSL: a context built with either fails with the method
  // error. The TLS set-up chooses the flexible method for every start with "OpenSSL" anyway.
  idServerIOHandlerSSL1_->SSLOptions().Method = cbsslMode.Checked() ? sslvSSLv3 : sslvSSLv2;
}

// `lines` may be null. When given, it receives the same lines as the log, in the same order, so
// that the caller can show them itself.
bool TMainController::MakeCertificateExecute(std::vector<std::string>* lines) {
  return MakeHomeCertificates(homePath_, [this, lines](const std::string& line) {
    log_.AppendNote(line);  // asked for by the operator: shown before the first start too
    if (lines != nullptr) lines->push_back(line);
  });
}

// Looks in three places, in this order: the secrets, an answer the operator gave earlier, then a
// new question. An empty pass phrase in the secrets counts as none. When the operator cancels or
// nobody can be asked, Password keeps the value it came with.
void TMainController::SupplyKeyPassword(std::string& Password) {
  const std::shared_ptr<const TSecrets> secrets = CurrentSecrets();
  if (secrets && !secrets->KeyPassPhrase.empty()) {
    Password = secrets->KeyPassPhrase;
    return;
  }
  {
    std::lock_guard<std::mutex> guard(keyPassPhraseLock_);
    if (askedKeyPassPhrase_) {
      Password = *askedKeyPassPhrase_;
      return;
    }
  }
  // Asked without the lock: the dialog runs a nested event loop.
  std::string answer;
  if (!OnAskKeyPassPhrase || !OnAskKeyPassPhrase(answer)) return;
  Password = answer;
  // Taken again only to store the answer. If two threads came to ask at the same time, the later
  // answer is the one remembered. It serves later starts until ForgetAskedKeyPassPhrase drops it.
  std::lock_guard<std::mutex> guard(keyPassPhraseLock_);
  askedKeyPassPhrase_ = std::move(answer);
}

std::string TMainController::OpenSSLVersionText() const {
  // The qualified name reaches the free function; the plain one would call this method again,
  // without end.
  return httpserver::OpenSSLVersionText();
}

// ---- Activation ----------------------------------------------------------------------------------

void TMainController::acActivateExecute() {
  // One command both starts and stops: the flag flips first and then tells which is meant. A
  // failed start sets it back to false, so the next call tries to start again instead of stopping.
  acActivateChecked_ = !acActivateChecked_;
  log_.ClearSessionList();
  // Read afresh at each call, so an edit of the file takes effect at the next start.
  const TIniFile ini(homePath_ + std::string(kConfigFileName));
  TIdHTTPServer& server = *httpServer_;

  // The bindings are rebuilt only while the server is inactive. Exactly one is added, which is why
  // StartServer and TLSSetup can use Bindings()[0]. The default port falls back to 80 when the
  // field holds no number; StartServer then sets the binding from the configuration.
  if (!server.Active()) {
    server.Bindings().Clear();
    server.SetDefaultPort(StrToIntDef(edPort.Text(), 80));
    server.Bindings().Add();
  }

  if (!acActivateChecked_) {
    // A stop needs nothing from the configuration: whatever became of the web root, it stops.
    StopServer();
  } else {
    lastActivateFailure_.clear();
    try {
      // The site is put in place before the server listens, so that the very first request finds
      // it.
      if (TakeSiteForStart(ini)) {
        StartServer(ini);
      } else {
        lastActivateFailure_ = Format("Web root folder (%s) not found.", edRoot.Text().c_str());
        AppendLog(lastActivateFailure_);
        acActivateChecked_ = false;
      }
    } catch (const Exception& error) {
      acActivateChecked_ = false;
      ForgetAskedKeyPassPhrase();
      lastActivateFailure_ =
          Format("Exception %s in Activate. Error is:\"%s\".", error.ClassName(), error.Message().c_str());
      AppendLog(lastActivateFailure_);
    } catch (const std::exception& error) {
      // A standard exception has no ClassName, so the fixed word takes its place in the message.
      // Otherwise the failure is handled as above.
      acActivateChecked_ = false;
      ForgetAskedKeyPassPhrase();
      lastActivateFailure_ = Format("Exception %s in Activate. Error is:\"%s\".", "Exception", error.what());
      AppendLog(lastActivateFailure_);
    }
  }

  // Runs after both branches and reads the flag once more, so a failed start gives the controls
  // back just as a stop does.
  EnableOptionControls(!acActivateChecked_);
}

// Fills a new site that no other thread can see yet and publishes it in one step at the end, as a
// pointer to const. An option is on when its box is checked or its setting is exactly "1". Returns
// whether the web root exists; if it does not, the sharing set-up is skipped and the caller does
// not start the server.
bool TMainController::TakeSiteForStart(const TIniFile& ini) {
  edRoot.SetText(WebRootFromSetting(homePath_, ini.ReadString("SERVER", "WEBROOT")));
  const std::string webRoot = edRoot.Text();
  const std::string keyFile = ini.ReadString("CERT", "RSAKEY");
  const bool listFolders = cbListFolders.Checked() || ini.ReadString("SERVER", "LISTING") == "1";
  const bool serveHidden = cbServeHidden.Checked() || ini.ReadString("SERVER", "HIDDEN") == "1";
  std::vector<std::string> protectedFiles = {homePath_ + std::string(kConfigFileName),
                                             homePath_ + std::string(TSecrets::kFileName)};
  // With no RSAKEY set, the joined path would be the home folder itself rather than a file in it,
  // so nothing is added.
  if (!keyFile.empty()) protectedFiles.push_back(homePath_ + keyFile);
  auto site = std::make_shared<TStaticFileSite>();
  site->WebRoot = webRoot;
  site->ProtectedFiles = TProtectedFiles(protectedFiles);
  site->ListFolders = listFolders;
  site->ServeHidden = serveHidden;
  // Archives follow the listings unless set: an archive names every file of a folder, which a
  // folder without a listing keeps to itself.
  const std::string archives = ini.ReadString("SERVER", "ARCHIVES");
  // An empty ARCHIVES follows listFolders and "0" turns archives off. Other text turns them on,
  // even when folders are not listed.
  site->Archives = archives.empty() ? listFolders : archives != "0";
  site->FileTypeTable = fileTypeTable_.get();
  site->AppendLog = [this](const std::string& line) { AppendLog(line); };
  site->OpenFiles = std::make_shared<TOpenFileCache>();
  site->Secure = cbSSL.Checked();
  // On unless the setting is "0", the reverse of the options above, which need a "1". When off,
  // Compression stays null, and HTTPServerCommandGet takes that as the sign to leave generated
  // pages as they are.
  if (ini.ReadString("SERVER", kCompressionKey) != "0") {
    site->Compression = std::make_shared<TCompressionCache>(
        ReadUploadLimit(ini, kCompressCacheKey, TCompressionCache::kDefaultCapacity));
  }
  const bool rootExists = DirectoryExists(webRoot);
  // Has to come before the site is moved into site_ below: from then on other threads may read it,
  // and it must not change any more.
  if (rootExists) TakeSharingForStart(ini, *site);
  {
    // Requests keep using the settings of the running start until it stops.
    std::lock_guard<std::mutex> guard(siteLock_);
    site_ = std::move(site);
  }
  return rootExists;
}

// Ends in one of three states. With uploads, WebDAV and [ACCESS] lines all absent, the site stays
// without rules. With lines alone, Access is set but there is no Writer, so rights apply and
// nothing can be stored. With uploads or WebDAV on, the writer is added, and for WebDAV its locks
// and properties too.
void TMainController::TakeSharingForStart(const TIniFile& ini, TStaticFileSite& site) {
  const bool uploads = cbAllowUploads.Checked() || ini.ReadString("SERVER", "UPLOAD") == "1";
  const bool webDav = cbWebDav.Checked() || ini.ReadString("SERVER", "WEBDAV") == "1";
  const std::vector<std::pair<std::string, std::string>> lines = ini.ReadSection("ACCESS");
  site.Access = AccessRulesFor(lines, uploads, webDav);
  if (!site.Access) return;
  site.Uploads = uploads;
  site.WebDav = webDav;
  if (!uploads && !webDav) return;
  TWriterSettings settings;
  settings.WebRoot = ExpandFileName(site.WebRoot);
  settings.MaxUploadSize = ReadUploadLimit(ini, kMaxUploadSizeKey, 0);
  settings.MinFreeSpace = ReadUploadLimit(ini, kMinFreeSpaceKey, -1);
  settings.FinderFiles = webDav;
  // Its own copy: the writer outlives this site when a change of the rules replaces the site.
  auto protectedFiles = std::make_shared<const TProtectedFiles>(site.ProtectedFiles);
  settings.IsProtected = [protectedFiles](const std::string& name) { return protectedFiles->Covers(name); };
  site.Writer = std::make_shared<TSiteWriter>(std::move(settings));
  if (webDav) {
    // Held by shared pointer, as the writer is: ApplyUsersAndAccess copies the site, and the copy
    // goes on with the same lock manager, so locks survive a change of the rules. A new start
    // makes a new, empty one.
    site.Locks = std::make_shared<TDavLockManager>();
    site.DeadProperties = DeadPropertiesSupported(*site.Writer);
    if (site.DeadProperties) site.Propertyless = std::make_shared<TPropertylessFiles>();
    if (!site.DeadProperties) {
      AppendLog(
          "WebDAV: the file system of the web root stores no extended attributes; PROPPATCH answers 507.");
    }
  }
  // This callback is given no connection, so the sender's address comes from the rules pinned to
  // the thread. On a thread without a pin of this controller, the address stays empty.
  site.OnFileReceived = [this](const std::string& path, std::int64_t size) {
    ++filesReceived_;
    arrivals_.Add(path, size, tPinnedRules.Owner == this ? tPinnedRules.Peer : std::string());
  };
}

// The order of the steps matters. The secrets are loaded before TLSSetup, which reads the expected
// peer and may need the key's pass phrase from them, and the limits and the handler are set before
// SetActive opens the port.
void TMainController::StartServer(const TIniFile& ini) {
  TIdHTTPServer& server = *httpServer_;
  log_.SetLogEnabled(cbEnableLog.Checked());
  LoadSecrets();
  server.SetSessionState(cbManageSessions.Checked());
  TIdSocketHandle& binding = server.Bindings()[0];
  // The listening line shows the values set here; the binding itself may report the bound address.
  const std::string host = ini.ReadString("SERVER", "HOST");
  binding.SetIP(host);
  const std::string portText = ini.ReadString("SERVER", "PORT");
  // PORT is read here even when TLSSetup puts SSLPORT in its place afterwards, so it has to be a
  // number for an https start as well. Unlike StrToIntDef, StrToInt has no fallback to offer.
  binding.SetPort(StrToInt(portText));
  SetEdPortText(portText);
  // The engine's default backlog of 15 overflows under a burst of new connections: the kernel then
  // drops the surplus handshakes and those clients wait a full second to try again.
  server.SetListenQueue(SOMAXCONN);
  // Answers are written whole (a TLS flight, a header with a small body, session tickets one after
  // the other): none of them is to wait for the acknowledgement of the one before.
  server.SetUseNagle(false);
  ApplyServerLimits(ini, server);  // READTIMEOUT, MAXCONNECTIONS, MAXCONTENTLENGTH
  if (cbSSL.Checked()) {
    TLSSetup(homePath_, ini);  // switches the binding to SSLPORT
  } else {
    server.SetIOHandler(nullptr);
  }
  // Read after TLSSetup, so this is SSLPORT for https and PORT for http. The copy is kept because
  // the binding may report something else once it is bound.
  int listenPort = binding.Port();
  server.SetActive(true);
  if (server.Active() && listenPort == 0) {
    // The system chose the port: show and log the one clients can reach.
    listenPort = binding.Port();
    SetEdPortText(IntToStr(listenPort));
  }
  // ServerUrls reads these four under the same lock, so it sees either the whole set of this start
  // or none of it. They are filled in only once the server listens, and a scheme that is not empty
  // is the sign for that.
  if (server.Active()) {
    std::lock_guard<std::mutex> guard(siteLock_);
    urlScheme_ = cbSSL.Checked() ? "https" : "http";
    listenIP_ = host;
    listenIPv6_ = binding.IPVersion() == TIdIPVersion::Id_IPv6;
    listenPort_ = listenPort;
  }
  if (server.Active()) StartRulesWatch(ini);
  if (server.Active()) {
    statusBarText_ = "http active on v1.9";
    AppendLog("OpenSSLVersion is: " + OpenSSLVersionText());
  } else {
    statusBarText_ = "http inactive";
  }
  AppendLog(Format("Listening for HTTP connections on %s:%d.", host.c_str(), listenPort));
}

void TMainController::StopServer() {
  TIdHTTPServer& server = *httpServer_;
  // The watch goes first, so that no change of the rules is applied in the middle of the stop.
  rulesWatch_.reset();
  // siteLock_ is not held during this call. Request threads take that lock in PinRequestRules, and
  // a stop that waited for them while holding it would hang. The open files are cleared after it,
  // when no request needs them any more.
  server.SetActive(false);
  {
    std::lock_guard<std::mutex> guard(siteLock_);
    urlScheme_.clear();
    // No file stays open while the server is inactive.
    if (site_ && site_->OpenFiles) site_->OpenFiles->Clear();
  }
  // Stopping ended every session, and each end put its id back into the list emptied before.
  log_.ClearSessionList();
  server.SetIntercept(nullptr);
  server.SetIOHandler(nullptr);
  AppendLog("Stop http listening.");
  statusBarText_ = "http server inactive";
}

// Called by StartServer between loading the secrets and opening the port. The certificate settings
// are appended to `folder` as they stand, so they are names relative to the home folder.
void TMainController::TLSSetup(const std::string& folder, const TIniFile& ini) {
  TIdServerIOHandlerSSLOpenSSL& handler = *idServerIOHandlerSSL1_;
  TIdSSLOptions& options = handler.SSLOptions();
  options.Mode = sslmServer;
  // Replaces whatever cbsslModeClick put into the options, at every https start.
  options.Method = sslvSSLv23;
  options.VerifyDepth = 3;
  // Without a request for a client certificate OpenSSL never examines one, and the peer check would
  // never run: with an expectation configured, a certificate is asked for and required.
  const std::shared_ptr<const TSecrets> secrets = CurrentSecrets();
  // One expectation is enough to turn the check on: an issuer alone or a host alone already makes
  // clients present a certificate.
  const bool checkPeer =
      secrets && (!secrets->ExpectedIssuer.empty() || !secrets->ExpectedSubjectHost.empty());
  // OpenSSL ignores the "fail if none" flag unless the peer flag is set too, so the second set
  // asks clients for no certificate at all.
  options.VerifyMode = checkPeer ? TIdSSLVerifyModeSet{sslvrfPeer, sslvrfFailIfNoPeerCert}
                                 : TIdSSLVerifyModeSet{sslvrfFailIfNoPeerCert};
  options.RootCertFile = folder + ini.ReadString("CERT", "ROOTCERT");
  options.CertFile = folder + ini.ReadString("CERT", "SCERT");
  options.KeyFile = folder + ini.ReadString("CERT", "RSAKEY");

  const std::string sslPortText = ini.ReadString("SERVER", "SSLPORT");
  httpServer_->Bindings()[0].SetPort(StrToInt(sslPortText));
  SetEdPortText(sslPortText);

  handler.OnStatusInfo = [this](const std::string& Msg) { RelaySSLStatus(Msg); };
  handler.OnGetPassword = [this](std::string& Password) { SupplyKeyPassword(Password); };
  handler.OnVerifyPeer = [this](TIdX509& Certificate, bool AOk) {
    return IdServerIOHandlerSSL1VerifyPeer(Certificate, AOk);
  };
  // The server gets a plain pointer; the controller keeps ownership, and StopServer takes the
  // handler away again after the server has stopped.
  httpServer_->SetIOHandler(&handler);
  AppendLog("OpenSSLVersion is: " + OpenSSLVersionText());
}

void TMainController::RelaySSLStatus(const std::string& Msg) {
  AppendLog(Msg);
}

// Without secrets both expectations stay empty. AOk, the result reached before this call, is
// handed on with the facts of the certificate, and PeerVerdict decides from the two together.
bool TMainController::IdServerIOHandlerSSL1VerifyPeer(TIdX509& Certificate, bool AOk) {
  TPeerExpectations expected;
  if (const std::shared_ptr<const TSecrets> secrets = CurrentSecrets()) {
    expected.ExpectedIssuer = secrets->ExpectedIssuer;
    expected.ExpectedSubjectHost = secrets->ExpectedSubjectHost;
  }
  return PeerVerdict(PeerCertificateFacts(Certificate), AOk, expected, clock_,
                     [this](const std::string& line) { AppendLog(line); });
}

void TMainController::ForgetAskedKeyPassPhrase() {
  // A wrong answer must not stick for the rest of the process: the next start asks again.
  std::lock_guard<std::mutex> guard(keyPassPhraseLock_);
  if (askedKeyPassPhrase_) std::fill(askedKeyPassPhrase_->begin(), askedKeyPassPhrase_->end(), '\0');
  askedKeyPassPhrase_.reset();
}

// The counter is read once, so that the number and the plural agree even if a file arrives
// meanwhile: 1 gives " - 1 file received", 3 gives " - 3 files received", and 0 adds nothing.
std::string TMainController::StatusBarText() const {
  const std::int64_t received = filesReceived_.load();
  if (received == 0) return statusBarText_;
  return statusBarText_ +
         Format(" - %lld file%s received", static_cast<long long>(received), received == 1 ? "" : "s");
}

// The listing, hidden, upload and WebDAV boxes are read once, at the start, so a change during a
// run would show a value that is not in force. The authentication and session boxes are also read
// by request handlers; locking them keeps the answers uniform for the whole run.
void TMainController::EnableOptionControls(bool enabled) {
  edPort.SetEnabled(enabled);
  edPort.SetReadOnly(!enabled);  // the port is chosen while the server is stopped
  edRoot.SetEnabled(enabled);
  cbAuthentication.SetEnabled(enabled);
  cbEnableLog.SetEnabled(enabled);
  cbManageSessions.SetEnabled(enabled);
  cbsslMode.SetEnabled(enabled);
  cbListFolders.SetEnabled(enabled);
  cbServeHidden.SetEnabled(enabled);
  cbAllowUploads.SetEnabled(enabled);
  cbWebDav.SetEnabled(enabled);
}

void TMainController::LoadSecrets() {
  const std::string fileName = homePath_ + std::string(TSecrets::kFileName);
  auto secrets = std::make_shared<TSecrets>(TSecrets::Load(fileName));
  if (secrets->ReadableByOthers) {
    AppendLog(
        Format("Warning: %s is readable by other users; make it private with chmod 600.", fileName.c_str()));
  }
  {
    std::lock_guard<std::mutex> guard(siteLock_);
    // A thread that still holds the previous secrets keeps them alive through its own pointer.
    // Clearing the flag lets CredentialsAccepted log its notice about missing credentials once
    // more for the new file.
    secrets_ = secrets;
    noCredentialsLogged_.store(false);
  }
  credentialCheck_.Reset();  // what verified against the previous secrets proves nothing now
  credentialCheck_.Renew(secrets);
}

// Inside a request this gives the pinned secrets, without taking the lock; elsewhere it gives the
// newest ones. The result is null until the first LoadSecrets, so callers that can run earlier
// test it.
std::shared_ptr<const TSecrets> TMainController::CurrentSecrets() const {
  if (tPinnedRules.Owner == this) return tPinnedRules.Secrets;
  std::lock_guard<std::mutex> guard(siteLock_);
  return secrets_;
}

// Copies both pointers under one lock. ApplyUsersAndAccess swaps both under the same lock, so a
// request cannot get the new users together with the old access rules.
void TMainController::PinRequestRules(const std::string& peer) {
  std::lock_guard<std::mutex> guard(siteLock_);
  tPinnedRules = {this, site_, secrets_, peer};
}

// Puts everything that can change during a run into one text, so that two states can be compared
// with ==. User ann with hash H and the line docs=read give "ann", "H", an empty line and
// "docs=read". Other settings are left out, so editing them does not count as a change; a new
// order of the lines does.
std::string TMainController::RulesText(const TSecrets& secrets,
                                       const std::vector<std::pair<std::string, std::string>>& access) {
  std::string text = secrets.UserName + "\n" + secrets.PasswordHash + "\n";
  for (const auto& [name, hash] : secrets.Users) text += name + "=" + hash + "\n";
  text += "\n";
  for (const auto& [folder, rule] : access) text += folder + "=" + rule + "\n";
  return text;
}

// A cheap sign that a file may have changed, without reading it. The inode shows a file replaced
// by another one, size and time show one written in place. A file that stat cannot reach gives
// "-;", so its appearing or vanishing changes the stamp too; with both missing the stamp is
// "-;-;".
std::string TMainController::RuleFilesStamp() const {
  std::string stamp;
  for (const std::string_view name : {TSecrets::kFileName, kConfigFileName}) {
    struct stat info {};
    const std::string fileName = homePath_ + std::string(name);
    if (::stat(fileName.c_str(), &info) != 0) {
      stamp += "-;";
      continue;
    }
    stamp += Format("%llu:%llu:%lld:%lld.%ld;", static_cast<unsigned long long>(info.st_dev),
                    static_cast<unsigned long long>(info.st_ino), static_cast<long long>(info.st_size),
                    static_cast<long long>(info.st_mtim.tv_sec), info.st_mtim.tv_nsec);
  }
  return stamp;
}

void TMainController::StartRulesWatch(const TIniFile& ini) {
  rulesStamp_ = RuleFilesStamp();
  // CurrentSecrets is not null here, since LoadSecrets ran earlier in the same start. The text is
  // stored before the test for a timer, because ApplyUsersAndAccess compares with it even when no
  // watch runs.
  appliedRules_ = RulesText(*CurrentSecrets(), ini.ReadSection("ACCESS"));
  if (!PollTimerFactory) return;
  rulesWatch_ = PollTimerFactory(kRulesWatchMilliseconds, [this] {
    const std::string stamp = RuleFilesStamp();
    if (stamp == rulesStamp_) return;
    // Stored before the rules are applied: a file with unusable rules is then reported once, not
    // at every tick, and the next edit of it is tried again.
    rulesStamp_ = stamp;
    ApplyUsersAndAccess();
  });
}

// Reads both files again and puts users and access into force without a restart. Returns false
// only when the access lines are refused; then the new users are not taken either, and the old
// pair stays whole. True also covers a stopped server and files that say nothing new.
bool TMainController::ApplyUsersAndAccess() {
  std::shared_ptr<const TStaticFileSite> current;
  {
    std::lock_guard<std::mutex> guard(siteLock_);
    current = site_;
  }
  if (!acActivateChecked_ || !current || !httpServer_->Active()) return true;  // the next start reads them
  auto secrets =
      std::make_shared<const TSecrets>(TSecrets::Load(homePath_ + std::string(TSecrets::kFileName)));
  const TIniFile ini(homePath_ + std::string(kConfigFileName));
  const std::vector<std::pair<std::string, std::string>> lines = ini.ReadSection("ACCESS");
  const std::string rules = RulesText(*secrets, lines);
  // After SaveUser or SaveAccessRows has applied a change, the watch still finds a new stamp and
  // comes here once more. The equal text ends that second pass without another swap or log line.
  if (rules == appliedRules_) return true;
  // Requests under way may be reading the current site, so it is not altered: a copy gets the new
  // rules and takes its place, and those requests finish with the old one.
  auto next = std::make_shared<TStaticFileSite>(*current);
  try {
    // Whether uploads and WebDAV are on comes from the running site, not from the file; a change
    // of those two settings waits for the next start.
    next->Access = AccessRulesFor(lines, current->Uploads, current->WebDav);
  } catch (const Exception& error) {
    AppendLog("Users and access not changed: " + error.Message());
    return false;
  }
  {
    std::lock_guard<std::mutex> guard(siteLock_);
    site_ = std::move(next);
    secrets_ = secrets;
    noCredentialsLogged_.store(false);
  }
  credentialCheck_.Renew(secrets);
  appliedRules_ = rules;
  // USERNAME counts as a user only when it has a hash: two entries in [USERS] and a complete
  // USERNAME give 3, and without the hash 2.
  const std::size_t users =
      secrets->Users.size() + (secrets->UserName.empty() || secrets->PasswordHash.empty() ? 0 : 1);
  AppendLog(Format("Users and access changed: %zu users, %zu access rules, used from the next request.",
                   users, lines.size()));
  return true;
}

// ---- Set-up from the window ---------------------------------------------------------------------

void TMainController::SaveWebRoot(const std::string& folder) {
  const std::string fileName = homePath_ + std::string(kConfigFileName);
  TIniEditor editor = TIniEditor::Load(fileName);
  editor.SetValue("SERVER", "WEBROOT", folder);
  // Written before the field and the log change, so if the write throws, the window still shows
  // the old folder. A running server keeps the site it started with.
  ReplaceFileAtomically(fileName, editor.Text());
  edRoot.SetText(folder);
  AppendLog("Web root set to " + folder + "; the next start serves it.");
}

// Does nothing while the server is on: the field then shows the port in use, which may be SSLPORT
// or one the system chose, and that must not be written over PORT. An empty or unchanged field is
// not saved either.
void TMainController::SavePort() {
  if (acActivateChecked_) return;
  const std::string fileName = homePath_ + std::string(kConfigFileName);
  const std::string port = edPort.Text();
  const std::string saved = TIniFile(fileName).ReadString("SERVER", "PORT");
  if (port.empty() || saved == port) return;
  try {
    TIniEditor editor = TIniEditor::Load(fileName);
    editor.SetValue("SERVER", "PORT", port);
    ReplaceFileAtomically(fileName, editor.Text());
  } catch (const EIniWriteError&) {
    SetEdPortText(saved);  // the field shows what the next start will use
    throw;
  }
  AppendLog("Port set to " + port + "; the next start listens on it.");
}

// Reads the file rather than the secrets in force, so the list is right while the server is
// stopped too. USERNAME without a hash is left out, by the same rule as the count in
// ApplyUsersAndAccess.
std::vector<std::string> TMainController::UserNames() const {
  const TSecrets secrets = TSecrets::Load(homePath_ + std::string(TSecrets::kFileName));
  std::vector<std::string> names;
  if (!secrets.UserName.empty() && !secrets.PasswordHash.empty()) names.push_back(secrets.UserName);
  for (const auto& [name, hash] : secrets.Users) names.push_back(name);
  return names;
}

// The change is applied at once instead of at the next tick of the watch. While the server is
// stopped, only the file changes and the next start reads it.
void TMainController::SaveUser(const std::string& userName, const std::string& password) {
  SetUserPassword(homePath_ + std::string(TSecrets::kFileName), userName, password);
  ApplyUsersAndAccess();
}

// False means that RemoveUser took nobody out, and the rules in force are then left alone.
bool TMainController::DeleteUser(const std::string& userName) {
  if (!RemoveUser(homePath_ + std::string(TSecrets::kFileName), userName)) return false;
  ApplyUsersAndAccess();
  return true;
}

std::vector<TAccessRow> TMainController::AccessRows() const {
  return AccessRowsOf(TIniFile(homePath_ + std::string(kConfigFileName)).ReadSection("ACCESS"));
}

void TMainController::SaveAccessRows(const std::vector<TAccessRow>& rows) {
  // The rows are turned into lines before the file is loaded or written, so a failure at this step
  // would leave the file as it was.
  const std::vector<std::pair<std::string, std::string>> lines = AccessLinesOf(rows);
  const std::string fileName = homePath_ + std::string(kConfigFileName);
  TIniEditor editor = TIniEditor::Load(fileName);
  editor.ReplaceSection("ACCESS", lines);
  ReplaceFileAtomically(fileName, editor.Text());
  ApplyUsersAndAccess();
}

// ---- Connections view ----------------------------------------------------------------------------

std::vector<TIdConnectionInfo> TMainController::Connections() {
  return httpServer_->ConnectionSnapshot();
}

// The snapshot supplies the address and port for the log line. The connection may end by itself
// between the snapshot and the close; the result is then false and nothing is logged.
bool TMainController::DisconnectConnection(std::uint64_t connectionId) {
  for (const TIdConnectionInfo& info : httpServer_->ConnectionSnapshot()) {
    if (info.Id != connectionId) continue;
    if (!httpServer_->CloseConnectionById(connectionId)) return false;
    AppendLog(Format("Disconnected %s:%d by the operator", info.PeerIP.c_str(), info.PeerPort));
    return true;
  }
  return false;
}

// Turns an address and port into the connection's id and leaves the rest to DisconnectConnection,
// which looks the id up in a fresh snapshot.
bool TMainController::DisconnectPeer(const std::string& ip, int port) {
  for (const TIdConnectionInfo& info : httpServer_->ConnectionSnapshot()) {
    if (info.PeerIP == ip && info.PeerPort == port) return DisconnectConnection(info.Id);
  }
  return false;
}

void TMainController::SetBandwidthLimits(std::int64_t maxRate, std::int64_t maxRatePerConnection) {
  httpServer_->SetMaxRate(maxRate);
  httpServer_->SetMaxRatePerConnection(maxRatePerConnection);
}

// Empty while the scheme is empty, that is before a start and after a stop. The values are copied
// under the lock, and the interfaces are listed after it is released, so requests do not wait for
// that.
std::vector<std::string> TMainController::ServerUrls() const {
  std::string scheme;
  std::string ip;
  bool ipv6 = false;
  int port = 0;
  {
    std::lock_guard<std::mutex> guard(siteLock_);
    if (urlScheme_.empty()) return {};
    scheme = urlScheme_;
    ip = listenIP_;
    ipv6 = listenIPv6_;
    port = listenPort_;
  }
  return ReachableUrls(scheme, ip, ipv6, port, InterfaceAddresses());
}

// ---- Server events -------------------------------------------------------------------------------

void TMainController::HTTPServerConnect(TIdContext& AContext) {
  // After the handshake: the connections view shows what was agreed.
  TIdTCPConnection* connection = AContext.Connection();
  // Each test guards the one after it. A plain http connection has a handler of another type or
  // passes data straight through, and its TLS fields are left unset.
  if (auto* tls = connection != nullptr ? dynamic_cast<TIdSSLIOHandlerSocketOpenSSL*>(connection->IOHandler())
                                        : nullptr;
      tls != nullptr && !tls->PassThrough() && tls->SSLSocket() != nullptr) {
    if (TIdSSLCipher* cipher = tls->SSLSocket()->CurrentCipher()) {
      AContext.Status().SetTls(cipher->CipherVersion(), cipher->CipherName());
    }
  }
  AppendLog(StampedLogLine(clock_(), "User logged in"));
}

void TMainController::HTTPServerDisconnect(TIdContext& /*AContext*/) {
  // Lets go of the site and secrets of the last request, so that replaced ones can be freed and
  // the thread starts its next connection without a pin.
  if (tPinnedRules.Owner == this) tPinnedRules = {};
  AppendLog(StampedLogLine(clock_(), "User logged out"));
}

void TMainController::HTTPServerException(TIdContext& /*AContext*/, const Exception& AException) {
  // A handler failed (the client got the fixed 500 page, or, when its response had begun, the
  // connection was closed), or a client took nothing for the send time-out. For the operator only.
  AppendLog(Format("Exception %s in request. Error is:\"%s\".", AException.ClassName(),
                   AException.Message().c_str()));
}

void TMainController::HTTPServerStatus(TIdComponent& /*ASender*/, TIdStatus /*AStatus*/,
                                       const std::string& AStatusText) {
  AppendLog("Status max: " + AStatusText);
}

bool TMainController::CredentialsAccepted(const TIdHTTPRequestInfo& request) {
  const std::shared_ptr<const TSecrets> secrets = CurrentSecrets();
  if (!secrets || !secrets->HasCredentials()) {
    // exchange returns the old value, so when several requests are refused at the same moment,
    // just one of them writes the notice.
    if (!noCredentialsLogged_.exchange(true)) {
      AppendLog(
          "Authentication is required but secrets.ini holds no USERNAME and PASSWORDHASH and no [USERS]: "
          "every request is refused.");
    }
    return false;
  }
  // Without credentials there is nothing to hash: the challenge is the answer.
  if (!request.HasAuthorization) return false;
  return credentialCheck_.Accepts(*secrets, request.PeerAddress, request.AuthUsername, request.AuthPassword);
}

// Runs in a fixed order: pin the rules, log the request, check the login, then choose how the body
// is taken. Where the request may go on, VContinueProcessing is left as it came; it is set to
// false only together with an answer.
void TMainController::HTTPServerHeadersAvailable(TIdContext& AContext, TIdHTTPRequestInfo& ARequestInfo,
                                                 TIdHTTPResponseInfo& AResponseInfo, TIdBodyReception& VBody,
                                                 bool& VContinueProcessing) {
  std::string ip;
  int port = 0;
  ContextPeer(AContext, ip, port);
  // Comes before everything that asks for the site or the secrets. Until this call, those methods
  // could still return the pair pinned by the previous request on this connection.
  PinRequestRules(ip);
  const std::shared_ptr<const TStaticFileSite> site = StaticFileSite();
  const bool davMethod = site && site->WebDav && IsDavMethod(ARequestInfo.CommandText);
  // The range test relies on hcHEAD to hcPOST standing next to each other in the enumeration. A
  // WebDAV method is logged in full only when the site has WebDAV on; the rest get the short line
  // below.
  if ((ARequestInfo.CommandKind >= hcHEAD && ARequestInfo.CommandKind <= hcPOST) || davMethod) {
    // Built by appending: request texts may hold any byte, which a printf "%s" would cut at a NUL.
    std::string line;
    // The fixed words take 29 bytes, which leaves 35 of the 64 for the time and the port, so the
    // line is normally built without a second allocation.
    line.reserve(64 + ARequestInfo.CommandText.size() + ARequestInfo.DocumentPath.size() + ip.size());
    line.append("Command ").append(ARequestInfo.CommandText).append(" ").append(ARequestInfo.DocumentPath);
    line.append(" at ").append(PadRight(DateTimeToStr(clock_()), 10)).append(" received from ").append(ip);
    line.append(":").append(std::to_string(port));
    AppendLog(line);
  } else {
    AppendLog("Command other: " + ARequestInfo.CommandText);
  }

  // Refused before a byte of the body is read, and before the client is invited to send it.
  if (cbAuthentication.Checked()) {
    if (!CredentialsAccepted(ARequestInfo)) {
      FillAuthFailure(AResponseInfo);
      VContinueProcessing = false;
      return;
    }
    AContext.Status().SetUserName(ARequestInfo.AuthUsername);
  }
  // Only the session page's form is read; the files and folders take no body but uploads.
  if (ARequestInfo.CommandKind == hcPOST && IsSessionPagePath(ARequestInfo.DocumentPath)) {
    VBody = TIdBodyReception::Memory(kSessionFormLimit);
    return;
  }
  // The default for everything from here on: a body is thrown away unless one of the Decide calls
  // below picks another way to take it. Without access rules, and on the session page, none of
  // them is asked.
  VBody = TIdBodyReception::Discard();
  if (!site || !site->Access || IsSessionPagePath(ARequestInfo.DocumentPath)) return;
  if (!cbAuthentication.Checked()) AcceptOptionalCredentials(AContext, ARequestInfo);
  const TSharingLog log = [this](const std::string& line) { AppendLog(line); };
  if (site->WebDav) {
    // False from either Decide call ends the request with what the call put into AResponseInfo.
    // WebDAV is asked first, and if it has chosen a way to take the body, the upload rules must
    // not replace that choice.
    if (!DecideDavRequest(AContext, ARequestInfo, AResponseInfo, VBody, *site, log)) {
      VContinueProcessing = false;
      return;
    }
    if (VBody.Mode != TIdBodyReception::TMode::Discard) return;  // an XML body
  }
  if (!DecideSharedRequest(AContext, ARequestInfo, AResponseInfo, VBody, *site, log)) {
    VContinueProcessing = false;
  }
}

// Used when a login is possible but not required. Wrong credentials do not refuse the request: it
// goes on as one without a login, and the access rules decide what it may do.
void TMainController::AcceptOptionalCredentials(TIdContext& context, TIdHTTPRequestInfo& request) {
  if (!request.HasAuthorization) return;
  const std::shared_ptr<const TSecrets> secrets = CurrentSecrets();
  const bool accepted =
      secrets && secrets->HasCredentials() &&
      credentialCheck_.Accepts(*secrets, request.PeerAddress, request.AuthUsername, request.AuthPassword);
  if (accepted) {
    context.Status().SetUserName(request.AuthUsername);
  } else {
    // An unproven name must not reach the access rules or the session data as if it were a user,
    // so the request is made to look as if it had carried no login.
    request.HasAuthorization = false;
    request.AuthUsername.clear();
  }
  // Cleared in both cases: after the check nothing further on needs the password.
  request.AuthPassword.clear();
}

void TMainController::HTTPServerCommandGet(TIdContext& AContext, TIdHTTPRequestInfo& ARequestInfo,
                                           TIdHTTPResponseInfo& AResponseInfo) {
  // The answer is complete before CodeGeneratedPage sees it, so that step covers the session page
  // and the file answers from one place.
  AnswerCommandGet(AContext, ARequestInfo, AResponseInfo);
  const std::shared_ptr<const TStaticFileSite> site = StaticFileSite();
  if (site && site->Compression) CodeGeneratedPage(ARequestInfo, AResponseInfo);
}

// The first part that answers ends the chain: session page, upload form, assets of the upload
// page, then files. The visit is recorded first, so the session page already shows the present
// request in its count.
void TMainController::AnswerCommandGet(TIdContext& AContext, TIdHTTPRequestInfo& ARequestInfo,
                                       TIdHTTPResponseInfo& AResponseInfo) {
  if (cbManageSessions.Checked()) RecordSessionVisit(AContext, ARequestInfo, AResponseInfo);
  if (IsSessionPagePath(ARequestInfo.DocumentPath)) {
    ServeSessionPage(AContext, ARequestInfo, AResponseInfo);
    return;
  }
  // With rights or uploads on, folders get the page with its own script and style sheet.
  if (const std::shared_ptr<const TStaticFileSite> site = StaticFileSite(); site && site->Access) {
    const TSharingLog log = [this](const std::string& line) { AppendLog(line); };
    if (AnswerUploadPost(AContext, ARequestInfo, AResponseInfo, *site, log)) return;
    if (AnswerUploadPageAsset(ARequestInfo, AResponseInfo)) return;
  }
  ServeStaticFile(AContext, ARequestInfo, AResponseInfo);
}

void TMainController::HTTPServerCommandOther(TIdContext& AContext, TIdHTTPRequestInfo& ARequestInfo,
                                             TIdHTTPResponseInfo& AResponseInfo) {
  const std::shared_ptr<const TStaticFileSite> site = StaticFileSite();
  const bool uploads = site && site->Uploads;
  if (site && (uploads || site->WebDav)) {
    const TSharingLog log = [this](const std::string& line) { AppendLog(line); };
    // Asked also when uploads are on and WebDAV is off. False hands the request on, first to the
    // upload rules if uploads are on, then to the refusal below.
    if (AnswerDavRequest(AContext, ARequestInfo, AResponseInfo, *site, log)) return;
    if (uploads && AnswerSharedCommandOther(AContext, ARequestInfo, AResponseInfo, *site, log)) return;
  }
  // Without uploads nothing is stored or changed here: a PUT must not look as if it had succeeded.
  FillMethodNotAllowed(ARequestInfo, AResponseInfo, AllowedMethods(uploads));
}

void TMainController::RecordSessionVisit(TIdContext& AContext, TIdHTTPRequestInfo& ARequestInfo,
                                         TIdHTTPResponseInfo& AResponseInfo) {
  if (!ARequestInfo.Session) httpServer_->OpenSession(AContext, AResponseInfo, ARequestInfo);
  const TIdHTTPSessionPtr session = ARequestInfo.Session;
  // OpenSession may leave the request without a session; the visit is then simply not counted.
  if (!session) return;
  // Held until the end, so that reading, adding and storing are one step: two requests that arrive
  // at a count of 4 store 5 and 6, not 5 twice. A missing or unreadable count is taken as 0, so
  // the first visit stores 1.
  auto lock = session->LockData();
  const int views = StoredCount(session->SessionData.Values("NumViews")) + 1;
  session->SessionData.SetValues("NumViews", IntToStr(views));
  session->SessionData.SetValues("UserName", ARequestInfo.AuthUsername);
}

void TMainController::FillAuthFailure(TIdHTTPResponseInfo& AResponseInfo) {
  FillAuthChallenge(AResponseInfo);
}

void TMainController::HTTPServerSessionStart(TIdHTTPSession& Sender) {
  // Read once, so the stored start time and the logged one are the same moment. The start is kept
  // as text in the session's own data, from where HTTPServerSessionEnd works out the duration.
  const TDateTime now = clock_();
  {
    auto lock = Sender.LockData();
    Sender.SessionData.SetValues("StartTime", DateTimeToStr(now));
  }
  AppendLog("Starting session " + Sender.SessionID() + " at " + TimeToStr(now));
  // Toggles: an id that is not in the list is added here, and the same call at the end of the
  // session removes it. This balances only while both calls see the same list, which is why
  // StopServer clears it once more.
  ToggleSessionListEntry(Sender.SessionID());
}

void TMainController::HTTPServerSessionEnd(TIdHTTPSession& Sender) {
  const TDateTime now = clock_();
  AppendLog("Ending session " + Sender.SessionID() + " at " + TimeToStr(now));
  std::string startTime;
  {
    // The lock covers just the copy of the start time; parsing and logging go on without it. With
    // a start at 10:00:00 and an end at 10:01:30, the line says 90 seconds.
    auto lock = Sender.LockData();
    startTime = Sender.SessionData.Values("StartTime");
  }
  // The session page lets a client change or remove StartTime; the end is logged all the same.
  if (const auto seconds = SecondsSince(startTime, now)) {
    AppendLog(Format("Session duration was: %lld seconds", static_cast<long long>(*seconds)));
  } else {
    AppendLog("Session duration was: unknown (no readable start time)");
  }
  ToggleSessionListEntry(Sender.SessionID());
}

void TMainController::ServeStaticFile(TIdContext& AContext, TIdHTTPRequestInfo& ARequestInfo,
                                      TIdHTTPResponseInfo& AResponseInfo) {
  const std::shared_ptr<const TStaticFileSite> site = StaticFileSite();
  // The prefix is needed: inside the class the plain name finds this method and not the free
  // function. FillAccessDenied and ServeSessionPage below use it for the same reason. Without a
  // site the response is left untouched.
  if (site) httpserver::ServeStaticFile(AContext, ARequestInfo, AResponseInfo, *site);
}

// Works as CurrentSecrets does: the pinned site inside a request, the newest one elsewhere, null
// before the first start. Callers keep the returned pointer while they use the site, since a
// change of the rules may replace it at any time.
std::shared_ptr<const TStaticFileSite> TMainController::StaticFileSite() const {
  if (tPinnedRules.Owner == this) return tPinnedRules.Site;
  std::lock_guard<std::mutex> guard(siteLock_);
  return site_;
}

void TMainController::FillAccessDenied(TIdHTTPResponseInfo& AResponseInfo) {
  httpserver::FillAccessDenied(AResponseInfo);
}

void TMainController::ServeSessionPage(TIdContext& /*AContext*/, TIdHTTPRequestInfo& ARequestInfo,
                                       TIdHTTPResponseInfo& AResponseInfo) {
  httpserver::ServeSessionPage(httpServer_->SessionStore(), ARequestInfo, AResponseInfo);
}

}  // namespace httpserver
