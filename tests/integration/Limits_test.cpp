// The optional limits of IP_A.INI on the real executable: the idle read time-out closes silent
// connections (plain and TLS) without an answer, MAXCONNECTIONS refuses the connection beyond it,
// MAXCONTENTLENGTH sets the body cap, and a value that is not an integer fails the start.
#include <gtest/gtest.h>

#include "support/DemoCertificates.h"
#include "support/HeadlessServer.h"
#include "support/WaitUntil.h"

namespace httpserver::testing {
namespace {

class LimitsHome : public ::testing::Test {
 protected:
  void SetUp() override {
    port_ = FreeLoopbackPort();
    home_.Write("www/index.html", "<p>index</p>");
  }
  std::unique_ptr<HeadlessServer> Start(const std::string& limits, std::vector<std::string> arguments = {}) {
    home_.WriteConfig(std::to_string(port_), "www", limits);
    auto server = std::make_unique<HeadlessServer>(home_.Path(), std::move(arguments));
    EXPECT_TRUE(server->WaitUntilListening()) << server->Stderr();
    return server;
  }
  /// Connects and stays silent; answers what the server sent and how long it took to close.
  static std::string SilentUntilClosed(int port, bool& closed, std::chrono::milliseconds& took) {
    RawClient client(port);
    EXPECT_TRUE(client.Connected());
    const auto start = std::chrono::steady_clock::now();
    std::string data = client.ReadToClose(closed, 20s);
    took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    return data;
  }

  TempHome home_;
  int port_ = 0;
};

TEST_F(LimitsHome, IdleTimeOutClosesSilentAndStalledClientsWithoutAnAnswerAndServesOthers) {
  auto server = Start("READTIMEOUT=300\n");
  bool closed = false;
  std::chrono::milliseconds took{};
  EXPECT_EQ(SilentUntilClosed(port_, closed, took), "");
  EXPECT_TRUE(closed);
  EXPECT_GE(took.count(), 250);

  // Stalled inside the header block.
  RawClient stalled(port_);
  ASSERT_TRUE(stalled.Send("GET /index.html HTTP/1.1\r\nHost: x\r\n"));
  EXPECT_EQ(stalled.ReadToClose(closed, 20s), "");
  EXPECT_TRUE(closed);

  const HttpResponse response = Request(port_, "GET", "/index.html");
  EXPECT_EQ(response.Status, 200);
  EXPECT_EQ(response.Body, "<p>index</p>");
}

TEST_F(LimitsHome, WithoutTheKeyASilentConnectionStaysOpenUntilTheHeaderDeadline) {
  auto server = Start("");
  RawClient client(port_);
  ASSERT_TRUE(client.Connected());
  bool closed = true;
  EXPECT_EQ(client.ReadToClose(closed, 1500ms), "");
  EXPECT_FALSE(closed);
}

TEST_F(LimitsHome, MaxConnectionsRefusesTheConnectionBeyondItUntilOneEnds) {
  auto server = Start("MAXCONNECTIONS=1\n");
  const std::string loggedIn = "User logged in$";
  const std::string loggedOut = "User logged out$";
  {
    RawClient holder(port_);
    ASSERT_TRUE(holder.Connected());
    ASSERT_TRUE(server->WaitForLine(loggedIn));

    bool closed = false;
    const HttpResponse refused = Exchange(port_, "GET /index.html HTTP/1.0\r\n\r\n", &closed);
    EXPECT_TRUE(closed);
    EXPECT_EQ(refused.Raw, "");
  }
  ASSERT_TRUE(server->WaitForLine(loggedOut));
  // The holder's connection counts until its thread has destroyed it, a moment after the logout
  // line: a client may still be refused in between, but not for long.
  HttpResponse served;
  EXPECT_TRUE(WaitUntil(
      [&] {
        served = Request(port_, "GET", "/index.html");
        return served.Status == 200;
      },
      std::chrono::seconds(10)))
      << served.Raw;
}

TEST_F(LimitsHome, MaxContentLengthSetsTheBodyCap) {
  auto server = Start("MAXCONTENTLENGTH=10\n");
  const HttpResponse small =
      Exchange(port_, "POST /index.html HTTP/1.0\r\nContent-Length: 10\r\n\r\n0123456789");
  EXPECT_EQ(small.Status, 200);
  const HttpResponse large =
      Exchange(port_, "POST /index.html HTTP/1.0\r\nContent-Length: 11\r\n\r\n0123456789a");
  EXPECT_EQ(large.Status, 413);
}

TEST_F(LimitsHome, AValueThatIsNotAnIntegerFailsTheStart) {
  home_.WriteConfig(std::to_string(port_), "www", "MAXCONNECTIONS=lots\n");
  HeadlessServer server(home_.Path(), {});
  EXPECT_TRUE(server.WaitForLine(R"(^Exception EConvertError in Activate\. Error is:"'lots' is not a valid )"
                                 R"(integer value"\.$)"));
  EXPECT_EQ(server.WaitExit(), 1);
}

TEST_F(LimitsHome, IdleTimeOutAlsoEndsASilentTlsHandshake) {
  const int sslPort = FreeLoopbackPort();
  home_.WriteConfig(std::to_string(port_), "www",
                    "SSLPORT=" + std::to_string(sslPort) + "\nREADTIMEOUT=300\n" + kDemoCertConfig);
  ASSERT_TRUE(MakeDemoCertificates(home_.Path())) << DemoCertificateScript();
  HeadlessServer server(home_.Path(), {"--ssl"});
  ASSERT_TRUE(server.WaitUntilListening()) << server.Stderr();

  bool closed = false;
  std::chrono::milliseconds took{};
  EXPECT_EQ(SilentUntilClosed(sslPort, closed, took), "");
  EXPECT_TRUE(closed);
  EXPECT_GE(took.count(), 250);
}

}  // namespace
}  // namespace httpserver::testing
