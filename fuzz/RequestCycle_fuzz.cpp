// The request cycle fed raw bytes through an in-memory connection: request lines, header blocks
// with folding, bodies, cookies and Authorization values, several requests per connection (keep-alive
// is on), reads that time out, answered by the application's static file serving and session page.
//
// Besides the sanitizers, one property is checked: a file that is served lies inside the web root
// and is not one of the protected files.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <string_view>

#include "Protocols/IdHTTPServer.h"
#include "app/SessionPage.h"
#include "app/StaticFiles.h"
#include "app/WebRoot.h"
#include "core/IdTCPConnection.h"
#include "platform/SysUtils.h"
#include "support/ScriptedIOHandler.h"

namespace httpserver {
namespace {

class CycleServer : public TIdHTTPServer {
 public:
  using TIdCustomHTTPServer::ServeConnection;
};

/// A home folder with a web root, a file beside the web root, a folder whose name extends the web
/// root's, and a protected configuration file inside the web root.
struct FuzzSite {
  FuzzSite() {
    std::string pattern = (std::filesystem::temp_directory_path() / "httpserver-fuzz-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    home = pattern;
    Write("www/index.html", "<p>index</p>");
    Write("www/a.txt", "a");
    Write("www/docs/index.html", "<p>docs</p>");
    Write("www/IP_A.INI", "[SERVER]\nPORT=1\n");
    Write("secrets.ini", "[AUTH]\nUSERNAME=u\n");
    Write("outside.txt", "outside");
    Write("wwwx/secret.txt", "secret");
    site.WebRoot = (home / "www").string();
    site.ProtectedFiles = TProtectedFiles({(home / "www/IP_A.INI").string(), (home / "secrets.ini").string()});
    site.AppendLog = [this](const std::string& line) { served = line; };
  }
  ~FuzzSite() {
    std::error_code ignored;
    std::filesystem::remove_all(home, ignored);
  }
  void Write(const std::string& relative, const std::string& contents) const {
    std::filesystem::create_directories((home / relative).parent_path());
    std::ofstream(home / relative, std::ios::binary) << contents;
  }

  /// Aborts when the last "Serving file" line names a file outside the web root or a protected one.
  void CheckServed() {
    if (served.empty()) return;
    const std::string prefix = "Serving file ";
    const std::size_t end = served.rfind(" (");
    if (served.compare(0, prefix.size(), prefix) != 0 || end == std::string::npos) std::abort();
    const std::string fileName = served.substr(prefix.size(), end - prefix.size());
    if (!IsInsideWebRoot(fileName, site.WebRoot) || site.ProtectedFiles.Covers(fileName)) {
      std::fprintf(stderr, "served a file it must not serve: %s\n", fileName.c_str());
      std::abort();
    }
    served.clear();
  }

  std::filesystem::path home;
  TStaticFileSite site;
  std::string served;
};

FuzzSite* gSite = nullptr;
CycleServer* gServer = nullptr;

void Answer(TIdContext& context, TIdHTTPRequestInfo& request, TIdHTTPResponseInfo& response) {
  if (request.DocumentPath.starts_with("/session")) {
    ServeSessionPage(gServer->SessionStore(), request, response);
    return;
  }
  ServeStaticFile(context, request, response, gSite->site);
  gSite->CheckServed();
}

void AnswerOther(TIdContext&, TIdHTTPRequestInfo& request, TIdHTTPResponseInfo& response) {
  // Echoes what the cycle decoded, so that every field is read back.
  response.BodyText = request.DocumentPath + "\n" + request.QueryText + "\n" + request.AuthUsername + "\n" +
                      request.DecodedParams.Text();
  for (int i = 0; i < request.Cookies.Count(); ++i) response.BodyText += request.Cookies.Items(i).CookieName;
}

}  // namespace
}  // namespace httpserver

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  using namespace httpserver;
  ::setenv("TZ", "UTC", 1);
  static FuzzSite site;
  gSite = &site;
  static CycleServer server;
  gServer = &server;
  server.SetKeepAlive(true);
  server.SetSessionState(true);
  server.SetAutoStartSession(true);
  server.SetMaxSessions(64);
  server.SetMaximumContentLength(64 * 1024);
  // Limits small enough for inputs of a few kilobytes to reach them.
  server.SetMaximumHeaderLineCount(32);
  server.SetRequestReadTimeout(std::chrono::milliseconds(1000));
  site.site.FileTypeTable = &server.ContentTypeTable();
  server.OnCommandGet = Answer;
  server.OnCommandOther = AnswerOther;
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace httpserver;
  testing::TScriptedIOHandler io;
  // Small reads, so that lines and bodies arrive in pieces as they do from a socket.
  io.SetLargestArrival(61);
  io.SetMaxLineLength(512);
  // Each FE FF in the input stands for a read that times out, so that the idle limit's paths are reached.
  io.AddDataWithTimeoutMarks(std::string_view(reinterpret_cast<const char*>(data), size));
  {
    auto connection = std::make_unique<TIdTCPConnection>();
    connection->SetIOHandler(&io);
    TIdContext context(std::move(connection), nullptr, nullptr);
    try {
      gServer->ServeConnection(context);
    } catch (const Exception&) {
      // Malformed requests end the connection with an error of the engine's tree; anything else
      // (a standard library error, a crash) is a finding.
    }
  }
  // HTTPSERVER_FUZZ_ECHO=1 shows what the server answered, for looking at one input.
  if (std::getenv("HTTPSERVER_FUZZ_ECHO") != nullptr) std::fprintf(stderr, "%s\n", io.Written().c_str());
  gSite->served.clear();
  gServer->SessionStore().ClearSessions();
  return 0;
}
