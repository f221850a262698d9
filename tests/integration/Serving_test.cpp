// Serving files as browsers, players and download tools expect, on the real executable with curl
// and raw sockets: kept-alive connections and their idle close, validators with 304 and 412, single
// and multiple ranges, 416, If-Range, and resumed downloads.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include "support/HeadlessServer.h"
#include "support/TempHome.h"

namespace httpserver::testing {
namespace {

using namespace std::chrono_literals;

constexpr std::size_t kFileSize = 300000;

std::string Pattern(std::size_t size) {
  std::string text(size, '\0');
  for (std::size_t i = 0; i < size; ++i) text[i] = static_cast<char>('A' + (i * 7 + i / 251) % 53);
  return text;
}

class ServingHome : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string version;
    if (RunProgram({"curl", "--version"}, version) != 0) GTEST_SKIP() << "curl is not installed";
    port_ = FreeLoopbackPort();
    home_.Write("www/index.html", "<p>index</p>");
    home_.Write("www/data.bin", data_);
  }
  std::unique_ptr<HeadlessServer> Start(const std::string& keys = "") {
    home_.WriteConfig(std::to_string(port_), "www", keys);
    auto server = std::make_unique<HeadlessServer>(home_.Path(), std::vector<std::string>{});
    EXPECT_TRUE(server->WaitUntilListening()) << server->Stderr();
    return server;
  }
  std::string Url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }
  /// curl's output (headers with -i, or -D -), with a time limit and no proxy.
  std::string Curl(std::vector<std::string> arguments) const {
    arguments.insert(arguments.begin(), {"curl", "-sS", "--max-time", "20", "--noproxy", "*"});
    std::string output;
    EXPECT_EQ(RunProgram(arguments, output), 0) << arguments.back();
    return output;
  }
  static std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }

  TempHome home_;
  int port_ = 0;
  const std::string data_ = Pattern(kFileSize);
};

TEST_F(ServingHome, OneConnectionCarriesSeveralRequestsAndClosesWhenIdle) {
  auto server = Start("KEEPALIVETIMEOUT=700\n");
  // curl tells, per transfer, how many connections it had to open: none for the second.
  const std::string connects = Curl({"-w", "%{num_connects}\n", "-o", "/dev/null", "-o", "/dev/null",
                                     Url("/index.html"), Url("/data.bin")});
  EXPECT_EQ(connects, "1\n0\n");

  // Two requests on one socket, then silence: the server closes after the keep-alive time.
  RawClient client(port_);
  ASSERT_TRUE(
      client.Send("GET /index.html HTTP/1.1\r\nHost: x\r\n\r\nGET /index.html HTTP/1.1\r\nHost: x\r\n\r\n"));
  const auto start = std::chrono::steady_clock::now();
  bool closed = false;
  const std::string both = client.ReadToClose(closed, 20s);
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_TRUE(closed);
  const std::regex ok("HTTP/1.1 200 OK\r\nConnection: keep-alive\r\n");
  EXPECT_EQ(std::distance(std::sregex_iterator(both.begin(), both.end(), ok), std::sregex_iterator()), 2)
      << both;
  EXPECT_GE(took, 600ms);
  EXPECT_LT(took, 10s);

  // With the key at 0 every response closes its connection, as HTTP/1.0 requests always do.
  server.reset();
  server = Start("KEEPALIVETIMEOUT=0\n");
  const HttpResponse single = Exchange(port_, "GET /index.html HTTP/1.1\r\nHost: x\r\n\r\n", &closed);
  EXPECT_TRUE(closed);
  EXPECT_EQ(single.Header("Connection"), "close");
}

TEST_F(ServingHome, AtTheConnectionLimitAnIdleKeptConnectionMakesRoomForANewClient) {
  auto server = Start("MAXCONNECTIONS=1\nKEEPALIVETIMEOUT=60000\n");
  RawClient kept(port_);
  ASSERT_TRUE(kept.Send("GET /index.html HTTP/1.1\r\nHost: x\r\n\r\n"));
  ASSERT_TRUE(server->WaitForLine(R"(^Serving file .*/www/index\.html )"));
  // The kept connection waits for its next request (until the minute is over); a new client is
  // served all the same, once that connection counts as idle.
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  HttpResponse other;
  while (other.Status != 200 && std::chrono::steady_clock::now() < deadline) {
    other = Request(port_, "GET", "/index.html");
  }
  EXPECT_EQ(other.Status, 200);
  bool closed = false;
  const std::string first = kept.ReadToClose(closed, 5s);
  EXPECT_TRUE(closed);
  EXPECT_EQ(first.rfind("HTTP/1.1 200 OK\r\nConnection: keep-alive\r\n", 0), 0u) << first;
}

TEST_F(ServingHome, ValidatorsGive304And412) {
  auto server = Start();
  const HttpResponse first = Request(port_, "GET", "/data.bin");
  ASSERT_EQ(first.Status, 200);
  const std::string etag = first.Header("ETag").value_or("");
  const std::string modified = first.Header("Last-Modified").value_or("");
  // The tag is the size and the modification time in nanoseconds, and nothing of the file system.
  struct stat info {};
  ASSERT_EQ(::stat((home_.Path() / "www/data.bin").c_str(), &info), 0);
  char expected[64];
  std::snprintf(expected, sizeof expected, "\"%llx-%llx\"", static_cast<unsigned long long>(info.st_size),
                static_cast<unsigned long long>(info.st_mtim.tv_sec * 1000000000LL + info.st_mtim.tv_nsec));
  EXPECT_EQ(etag, expected);
  ASSERT_FALSE(modified.empty());
  EXPECT_EQ(first.Header("Accept-Ranges"), "bytes");

  struct Case {
    const char* method;
    std::string header;
    int status;
  };
  const std::vector<Case> cases = {
      {"GET", "If-None-Match: " + etag + "\r\n", 304},
      {"HEAD", "If-None-Match: W/" + etag + "\r\n", 304},
      {"GET", "If-None-Match: \"other\"\r\n", 200},
      {"GET", "If-Modified-Since: " + modified + "\r\n", 304},
      {"GET", "If-Modified-Since: Thu, 01 Jan 1970 00:00:00 GMT\r\n", 200},
      {"GET", "If-Match: \"other\"\r\n", 412},
      {"GET", "If-Unmodified-Since: Thu, 01 Jan 1970 00:00:00 GMT\r\n", 412},
      {"POST", "If-None-Match: *\r\nContent-Length: 0\r\n", 412},
  };
  for (const Case& c : cases) {
    const HttpResponse response = Request(port_, c.method, "/data.bin", c.header);
    EXPECT_EQ(response.Status, c.status) << c.method << " " << c.header;
    if (c.status == 304) {
      EXPECT_EQ(response.Body, "") << c.header;
      EXPECT_EQ(response.Header("ETag"), etag);
    }
  }
}

TEST_F(ServingHome, RangesResumesAndIfRange) {
  auto server = Start();
  // One range, with curl -r.
  const std::string one = Curl({"-i", "-r", "100-199", Url("/data.bin")});
  EXPECT_EQ(one.rfind("HTTP/1.1 206 Partial Content\r\n", 0), 0u) << one.substr(0, 300);
  EXPECT_NE(one.find("Content-Range: bytes 100-199/300000\r\n"), std::string::npos);
  EXPECT_TRUE(one.ends_with("\r\n\r\n" + data_.substr(100, 100)));

  // Several: a multipart body with both pieces.
  const std::string several = Curl({"-i", "-r", "0-9,-10", Url("/data.bin")});
  std::smatch boundary;
  ASSERT_TRUE(
      std::regex_search(several, boundary, std::regex("multipart/byteranges; boundary=([0-9A-Za-z]+)")))
      << several.substr(0, 300);
  EXPECT_NE(several.find("Content-Range: bytes 0-9/300000\r\n\r\n" + data_.substr(0, 10)), std::string::npos);
  EXPECT_NE(several.find("Content-Range: bytes 299990-299999/300000\r\n\r\n" + data_.substr(299990)),
            std::string::npos);
  EXPECT_TRUE(several.ends_with("\r\n--" + boundary[1].str() + "--\r\n"));

  // Beyond the end: 416 with the size.
  const HttpResponse beyond = Request(port_, "GET", "/data.bin", "Range: bytes=300000-\r\n");
  EXPECT_EQ(beyond.Status, 416);
  EXPECT_EQ(beyond.Header("Content-Range"), "bytes */300000");

  // If-Range with another version's tag: the whole file.
  const HttpResponse whole =
      Request(port_, "GET", "/data.bin", "Range: bytes=0-9\r\nIf-Range: \"another-version\"\r\n");
  EXPECT_EQ(whole.Status, 200);
  EXPECT_EQ(whole.Body, data_);

  // A download cut short and resumed with --continue-at ends byte-identical.
  const std::string saved = (home_.Path() / "saved.bin").string();
  { std::ofstream(saved, std::ios::binary) << data_.substr(0, 123457); }
  Curl({"-C", "-", "-o", saved, Url("/data.bin")});
  EXPECT_TRUE(ReadFile(saved) == data_);
  EXPECT_TRUE(server->WaitForLine(R"(^Serving file .*/www/data\.bin \(300000 bytes / 176543 bytes sent\) )"));
}

TEST_F(ServingHome, HeadCarriesTheHeadersOfGetAndAFolderIsRedirectedToItsSlashForAListing) {
  home_.Write("www/shared/a.txt", "a");
  auto server = Start("LISTING=1\n");
  const auto withoutDate = [](const HttpResponse& response) {
    return std::regex_replace(response.Raw.substr(0, response.Raw.find("\r\n\r\n")),
                              std::regex("\r\nDate: [^\r]*"), "");
  };
  for (const std::string headers : {"", "Range: bytes=5-9\r\n", "Range: bytes=0-0,5-9\r\n"}) {
    const HttpResponse get = Request(port_, "GET", "/data.bin", headers);
    const HttpResponse head = Request(port_, "HEAD", "/data.bin", headers);
    EXPECT_EQ(head.Body, "") << headers;
    if (get.Header("Content-Type").value_or("").starts_with("multipart/")) {
      // Each answer has a boundary of its own; the rest is the same.
      EXPECT_EQ(std::regex_replace(withoutDate(head), std::regex("boundary=[0-9A-Za-z]+"), ""),
                std::regex_replace(withoutDate(get), std::regex("boundary=[0-9A-Za-z]+"), ""));
    } else {
      EXPECT_EQ(withoutDate(head), withoutDate(get)) << headers;
    }
  }

  const HttpResponse redirect = Request(port_, "GET", "/shared?sort=name");
  EXPECT_EQ(redirect.Status, 301);
  EXPECT_EQ(redirect.Header("Location"), "/shared/?sort=name");
  const HttpResponse listing = Request(port_, "GET", "/shared/");
  EXPECT_EQ(listing.Status, 200);
  EXPECT_NE(listing.Body.find("a.txt"), std::string::npos);
}

// The redirect of a folder named without its slash is made from the folder's own name under the web
// root: a target with empty segments, backslashes or encoded dots and slashes cannot turn it into
// "//host/..." (which a browser follows to another site), and names are sent percent-encoded.
TEST_F(ServingHome, AFolderRedirectNamesTheFolderOnThisServerWhateverShapeTheTargetHad) {
  for (const char* folder : {"share/a.txt", "share/sub/a.txt", "my folder/a.txt", "\xC3\xBC/a.txt"}) {
    home_.Write(std::string("www/") + folder, "a");
  }
  auto server = Start("LISTING=1\n");
  struct Case {
    const char* target;
    const char* location;
  };
  const std::vector<Case> cases = {
      {"/share", "/share/"},
      {"//evil.example/%2e%2e%2Fshare", "/share/"},
      {"/\\evil.example/%2e%2e%2Fshare", "/share/"},
      {"/\\\\evil.example/..%5Cshare", "/share/"},
      {"/%2F%2Fevil.example%2F..%2Fshare", "/share/"},
      {"///share//sub", "/share/sub/"},
      {"/share/./sub/../sub", "/share/sub/"},
      {"/share/sub/..", "/share/"},
      {"/my%20folder", "/my%20folder/"},
      {"/%C3%BC", "/%C3%BC/"},
  };
  for (const Case& c : cases) {
    const HttpResponse response = Request(port_, "GET", c.target);
    EXPECT_EQ(response.Status, 301) << c.target;
    EXPECT_EQ(response.Header("Location"), c.location) << c.target;
    // The page the redirect leads to is the folder's listing.
    EXPECT_EQ(Request(port_, "GET", c.location).Status, 200) << c.location;
  }
}

// Small files stay open between requests; whatever happens to one in between, the next request gets
// the file as it is then, on one kept connection as on new ones.
TEST_F(ServingHome, AFileChangedBetweenRequestsIsServedAsItIsNow) {
  home_.Write("www/page.txt", "first");
  auto server = Start();
  const HttpResponse first = Request(port_, "GET", "/page.txt");
  ASSERT_EQ(first.Body, "first");

  home_.Write("www/page.txt", "other");  // in place, same size
  EXPECT_EQ(Request(port_, "GET", "/page.txt").Body, "other");

  home_.Write("www/next.txt", "a longer text");
  std::filesystem::rename(home_.Path() / "www/next.txt", home_.Path() / "www/page.txt");
  const std::string kept =
      Curl({"-H", "Connection: keep-alive", Url("/page.txt"), "-o", "/dev/stdout", Url("/page.txt")});
  EXPECT_EQ(kept, "a longer texta longer text");
  const HttpResponse replaced = Request(port_, "GET", "/page.txt");
  EXPECT_NE(replaced.Header("ETag"), first.Header("ETag"));

  std::filesystem::remove(home_.Path() / "www/page.txt");
  EXPECT_EQ(Request(port_, "GET", "/page.txt").Status, 404);
}

}  // namespace
}  // namespace httpserver::testing
