// The real executable, headless: start, requests, static files, stop, failures and restarts.
#include <gtest/gtest.h>

#include "support/HeadlessServer.h"

namespace httpserver::testing {
namespace {

constexpr const char* kDateTime = R"(\d\d/\d\d/\d\d \d\d:\d\d:\d\d)";
const std::string kAccessDenied =
    "<html><head><title>Error</title></head><body><h1>Access denied</h1>\r"
    "You do not have sufficient priviligies to access this document.</body></html>";
const std::string kNotFound = "<html><head><title>Error</title></head><body><h1>Not Found</h1></body></html>";

/// A home with a small web root, served on a free port.
class ServedHome : public ::testing::Test {
 protected:
  void SetUp() override {
    port_ = FreeLoopbackPort();
    home_.WriteConfig(std::to_string(port_));
    home_.Write("www/index.html", "<p>root index</p>");
    home_.Write("www/hello.txt", "hello");
    home_.Write("www/docs/index.html", "<p>docs index</p>");
    home_.Write("www/empty/readme.txt", "no index here");
    home_.Write("www/with blank.txt", "blank in name");
    home_.Write("www/data.qqqunknown", std::string("\0\1\2\3", 4));
    home_.Write("wwwx/secret.txt", "outside");
    home_.Write("outside.txt", "outside");
  }
  /// Starts the server; fails the test when it does not listen.
  std::unique_ptr<HeadlessServer> Start(std::vector<std::string> arguments = {}) {
    auto server = std::make_unique<HeadlessServer>(home_.Path(), std::move(arguments));
    EXPECT_TRUE(server->WaitUntilListening()) << server->Stderr();
    return server;
  }
  std::string Home() const { return home_.Path().string(); }

  TempHome home_;
  int port_ = 0;
};

TEST_F(ServedHome, LogsStartRequestServedFileAndStop) {
  auto server = Start();
  const auto lines = server->Lines();
  ASSERT_GE(lines.size(), 2u);
  EXPECT_TRUE(std::regex_match(lines[0], std::regex("OpenSSLVersion is: .+"))) << lines[0];
  EXPECT_EQ(lines[1], "Listening for HTTP connections on 127.0.0.1:" + std::to_string(port_) + ".");

  int clientPort = 0;
  const HttpResponse response =
      Exchange(port_, "GET /hello.txt HTTP/1.0\r\nHost: x\r\n\r\n", nullptr, &clientPort);
  EXPECT_EQ(response.Status, 200);
  EXPECT_EQ(response.Body, "hello");
  const std::string peer = "127\\.0\\.0\\.1:" + std::to_string(clientPort);
  EXPECT_TRUE(server->WaitForLine(std::string("^") + kDateTime + " {4}User logged in$"));
  EXPECT_TRUE(server->WaitForLine(std::string("^Command GET /hello\\.txt at ") + kDateTime +
                                  " received from " + peer + "$"));
  EXPECT_TRUE(server->WaitForLine("^Serving file " + Home() +
                                  "/www/hello\\.txt \\(5 bytes / 5 bytes sent\\) to " + peer + "$"));
  EXPECT_TRUE(server->WaitForLine(std::string("^") + kDateTime + " {4}User logged out$"));

  EXPECT_EQ(server->Signal(SIGTERM), 0);
  EXPECT_EQ(server->Lines().back(), "Stop http listening.");
}

TEST_F(ServedHome, FoldersIndexPagesAndErrorPages) {
  auto server = Start();
  HttpResponse root = Request(port_, "GET", "/");
  EXPECT_EQ(root.Status, 200);
  EXPECT_EQ(root.Body, "<p>root index</p>");
  EXPECT_EQ(root.Header("Content-Type"), "text/html");

  HttpResponse docs = Request(port_, "GET", "/docs");  // sent directly, no redirect
  EXPECT_EQ(docs.Status, 200);
  EXPECT_EQ(docs.Body, "<p>docs index</p>");

  bool closed = false;
  HttpResponse empty =
      Exchange(port_, "GET /empty HTTP/1.1\r\nHost: x\r\nConnection: keep-alive\r\n\r\n", &closed);
  EXPECT_EQ(empty.Status, 404);
  EXPECT_EQ(empty.Body, kNotFound);
  EXPECT_EQ(empty.Header("Connection"), "close");
  EXPECT_TRUE(closed);

  for (const char* target : {"/../outside.txt", "/../x", "/../wwwx/secret.txt", "/..%2Fwwwx/secret.txt",
                             "/hello.txt%00.html", "/docs/..\\..\\outside.txt"}) {
    HttpResponse denied = Request(port_, "GET", target);
    EXPECT_EQ(denied.Status, 403) << target;
    EXPECT_EQ(denied.Body, kAccessDenied) << target;
  }
}

TEST_F(ServedHome, HeadPostUnknownTypesBlanksAndOtherMethods) {
  auto server = Start();
  HttpResponse head = Request(port_, "HEAD", "/hello.txt");
  EXPECT_EQ(head.Status, 200);
  EXPECT_EQ(head.Header("Content-Length"), "5");
  EXPECT_EQ(head.Header("Content-Type"), "text/plain");
  EXPECT_EQ(head.Body, "");

  std::string output;
  ASSERT_EQ(RunProgram({"curl", "-s", "--data", "a=b&c=d",
                        "http://127.0.0.1:" + std::to_string(port_) + "/hello.txt"},
                       output),
            0);
  EXPECT_EQ(output, "hello");

  HttpResponse unknown = Request(port_, "GET", "/data.qqqunknown");
  EXPECT_EQ(unknown.Header("Content-Type"), "application/octet-stream");
  EXPECT_EQ(unknown.Body, std::string("\0\1\2\3", 4));

  ASSERT_EQ(
      RunProgram({"curl", "-s", "http://127.0.0.1:" + std::to_string(port_) + "/with%20blank.txt"}, output),
      0);
  EXPECT_EQ(output, "blank in name");

  // Nothing is removed, and the answer does not pretend otherwise.
  HttpResponse removed = Request(port_, "DELETE", "/hello.txt");
  EXPECT_EQ(removed.Status, 405);
  EXPECT_EQ(removed.Header("Allow"), "GET, HEAD, POST");
  EXPECT_TRUE(server->WaitForLine("^Command other: DELETE$"));
  EXPECT_EQ(Request(port_, "GET", "/hello.txt").Body, "hello");
}

TEST_F(ServedHome, ControlCharactersInRequestsCannotForgeLogLines) {
  auto server = Start();
  Request(port_, "GET", "/a%0AStop%20http%20listening.%0D");
  EXPECT_TRUE(server->WaitForLine(R"(^Command GET /a\\x0AStop http listening\.\\x0D at )"));
  for (const std::string& line : server->Lines()) EXPECT_NE(line, "Stop http listening.");
}

TEST_F(ServedHome, ConfigurationAndKeyFilesAreNeverServed) {
  home_.WriteConfig(std::to_string(port_), "", "[CERT]\nRSAKEY=keys/server.key\n");  // web root = home
  home_.Write("secrets.ini", "[AUTH]\nUSERNAME=admin\n", 0600);
  home_.Write("keys/server.key", "-----BEGIN PRIVATE KEY-----");
  auto server = Start();
  for (const char* target : {"/IP_A.INI", "/secrets.ini", "/keys/server.key", "/keys/../secrets.ini"}) {
    HttpResponse denied = Request(port_, "GET", target);
    EXPECT_EQ(denied.Status, 403) << target;
    EXPECT_EQ(denied.Body, kAccessDenied) << target;
  }
  EXPECT_EQ(Request(port_, "GET", "/www/hello.txt").Body, "hello");
}

struct ListingCase {
  const char* name;
  std::vector<std::string> arguments;
  std::string configLines;
  bool listed;
};

TEST_F(ServedHome, FolderListingsOnlyWhenSwitchedOnWithNamesEscaped) {
  home_.Write("www/empty/<script>.txt", "x");
  home_.Write("www/empty/a&b.txt", "x");
  home_.Write("www/empty/.hidden", "x");
  const std::vector<ListingCase> cases = {
      {"off by default", {}, "", false},
      {"--listing", {"--listing"}, "", true},
      {"LISTING=1", {}, "LISTING=1\n", true},
      {"LISTING=yes", {}, "LISTING=yes\n", false},
  };
  for (const ListingCase& c : cases) {
    home_.WriteConfig(std::to_string(port_), "www", c.configLines);
    auto server = Start(c.arguments);
    const HttpResponse response = Request(port_, "GET", "/empty/");
    if (!c.listed) {
      EXPECT_EQ(response.Status, 404) << c.name;
      EXPECT_EQ(response.Body, kNotFound) << c.name;
    } else {
      EXPECT_EQ(response.Status, 200) << c.name;
      const std::string& page = response.Body;
      EXPECT_NE(page.find("<title>Index of /empty/</title>"), std::string::npos) << page;
      EXPECT_NE(page.find("<a href=\"%3Cscript%3E.txt\">&lt;script&gt;.txt</a>"), std::string::npos) << page;
      EXPECT_NE(page.find("<a href=\"a%26b.txt\">a&amp;b.txt</a>"), std::string::npos) << page;
      EXPECT_NE(page.find("<a href=\"readme.txt\">readme.txt</a>"), std::string::npos) << page;
      EXPECT_EQ(page.find("<script"), std::string::npos) << page;
      EXPECT_EQ(page.find(".hidden"), std::string::npos) << page;
    }
    EXPECT_EQ(Request(port_, "GET", "/docs/").Body, "<p>docs index</p>") << c.name;
    EXPECT_EQ(server->Signal(SIGTERM), 0) << c.name;
  }
}

struct HiddenCase {
  const char* name;
  std::vector<std::string> arguments;
  std::string configLines;
  bool served;
};

// A path through a name starting with a dot is answered exactly as a missing file, before the name
// is looked up, unless the operator serves such names; "/.well-known/" is public either way.
TEST_F(ServedHome, HiddenNamesAreAnsweredAsMissingUnlessSwitchedOn) {
  const std::vector<std::pair<std::string, std::string>> hidden = {
      {"/.git/config", "[core]"}, {"/a/.secret/x", "secret"},       {"/a/.secret/../.secret/x", "secret"},
      {"/%2Eenv", "KEY=1"},       {"/.well-known/.inner", "inner"},
  };
  home_.Write("www/.git/config", "[core]");
  home_.Write("www/a/.secret/x", "secret");
  home_.Write("www/.env", "KEY=1");
  home_.Write("www/.well-known/x", "known");
  home_.Write("www/.well-known/.inner", "inner");
  home_.Write("www/a/b.txt", "b");
  const std::vector<HiddenCase> cases = {
      {"off by default", {"--listing"}, "", false},
      {"--hidden", {"--listing", "--hidden"}, "", true},
      {"HIDDEN=1", {"--listing"}, "HIDDEN=1\n", true},
      {"HIDDEN=yes", {"--listing"}, "HIDDEN=yes\n", false},
  };
  for (const HiddenCase& c : cases) {
    home_.WriteConfig(std::to_string(port_), "www", c.configLines);
    auto server = Start(c.arguments);
    const HttpResponse missing = Request(port_, "GET", "/no-such-file");
    for (const auto& [target, body] : hidden) {
      const HttpResponse response = Request(port_, "GET", target);
      if (c.served) {
        EXPECT_EQ(response.Status, 200) << c.name << " " << target;
        EXPECT_EQ(response.Body, body) << c.name << " " << target;
      } else {
        EXPECT_EQ(response.StatusLine, missing.StatusLine) << c.name << " " << target;
        EXPECT_EQ(response.Body, kNotFound) << c.name << " " << target;
        EXPECT_EQ(response.Header("Connection"), missing.Header("Connection")) << c.name << " " << target;
      }
    }
    // A hidden folder named without its slash is not redirected, which would tell that it exists.
    EXPECT_EQ(Request(port_, "GET", "/.git").Status, c.served ? 301 : 404) << c.name;
    EXPECT_EQ(Request(port_, "GET", "/.well-known/x").Body, "known") << c.name;
    const std::string root = Request(port_, "GET", "/a/").Body;
    EXPECT_EQ(root.find(">.secret/<") != std::string::npos, c.served) << c.name << "\n" << root;
    EXPECT_NE(root.find(">b.txt<"), std::string::npos) << c.name << "\n" << root;
    EXPECT_EQ(server->Signal(SIGTERM), 0) << c.name;
  }
}

struct SecurityHeaderCase {
  const char* method;
  const char* target;
  int status;
  bool generated;  // a page the server made, which gets the policy; the site's files do not
};

TEST_F(ServedHome, EveryAnswerForbidsSniffingAndGeneratedPagesCarryAStrictPolicy) {
  auto server = Start({"--listing", "--sessions"});
  const std::vector<SecurityHeaderCase> cases = {
      {"GET", "/hello.txt", 200, false},
      {"HEAD", "/hello.txt", 200, false},
      {"GET", "/docs/", 200, false},
      {"GET", "/empty/", 200, true},
      {"HEAD", "/empty/", 200, true},
      {"GET", "/empty", 301, true},
      {"GET", "/sessions", 200, true},
      {"GET", "/missing.txt", 404, true},
      {"GET", "/%2e%2e/outside.txt", 403, true},
      {"DELETE", "/hello.txt", 405, true},
  };
  for (const SecurityHeaderCase& c : cases) {
    const HttpResponse response = Request(port_, c.method, c.target);
    EXPECT_EQ(response.Status, c.status) << c.method << " " << c.target;
    EXPECT_EQ(response.Header("X-Content-Type-Options"), "nosniff") << c.method << " " << c.target;
    if (c.generated) {
      EXPECT_EQ(response.Header("Content-Security-Policy"),
                "default-src 'none'; form-action 'self'; base-uri 'none'; frame-ancestors 'self'")
          << c.method << " " << c.target;
    } else {
      EXPECT_EQ(response.Header("Content-Security-Policy"), std::nullopt) << c.method << " " << c.target;
    }
  }
}

TEST_F(ServedHome, StartStopAndStartAgainInOneProcess) {
  auto server = Start();
  server->Command("activate");
  EXPECT_TRUE(server->WaitForLine("^Stop http listening\\.$"));
  EXPECT_FALSE(RawClient(port_).Connected());
  const std::size_t before = server->LineCount();
  server->Command("activate");
  EXPECT_TRUE(server->WaitForLine("^Listening for HTTP connections on 127\\.0\\.0\\.1:", 20s, before));
  EXPECT_EQ(Request(port_, "GET", "/hello.txt").Body, "hello");
  server->Command("quit");
  EXPECT_EQ(server->WaitExit(), 0);
  EXPECT_EQ(server->Lines().back(), "Stop http listening.");
}

TEST_F(ServedHome, EndOfInputKeepsServingUntilSignal) {
  HeadlessServer server(home_.Path(), {"--no-log"});
  ASSERT_TRUE(WaitUntilAccepting(port_));
  server.CloseInput();
  EXPECT_EQ(Request(port_, "GET", "/hello.txt").Body, "hello");
  EXPECT_EQ(server.Signal(SIGINT), 0);
  EXPECT_TRUE(server.Lines().empty());  // nothing is logged with --no-log
}

TEST_F(ServedHome, ClosedStandardInputIsNotReused) {
  // The shell closes descriptor 0 before it becomes the server.
  HeadlessServer server(std::vector<std::string>{"/bin/sh", "-c", "exec \"$0\" --headless --home \"$1\" <&-",
                                                 HTTPSERVER_BINARY, Home()});
  ASSERT_TRUE(server.WaitUntilListening()) << server.Stderr();
  EXPECT_EQ(Request(port_, "GET", "/hello.txt").Body, "hello");
  EXPECT_EQ(server.Signal(SIGTERM), 0);
  EXPECT_EQ(server.Lines().back(), "Stop http listening.");
}

TEST_F(ServedHome, MissingWebRootIsExplainedOnStandardError) {
  home_.WriteConfig(std::to_string(port_), "nowhere");
  HeadlessServer server(home_.Path(), {});
  EXPECT_EQ(server.WaitExit(), 1);
  EXPECT_TRUE(server.Lines().empty());
  EXPECT_NE(server.Stderr().find("Web root folder (" + Home() + "/nowhere) not found."), std::string::npos)
      << server.Stderr();
}

TEST_F(ServedHome, PortThatIsNotAnIntegerGivesTheExceptionLine) {
  home_.WriteConfig("80a");
  HeadlessServer server(home_.Path(), {});
  EXPECT_EQ(server.WaitExit(), 1);
  EXPECT_EQ(server.Lines(),
            std::vector<std::string>{
                "Exception EConvertError in Activate. Error is:\"'80a' is not a valid integer value\"."});
}

TEST_F(ServedHome, PortInUseGivesTheExceptionLine) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(fd, 1), 0);
  socklen_t length = sizeof address;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  home_.WriteConfig(std::to_string(ntohs(address.sin_port)));
  HeadlessServer server(home_.Path(), {});
  EXPECT_EQ(server.WaitExit(), 1);
  const auto lines = server.Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(std::regex_match(
      lines[0], std::regex(R"(Exception EIdCouldNotBindSocket in Activate\. Error is:".+"\.)")))
      << lines[0];
  ::close(fd);
}

TEST(HeadlessCommandLineTest, HelpVersionAndBadArguments) {
  std::string output;
  EXPECT_EQ(RunProgram({HTTPSERVER_BINARY, "--help"}, output), 0);
  EXPECT_NE(output.find("--headless"), std::string::npos);
  EXPECT_NE(output.find("--listing"), std::string::npos);
  for (const char* text : {"--qr", "connections", "disconnect IP:PORT", "rate TOTAL PERCONN"}) {
    EXPECT_NE(output.find(text), std::string::npos) << text;
  }
  EXPECT_EQ(RunProgram({HTTPSERVER_BINARY, "--version"}, output), 0);
  EXPECT_EQ(output.rfind("httpserver ", 0), 0u);
  EXPECT_EQ(RunProgram({HTTPSERVER_BINARY, "--headless", "--bogus"}, output), 2);
  EXPECT_EQ(RunProgram({HTTPSERVER_BINARY, "--headless", "--home"}, output), 2);
}

}  // namespace
}  // namespace httpserver::testing
