// The real executable under abuse over loopback: slow and dropped clients, resets during a large
// download, overlong lines and header blocks, credentials with bytes above 127, path traversal and a
// stop under load. Each test checks that the server goes on serving and gives back every thread and
// descriptor that the connections took.
#include <gtest/gtest.h>

#include <algorithm>
#include <string_view>
#include <utility>

#include "support/ConnectionFlood.h"
#include "support/ConnectionLog.h"
#include "support/HeadlessServer.h"
#include "support/LoopbackClient.h"
#include "support/ProcessResources.h"
#include "support/RawHTTPClient.h"
#include "support/WaitUntil.h"

namespace httpserver::testing {
namespace {

const std::string kIndex = "<p>index</p>";
const std::string kSecret = "TOP-SECRET-OUTSIDE-THE-WEB-ROOT";
constexpr std::size_t kBigFileSize = 10 * 1024 * 1024;

/// Bytes that differ from position to position, so that a lost or repeated piece shows.
std::string Pattern(std::size_t size) {
  std::string data(size, '\0');
  for (std::size_t i = 0; i < size; ++i) data[i] = static_cast<char>((i * 7 + i / 65536) & 0xFF);
  return data;
}

/// A home whose web root has an index page, a folder and a link to a folder outside, next to a
/// secret file and a sibling folder whose name begins with the web root's.
class AbuseHome : public ::testing::Test {
 protected:
  void SetUp() override {
    port_ = FreeLoopbackPort();
    home_.WriteConfig(std::to_string(port_));
    home_.Write("www/index.html", kIndex);
    home_.Write("www/docs/index.html", "<p>docs</p>");
    home_.Write("secret.txt", kSecret);
    home_.Write("wwwx/secret.txt", kSecret);
    home_.Write("shared/shared.txt", "shared by the operator");
    std::filesystem::create_directory_symlink(home_.Path() / "shared", home_.Path() / "www" / "linked");
  }

  std::unique_ptr<HeadlessServer> Start(std::vector<std::string> arguments = {}) {
    auto server = std::make_unique<HeadlessServer>(home_.Path(), std::move(arguments));
    EXPECT_TRUE(server->WaitUntilListening()) << server->Stderr();
    return server;
  }

  /// Serves one request, then answers what the server holds once it has settled.
  ProcessResources Baseline(HeadlessServer& server) {
    EXPECT_EQ(Request(port_, "GET", "/index.html").Body, kIndex);
    EXPECT_TRUE(WaitForLinesEnding(server, kLoggedOutLine, 1));
    const ProcessResources baseline = SettledResourcesOf(server.Pid());
    EXPECT_GT(baseline.Threads, 0);
    EXPECT_GT(baseline.Descriptors, 0);
    return baseline;
  }

  /// Every connection logged out and the server back to `baseline`, then still serving.
  void ExpectSettledAndServing(HeadlessServer& server, const ProcessResources& baseline) {
    EXPECT_TRUE(WaitUntilAllLoggedOut(server)) << CountLinesEnding(server, kLoggedInLine) << " in, "
                                               << CountLinesEnding(server, kLoggedOutLine) << " out";
    const ProcessResources now = WaitForResourcesAtMost(server.Pid(), baseline);
    EXPECT_TRUE(now.AtMost(baseline)) << "now " << now.Text() << ", at the start " << baseline.Text();
    EXPECT_EQ(Request(port_, "GET", "/index.html").Body, kIndex);
  }

  TempHome home_;
  int port_ = 0;
};

TEST_F(AbuseHome, AThousandSlowClientsDoNotHoldUpANormalOne) {
  constexpr int kSlowClients = 1000;
  auto server = Start();
  const ProcessResources baseline = Baseline(*server);
  const std::size_t loggedIn = CountLinesEnding(*server, kLoggedInLine);

  std::vector<LoopbackClient> slow;
  slow.reserve(kSlowClients);
  ASSERT_TRUE(OpenAccepted(slow, kSlowClients, server->Pid(),
                           [&](int) { return ConnectAndSend(port_, "GET /index.html HTTP/1.1\r\n"); }));
  // Each slow client holds a connection thread of its own before the first measure.
  ASSERT_TRUE(WaitForLinesEnding(*server, kLoggedInLine, loggedIn + kSlowClients, 60s))
      << CountLinesEnding(*server, kLoggedInLine) - loggedIn << " of " << kSlowClients << " logged in";

  // Three rounds of one header byte per slow client, a second apart, with a normal request in each.
  const std::string trickle = "X-S";
  for (const char byte : trickle) {
    const auto round = std::chrono::steady_clock::now();
    for (LoopbackClient& client : slow) ASSERT_TRUE(client.Send(std::string(1, byte)));
    const auto start = std::chrono::steady_clock::now();
    const HttpResponse response = Request(port_, "GET", "/index.html");
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(response.Status, 200);
    EXPECT_EQ(response.Body, kIndex);
    EXPECT_LT(took, 1s) << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
    std::this_thread::sleep_until(round + 1s);
  }
  // No slow client got an answer: none has finished its header block.
  EXPECT_EQ(
      std::count_if(slow.begin(), slow.end(), [](const LoopbackClient& client) { return client.Readable(); }),
      0);

  slow.clear();
  ExpectSettledAndServing(*server, baseline);
  EXPECT_EQ(server->Signal(SIGTERM), 0);
}

TEST_F(AbuseHome, TwoThousandDroppedConnectionsLeaveNoThreadOrDescriptorBehind) {
  constexpr int kBatches = 20;
  constexpr int kBatchSize = 100;
  // Dropped before the first byte, inside the request line, inside the header block, inside a body.
  const std::vector<std::string> partial = {
      "", "GET /ind", "GET /index.html HTTP/1.1\r\nHost: 127.0.0.1\r\nUser-Ag",
      "POST /index.html HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 100\r\n\r\n0123456789"};
  auto server = Start();
  const ProcessResources baseline = Baseline(*server);
  const int listening = CountSockets(server->Pid());
  const std::size_t loggedIn = CountLinesEnding(*server, kLoggedInLine);

  for (int batch = 0; batch < kBatches; ++batch) {
    // Each batch starts once the server has closed every socket of the one before (its threads may
    // stay parked for reuse a while longer). Sockets, not all descriptors: the file of the baseline
    // request may still be held open at the baseline and let go later.
    ASSERT_TRUE(WaitUntil([&] { return CountSockets(server->Pid()) <= listening; })) << batch;
    std::vector<LoopbackClient> peers;
    peers.reserve(kBatchSize);
    ASSERT_TRUE(OpenAccepted(peers, kBatchSize, server->Pid(), [&](int i) {
      return ConnectAndSend(port_, partial[static_cast<std::size_t>(i / 2) % partial.size()]);
    }));
    // Half end with an orderly close, half with a reset, while the server waits for the rest.
    for (std::size_t i = 0; i < peers.size(); ++i) {
      if (i % 2 == 0) {
        peers[i].Close();
      } else {
        peers[i].Reset();
      }
    }
  }

  EXPECT_TRUE(WaitForLinesEnding(*server, kLoggedInLine, loggedIn + kBatches * kBatchSize, 60s))
      << CountLinesEnding(*server, kLoggedInLine) - loggedIn << " logged in";
  ExpectSettledAndServing(*server, baseline);
  EXPECT_EQ(server->Signal(SIGTERM), 0);
}

TEST_F(AbuseHome, ClientsResettingDuringA10MBDownloadLeaveTheServerServing) {
  const std::string big = Pattern(kBigFileSize);
  home_.Write("www/big.bin", big);
  auto server = Start();
  const ProcessResources baseline = Baseline(*server);

  // One client takes the whole file while the others reset half way through theirs.
  std::string whole;
  std::jthread downloader([&] {
    RawHTTPClient client;
    if (client.Connect(port_) && client.Send("GET /big.bin HTTP/1.0\r\n\r\n")) {
      whole = client.ReadResponse(60s);
    }
  });
  std::vector<int> resetPorts;
  for (int i = 0; i < 3; ++i) {
    LoopbackClient peer;
    ASSERT_TRUE(peer.Connect(port_, false, 4096));
    ASSERT_TRUE(peer.Send("GET /big.bin HTTP/1.0\r\n\r\n"));
    const std::string start = peer.ReadAtLeast(256 * 1024);
    ASSERT_GE(start.size(), 256u * 1024);
    EXPECT_EQ(start.rfind("HTTP/1.1 200 OK\r\n", 0), 0u);
    resetPorts.push_back(peer.LocalPort());
    peer.Reset();
  }
  downloader.join();
  const HttpResponse complete = HttpResponse::Parse(whole);
  EXPECT_EQ(complete.Status, 200);
  EXPECT_EQ(complete.Header("Content-Length"), std::to_string(kBigFileSize));
  EXPECT_EQ(complete.Body.size(), kBigFileSize);
  EXPECT_TRUE(complete.Body == big);

  ExpectSettledAndServing(*server, baseline);
  // A download cut short is not logged as served; the whole one is.
  EXPECT_TRUE(
      server->WaitForLine(R"(^Serving file .*/www/big\.bin \(10485760 bytes / 10485760 bytes sent\) )"));
  for (const std::string& line : server->Lines()) {
    for (const int port : resetPorts) {
      EXPECT_FALSE(line.starts_with("Serving file ") && line.ends_with(":" + std::to_string(port))) << line;
    }
  }
  EXPECT_EQ(server->Signal(SIGTERM), 0);
}

struct OversizeCase {
  const char* name;
  std::string request;
  int status;
};

TEST_F(AbuseHome, OverlongLinesAndHeaderBlocksAreRefusedAndClosedWithoutGrowth) {
  // A line may hold 16384 bytes before its line feed, a carriage return included; a header block
  // 1024 lines.
  const auto requestLine = [](std::size_t length, const char* end) {
    const std::string head = "GET /";
    const std::string tail = " HTTP/1.0";
    return head + std::string(length - head.size() - tail.size(), 'a') + tail + end;
  };
  const auto headerLines = [](int count) {
    std::string request = "GET /index.html HTTP/1.0\r\n";
    for (int i = 0; i < count; ++i) request += "X-Filler-" + std::to_string(i) + ": x\r\n";
    return request + "\r\n";
  };
  const std::vector<OversizeCase> cases = {
      // No such file, but a request the server reads whole.
      {"request line of 16383 bytes and CR LF", requestLine(16383, "\r\n\r\n"), 404},
      {"request line of 16384 bytes and a lone LF", requestLine(16384, "\n\n"), 404},
      {"request line of 16384 bytes and CR LF", requestLine(16384, "\r\n\r\n"), 414},
      {"request line of 16385 bytes", requestLine(16385, "\r\n\r\n"), 414},
      {"16385 bytes and no line end yet", "GET /" + std::string(16380, 'a'), 414},
      {"header line of 16385 bytes",
       "GET /index.html HTTP/1.0\r\nX-Long: " + std::string(16377, 'b') + "\r\n\r\n", 431},
      {"1024 header lines", headerLines(1024), 200},
      {"1025 header lines", headerLines(1025), 431},
  };
  auto server = Start();
  const ProcessResources baseline = Baseline(*server);

  for (const OversizeCase& c : cases) {
    RawClient client(port_);
    ASSERT_TRUE(client.Connected()) << c.name;
    client.Send(c.request);  // the server may close before it has read everything
    bool closed = false;
    const HttpResponse response = HttpResponse::Parse(client.ReadToClose(closed, 20s));
    EXPECT_TRUE(closed) << c.name;
    EXPECT_EQ(response.Status, c.status) << c.name << ": " << response.StatusLine;
  }
  ExpectSettledAndServing(*server, baseline);
  EXPECT_EQ(server->Signal(SIGTERM), 0);
}

struct AuthorizationCase {
  const char* name;
  std::string value;
  int status;
};

TEST_F(AbuseHome, AuthorizationWithBytesAbove127IsRefusedAndTheServerGoesOn) {
  // `openssl passwd -6 -salt IntegSalt pa55-Word_x`
  home_.Write("secrets.ini",
              "[AUTH]\nUSERNAME=admin\nPASSWORDHASH=$6$IntegSalt$tnPJ7.E8eFuCc6sUcoHVcyF1hhIjVtAw3xZNfuIXW0/"
              "SjXOGCCefVllWCnq08Km6GbXiojtLShOYnvXDoHh4y/\n",
              0600);
  const std::vector<AuthorizationCase> cases = {
      // Base64 text may only hold codes 1 to 127: a malformed request. Another scheme carries no
      // credentials.
      {"raw bytes in the Base64 text", "Basic \xC3\xA9\xFF\x80YWRt", 400},
      {"bytes above 127 in the scheme", "B\xE4sic YWRtaW46cGE1NS1Xb3JkX3g=", 401},
      // Decoded credentials may hold any byte: they are compared and refused.
      {"user and password above 127", "Basic 6WzodmU6cORzc/8=", 401},  // "\xE9l\xE8ve:p\xE4ss\xFF"
      {"right user, password with a byte above 127", "Basic YWRtaW46cGE1NS1Xb3JkX3j/", 401},
      {"right credentials", "Basic YWRtaW46cGE1NS1Xb3JkX3g=", 200},
      // Decoding ends at the group with the fill character; what follows is never looked at.
      {"a byte above 127 after the fill character", "Basic YWRtaW46cGE1NS1Xb3JkX3g=\xFF", 200},
  };
  auto server = Start({"--auth"});
  const ProcessResources baseline = SettledResourcesOf(server->Pid());

  for (const AuthorizationCase& c : cases) {
    bool closed = false;
    const HttpResponse response =
        Exchange(port_, "GET /index.html HTTP/1.0\r\nAuthorization: " + c.value + "\r\n\r\n", &closed);
    EXPECT_TRUE(closed) << c.name;
    EXPECT_EQ(response.Status, c.status) << c.name << ": " << response.StatusLine;
    if (c.status == 200) {
      EXPECT_EQ(response.Body, kIndex) << c.name;
    }
  }
  EXPECT_TRUE(WaitUntilAllLoggedOut(*server));
  const ProcessResources now = WaitForResourcesAtMost(server->Pid(), baseline);
  EXPECT_TRUE(now.AtMost(baseline)) << "now " << now.Text() << ", at the start " << baseline.Text();
  EXPECT_EQ(Request(port_, "GET", "/index.html").Status, 401);
  EXPECT_EQ(server->Signal(SIGTERM), 0);
}

struct TraversalCase {
  const char* target;
  int status;
};

TEST_F(AbuseHome, TraversalNeverLeavesTheWebRootButAnOperatorsLinkIsFollowed) {
  const std::vector<TraversalCase> cases = {
      {"/../secret.txt", 403},
      {"/%2e%2e/secret.txt", 403},
      {"/%2E%2E/secret.txt", 403},
      {"/.%2e/secret.txt", 403},
      {"/%2e./secret.txt", 403},
      {"/..%2fsecret.txt", 403},
      {"/..%2Fsecret.txt", 403},
      {"/%2e%2e%2f%2e%2e%2fsecret.txt", 403},
      {"/..\\secret.txt", 403},
      {"\\..\\secret.txt", 403},
      {"/..%5csecret.txt", 403},
      {"/%2e%2e%5Csecret.txt", 403},
      {"/docs/..\\..\\secret.txt", 403},
      {"/secret.txt%00", 403},
      {"/index.html%00/../../secret.txt", 403},
      {"/%00/../secret.txt", 403},
      {"//../secret.txt", 403},
      {"/docs//..//..//secret.txt", 403},
      {"/./../secret.txt", 403},
      {"/docs/./.././../secret.txt", 403},
      {"/docs/%2e/%2e%2e/%2E%2E/secret.txt", 403},
      {"/../secret.txt?x=1", 403},
      {"/a=b/../../secret.txt", 403},
      {"http://127.0.0.1/../secret.txt", 403},
      {"../secret.txt", 403},
      // The sibling folder "wwwx" shares the web root's name as a prefix.
      {"/../wwwx/secret.txt", 403},
      {"x/secret.txt", 403},
      {"/%2e%2e/www/../wwwx/secret.txt", 403},
      // Decoded once only, and no other spelling of a dot counts.
      {"/%252e%252e/secret.txt", 404},
      {"/%c0%ae%c0%ae/secret.txt", 404},
      {"/.../secret.txt", 404},
      {"/..;/secret.txt", 404},
      // Ways that stay inside.
      {"//index.html", 200},
      {"/./index.html", 200},
      {"/docs/../index.html", 200},
      {"/%2e%2e/www/index.html", 200},
      {"/linked/shared.txt", 200},
      // A ".." after the link goes by the name, not through the link.
      {"/linked/../../secret.txt", 403},
  };
  auto server = Start();
  for (const TraversalCase& c : cases) {
    for (const char* method : {"GET", "HEAD", "POST"}) {
      const HttpResponse response =
          Exchange(port_, std::string(method) + " " + c.target + " HTTP/1.0\r\nContent-Length: 0\r\n\r\n");
      EXPECT_EQ(response.Status, c.status) << method << " " << c.target;
      EXPECT_EQ(response.Raw.find(kSecret), std::string::npos) << method << " " << c.target;
    }
  }
  EXPECT_EQ(Request(port_, "GET", "/linked/shared.txt").Body, "shared by the operator");
  EXPECT_EQ(Request(port_, "GET", "/%2e%2e/www/index.html").Body, kIndex);
  EXPECT_EQ(server->Signal(SIGTERM), 0);
}

TEST_F(AbuseHome, StopUnderLoadEndsWithinTwoSecondsAndLogsEveryLogout) {
  constexpr int kClients = 200;
  home_.Write("www/big.bin", Pattern(kBigFileSize));
  auto server = Start();

  // A third of the clients stay silent, a third stop inside their header block, and a third are
  // downloading the large file through a small window.
  const std::vector<std::string> sent = {"", "GET /index.html HTTP/1.1\r\nHost: 127.0.0.1\r\nAcc",
                                         "GET /big.bin HTTP/1.0\r\n\r\n"};
  std::vector<LoopbackClient> peers;
  peers.reserve(kClients);
  ASSERT_TRUE(OpenAccepted(peers, kClients, server->Pid(), [&](int i) {
    return ConnectAndSend(port_, sent[static_cast<std::size_t>(i % 3)], i % 3 == 2 ? 4096 : 0);
  }));
  ASSERT_TRUE(WaitForLinesEnding(*server, kLoggedInLine, kClients));
  for (std::size_t i = 2; i < peers.size(); i += 3) ASSERT_FALSE(peers[i].ReadAtLeast(1).empty()) << i;

  const auto start = std::chrono::steady_clock::now();
  ASSERT_EQ(::kill(server->Pid(), SIGINT), 0);
  const int status = server->WaitExit(30s);
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(status, 0);
  EXPECT_LT(took, 2s) << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";

  EXPECT_EQ(CountLinesEnding(*server, kLoggedInLine), static_cast<std::size_t>(kClients));
  EXPECT_EQ(CountLinesEnding(*server, kLoggedOutLine), static_cast<std::size_t>(kClients));
  EXPECT_EQ(server->Lines().back(), "Stop http listening.");
}

}  // namespace
}  // namespace httpserver::testing
