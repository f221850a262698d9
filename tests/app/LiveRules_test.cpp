// Users and rights changed while the server runs: requests in flight are answered by one whole set.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <regex>
#include <thread>

#include "app/MainController.h"
#include "support/RawHTTPClient.h"
#include "support/TempHome.h"

namespace httpserver {
namespace {

using testing::FreeLoopbackPort;
using testing::TempHome;

// "secret" by `openssl passwd -5 -salt abc secret`: quick enough to check on every request.
constexpr const char* kHash = "$5$abc$qsg6EHbUzHQzF1POlD7zUwBINSELQxypPaeDcZe6vH0";

class LiveRulesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    port_ = FreeLoopbackPort();
    home_.Write("www/file.txt", "data");
    WriteSet(true);
    controller_.FormCreate();
    controller_.acActivateExecute();
    ASSERT_TRUE(controller_.HTTPServer().Active());
  }
  void TearDown() override { controller_.FormDestroy(); }

  /// Set A: alice may read, and only she. Set B: alice is gone and anyone may read. Each lets
  /// alice's request through; her credentials refused under A's rules would not.
  void WriteSet(bool a) {
    home_.WriteConfig(std::to_string(port_), "www",
                      a ? "LISTING=1\n[ACCESS]\n/=alice:r\n" : "LISTING=1\n[ACCESS]\n/=*:r\n");
    home_.Write("secrets.ini", std::string("[USERS]\n") + (a ? "alice=" : "bob=") + kHash + "\n", 0600);
  }
  /// The status of a GET with these credentials, sent from `source` (a loopback address): refused
  /// credentials count against their address, and enough of them would pause it.
  int Status(const std::string& credentials, std::uint32_t source = INADDR_LOOPBACK) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(source);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
      ::close(fd);
      return -1;
    }
    address.sin_port = htons(static_cast<std::uint16_t>(port_));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::string request = "GET /file.txt HTTP/1.1\r\nHost: x\r\nConnection: close\r\n";
    if (!credentials.empty()) request += "Authorization: Basic " + credentials + "\r\n";
    request += "\r\n";
    std::string response;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
        ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size())) {
      char buffer[4096];
      for (ssize_t n; (n = ::recv(fd, buffer, sizeof buffer, 0)) > 0;)
        response.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return response.size() > 12 ? std::atoi(response.c_str() + 9) : -1;
  }

  TempHome home_;
  int port_ = 0;
  TMainController controller_{home_.Path().string(), true};
};

constexpr const char* kAlice = "YWxpY2U6c2VjcmV0";  // alice:secret
constexpr const char* kBob = "Ym9iOnNlY3JldA==";    // bob:secret

TEST_F(LiveRulesTest, ChangesApplyToTheNextRequest) {
  EXPECT_EQ(Status(kAlice), 200);
  EXPECT_EQ(Status(kBob), 401);
  WriteSet(false);
  ASSERT_TRUE(controller_.ApplyUsersAndAccess());
  EXPECT_EQ(Status(""), 200);
  WriteSet(true);
  ASSERT_TRUE(controller_.ApplyUsersAndAccess());
  EXPECT_EQ(Status(""), 401);
  EXPECT_EQ(Status(kAlice), 200);
  const std::vector<std::string> lines = controller_.Log().Lines();
  EXPECT_EQ(
      std::count_if(lines.begin(), lines.end(),
                    [](const std::string& line) { return line.rfind("Users and access changed", 0) == 0; }),
      2);
  // Rules that cannot be read leave the previous ones in place.
  home_.WriteConfig(std::to_string(port_), "www", "[ACCESS]\n/=alice:q\n");
  EXPECT_FALSE(controller_.ApplyUsersAndAccess());
  EXPECT_EQ(Status(""), 401);
  EXPECT_EQ(Status(kAlice), 200);
}

TEST_F(LiveRulesTest, RequestsInFlightWhileUsersChangeKeepTheSetTheyBeganWith) {
  // Set C: only bob, who alone may read. Each request below is held between its head and its body,
  // which the server reads before it answers, while the other set comes in.
  const auto writeBobOnly = [this] {
    home_.WriteConfig(std::to_string(port_), "www", "LISTING=1\n[ACCESS]\n/=bob:r\n");
    home_.Write("secrets.ini", std::string("[USERS]\nbob=") + kHash + "\n", 0600);
  };
  const auto begin = [this](testing::RawHTTPClient& client, const char* credentials) {
    const std::size_t before = controller_.Log().Lines().size();
    ASSERT_TRUE(client.Connect(port_));
    client.Send(std::string("GET / HTTP/1.1\r\nHost: x\r\nAuthorization: Basic ") + credentials +
                "\r\nContent-Length: 4\r\n\r\n");
    // The head stage logs the command first and then checks the credentials.
    for (int i = 0; i < 400 && controller_.Log().Lines().size() == before; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
  };
  const auto finish = [](testing::RawHTTPClient& client) {
    client.Send("body");
    // The listing shows the entries only to a reader, which the rules decide again as it is made.
    return client.ReadResponse();
  };
  const auto listed = [](const std::string& response) {
    return response.rfind("HTTP/1.1 200", 0) == 0 && response.find("file.txt") != std::string::npos;
  };
  testing::RawHTTPClient alice;
  begin(alice, kAlice);  // under set A
  writeBobOnly();
  ASSERT_TRUE(controller_.ApplyUsersAndAccess());
  testing::RawHTTPClient bob;
  begin(bob, kBob);  // under set C
  EXPECT_TRUE(listed(finish(alice)));
  WriteSet(true);
  ASSERT_TRUE(controller_.ApplyUsersAndAccess());
  EXPECT_TRUE(listed(finish(bob)));
  // Requests that begin now have set A.
  EXPECT_EQ(Status(kBob), 401);
  EXPECT_EQ(Status(kAlice), 200);
}

}  // namespace
}  // namespace httpserver
