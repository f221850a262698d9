// The wrong protocol on each port of the real executable: bytes that are not TLS on the TLS port,
// handshakes left hanging there, and a TLS client on the plain port. Each is refused without an
// answer the client could take for a page, and the server goes on serving with nothing left behind.
#include <gtest/gtest.h>
#include <poll.h>

#include "ssl/IdSSLOpenSSL.h"
#include "support/ConnectionFlood.h"
#include "support/ConnectionLog.h"
#include "support/DemoCertificates.h"
#include "support/HeadlessServer.h"
#include "support/LoopbackClient.h"
#include "support/ProcessResources.h"
#include "support/WaitUntil.h"

namespace httpserver::testing {
namespace {

const std::string kPage = "<p>served either way</p>";

/// The first bytes of a TLS 1.2 ClientHello: a handshake record that announces 512 bytes, then the
/// start of the hello and its random.
const std::string kHelloStart("\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03\x5a\x17\xc2\x09", 15);

/// A home with a web root, the demo certificates and an IP_A.INI with PORT and SSLPORT.
class WrongProtocolHome : public ::testing::Test {
 protected:
  void SetUp() override {
    port_ = FreeLoopbackPort();
    sslPort_ = FreeLoopbackPort();
    home_.WriteConfig(std::to_string(port_), "www",
                      "SSLPORT=" + std::to_string(sslPort_) + "\n" + kDemoCertConfig);
    home_.Write("www/index.html", kPage);
    ASSERT_TRUE(MakeDemoCertificates(home_.Path())) << DemoCertificateScript();
  }

  std::unique_ptr<HeadlessServer> Start(std::vector<std::string> arguments) {
    auto server = std::make_unique<HeadlessServer>(home_.Path(), std::move(arguments));
    EXPECT_TRUE(server->WaitUntilListening()) << server->Stderr();
    return server;
  }

  /// curl of https://localhost:`port`/ with the demo CA; answers curl's exit status, the body in `body`.
  int Curl(int port, std::string& body, int maxSeconds = 20) {
    const std::string text = std::to_string(port);
    return RunProgram({"curl", "-s", "--max-time", std::to_string(maxSeconds), "--noproxy", "*", "--resolve",
                       "localhost:" + text + ":127.0.0.1", "--cacert",
                       (home_.Path() / "certs" / "ca.pem").string(), "https://localhost:" + text + "/"},
                      body);
  }

  /// Every connection logged out, and `server` back to `baseline` or below.
  static void ExpectSettled(HeadlessServer& server, const ProcessResources& baseline) {
    EXPECT_TRUE(WaitUntilAllLoggedOut(server));
    const ProcessResources now = WaitForResourcesAtMost(server.Pid(), baseline);
    EXPECT_TRUE(now.AtMost(baseline)) << "now " << now.Text() << ", at the start " << baseline.Text();
  }

  TempHome home_;
  int port_ = 0;
  int sslPort_ = 0;
};

struct NotTlsCase {
  const char* name;
  std::string bytes;
};

TEST_F(WrongProtocolHome, BytesThatAreNotTlsOnTheTlsPortAreRefusedAndHangingHandshakesBlockNoOne) {
  std::string noise(4096, '\0');
  for (std::size_t i = 0; i < noise.size(); ++i) noise[i] = static_cast<char>((i * 131 + 7) & 0xFF);
  const std::vector<NotTlsCase> cases = {
      {"a plain HTTP request", "GET / HTTP/1.0\r\nHost: localhost\r\n\r\n"},
      {"nothing at all", ""},
      {"binary noise", noise},
      {"line feeds only", std::string(20000, '\n')},
      {"a handshake record cut short", kHelloStart},
      {"application data before any handshake", std::string("\x17\x03\x03\x00\x05hello", 10)},
      {"an old-style SSL 2 hello", std::string("\x80\x2e\x01\x00\x02\x00\x15\x00\x00\x00\x10", 11) +
                                       std::string(21, '\x01') + std::string(16, '\x02')},
  };
  auto server = Start({"--ssl"});
  std::string body;
  ASSERT_EQ(Curl(sslPort_, body), 0);
  ASSERT_EQ(body, kPage);
  ASSERT_TRUE(WaitUntilAllLoggedOut(*server));
  const ProcessResources baseline = SettledResourcesOf(server->Pid());
  const int listening = CountSockets(server->Pid());

  for (const NotTlsCase& c : cases) {
    LoopbackClient client;
    ASSERT_TRUE(client.Connect(sslPort_)) << c.name;
    client.Send(c.bytes);  // the server may refuse before it has read everything
    client.ShutdownWrite();
    bool closed = false;
    const std::string reply = client.ReadToClose(closed);
    EXPECT_TRUE(closed) << c.name;
    EXPECT_EQ(reply.find("HTTP/"), std::string::npos) << c.name;
    EXPECT_EQ(reply.find(kPage), std::string::npos) << c.name;
  }

  // A hundred handshakes that stop half way hold their connections, and a real client still gets in.
  // Sockets, not all descriptors: the file of the first request may be held open at the baseline
  // and let go later.
  ASSERT_TRUE(WaitUntil([&] { return CountSockets(server->Pid()) <= listening; }));
  std::vector<LoopbackClient> hanging;
  hanging.reserve(100);
  ASSERT_TRUE(
      OpenAccepted(hanging, 100, server->Pid(), [&](int) { return ConnectAndSend(sslPort_, kHelloStart); }));
  ASSERT_EQ(Curl(sslPort_, body), 0);
  EXPECT_EQ(body, kPage);
  hanging.clear();

  // Only the two real clients ever reached the request cycle.
  ExpectSettled(*server, baseline);
  EXPECT_EQ(CountLinesEnding(*server, kLoggedInLine), 2u);
  ASSERT_EQ(Curl(sslPort_, body), 0);
  EXPECT_EQ(body, kPage);
  EXPECT_EQ(server->Signal(SIGTERM), 0);
}

/// Reads `fd` until the peer closes it; false when it is still open at `deadline`.
bool ReadUntilClosed(int fd, std::chrono::steady_clock::time_point deadline) {
  char buffer[4096];
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd entry{fd, POLLIN, 0};
    if (::poll(&entry, 1, 50) <= 0) continue;
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) return true;  // closed, or reset
  }
  return false;
}

TEST_F(WrongProtocolHome, ARecordLeftIncompleteAfterTheHandshakeIsClosedWithinTheReadTimeout) {
  using namespace std::chrono_literals;
  home_.WriteConfig(std::to_string(port_), "www",
                    "SSLPORT=" + std::to_string(sslPort_) + "\nREADTIMEOUT=1000\n" + kDemoCertConfig);
  auto server = Start({"--ssl"});
  // Part of a record header, and a whole header announcing 64 bytes with only 5 of them.
  const std::vector<std::string> partialRecords = {std::string("\x17\x03", 2),
                                                   std::string("\x17\x03\x03\x00\x40hello", 10)};
  for (const std::string& partial : partialRecords) {
    TIdSSLIOHandlerSocketOpenSSL client;
    client.SSLOptions().Method = sslvSSLv23;
    client.SSLOptions().Mode = sslmClient;
    client.SetHost("127.0.0.1");
    client.SetPort(sslPort_);
    client.OpenTransport();  // the TLS handshake with the server
    ASSERT_FALSE(client.PassThrough());
    client.Binding()->SendBytes(ToBytes(partial));
    const auto sent = std::chrono::steady_clock::now();
    ASSERT_TRUE(ReadUntilClosed(client.Binding()->OsHandle(), sent + 10s)) << partial.size() << " bytes";
    EXPECT_LT(std::chrono::steady_clock::now() - sent, 2000ms) << partial.size() << " bytes";
  }
  // The connections ended as idle ones do, and the server still serves.
  EXPECT_TRUE(WaitUntilAllLoggedOut(*server));
  std::string body;
  ASSERT_EQ(Curl(sslPort_, body), 0);
  EXPECT_EQ(body, kPage);
  EXPECT_EQ(server->Signal(SIGTERM), 0);
}

TEST_F(WrongProtocolHome, TlsClientOnThePlainPortIsRefusedWithoutHarm) {
  auto server = Start({});
  EXPECT_EQ(Request(port_, "GET", "/").Body, kPage);
  ASSERT_TRUE(WaitUntilAllLoggedOut(*server));
  const ProcessResources baseline = SettledResourcesOf(server->Pid());

  // The hello is no request: whether the server waits for a line feed or answers the odd line,
  // the client finds no TLS server there and gives up.
  std::string body;
  EXPECT_NE(Curl(port_, body, 3), 0);
  EXPECT_EQ(body, "");

  // The same bytes from a client that ends its side at once.
  LoopbackClient client;
  ASSERT_TRUE(client.Connect(port_));
  client.Send(kHelloStart);
  client.ShutdownWrite();
  bool closed = false;
  EXPECT_EQ(client.ReadToClose(closed), "");
  EXPECT_TRUE(closed);
  client.Close();

  ExpectSettled(*server, baseline);
  EXPECT_EQ(Request(port_, "GET", "/").Body, kPage);
  EXPECT_EQ(server->Signal(SIGTERM), 0);
}

}  // namespace
}  // namespace httpserver::testing
