// The real executable against slow and hostile clients: the header deadline, the body and send
// time-outs (plain and TLS, set short and at their defaults), hundreds of slow clients beside a
// normal one, and bodies that nobody takes pushed at a server that asks for credentials first.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "support/ConnectionFlood.h"
#include "support/DemoCertificates.h"
#include "support/EnvironmentGuard.h"
#include "support/HeadlessServer.h"
#include "support/LoopbackClient.h"
#include "support/ProcessResources.h"

namespace httpserver::testing {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::size_t kLargeFileSize = 48 * 1024 * 1024;
// `openssl passwd -6 -salt IntegSalt pa55-Word_x`
constexpr const char* kPasswordHash =
    "$6$IntegSalt$tnPJ7.E8eFuCc6sUcoHVcyF1hhIjVtAw3xZNfuIXW0/SjXOGCCefVllWCnq08Km6GbXiojtLShOYnvXDoHh4y/";

std::chrono::milliseconds Since(Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
}

/// Resident memory of process `pid` in KiB (VmRSS), -1 when unknown.
long ResidentKiB(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

/// A TLS client (openssl s_client) that sends `request` and then never reads: its output goes to a
/// pipe nobody drains, so it stops taking bytes from the connection once that pipe is full.
class StalledTlsClient {
 public:
  StalledTlsClient(int port, const std::string& request) {
    int in[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out_, O_CLOEXEC) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(in[0], 0);
      ::dup2(out_[1], 1);
      const int null = ::open("/dev/null", O_WRONLY);
      ::dup2(null, 2);
      const std::string address = "127.0.0.1:" + std::to_string(port);
      ::execlp("openssl", "openssl", "s_client", "-quiet", "-connect", address.c_str(),
               static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(in[0]);
    ::close(out_[1]);
    (void)!::write(in[1], request.data(), request.size());
    input_ = in[1];  // kept open: s_client ends when its input does
  }
  ~StalledTlsClient() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    ::close(input_);
    ::close(out_[0]);
  }
  StalledTlsClient(const StalledTlsClient&) = delete;
  StalledTlsClient& operator=(const StalledTlsClient&) = delete;

 private:
  pid_t pid_ = -1;
  int input_ = -1;
  int out_[2] = {-1, -1};
};

class SlowClientsHome : public ::testing::Test {
 protected:
  void SetUp() override {
    port_ = FreeLoopbackPort();
    home_.Write("www/index.html", "<p>index</p>");
    home_.Write("www/large.bin", std::string(kLargeFileSize, 'L'));
  }

  std::unique_ptr<HeadlessServer> Start(const std::string& limits, std::vector<std::string> arguments = {}) {
    home_.WriteConfig(std::to_string(port_), "www", limits);
    auto server = std::make_unique<HeadlessServer>(home_.Path(), std::move(arguments));
    EXPECT_TRUE(server->WaitUntilListening()) << server->Stderr();
    return server;
  }

  /// Connects, sends `head` and then `trickle` one byte every `pace`; answers how long after the
  /// first byte the server closed the connection (or a huge value if it did not within `limit`),
  /// and what it sent in `answer`.
  std::chrono::milliseconds TrickleUntilClosed(const std::string& head, const std::string& trickle,
                                               std::chrono::milliseconds pace,
                                               std::chrono::milliseconds limit, std::string& answer) {
    LoopbackClient client;
    EXPECT_TRUE(client.Connect(port_));
    const auto start = Clock::now();
    client.Send(head);
    std::size_t next = 0;
    while (Since(start) < limit) {
      if (client.Readable()) {
        bool closed = false;
        answer = client.ReadToClose(closed, 2s);
        if (closed) return Since(start);
      }
      if (next < trickle.size() && !client.Send(trickle.substr(next++, 1))) return Since(start);
      std::this_thread::sleep_for(pace);
    }
    return std::chrono::hours(1);
  }

  /// Asks for the large file and never reads: answers how long after the last byte reached the
  /// client the server logged the send time-out for it (the client's queue stops growing then).
  std::chrono::milliseconds NeverReadUntilLogged(HeadlessServer& server, std::chrono::seconds limit) {
    LoopbackClient client;
    EXPECT_TRUE(client.Connect(port_));
    client.Send("GET /large.bin HTTP/1.1\r\nHost: x\r\n\r\n");
    const auto start = Clock::now();
    int queued = -1;
    auto lastArrival = start;
    while (Since(start) < limit) {
      if (server.WaitForLine("Send Timeout: 127\\.0\\.0\\.1 took no data", 20ms)) return Since(lastArrival);
      int now = 0;
      ::ioctl(client.Fd(), FIONREAD, &now);
      if (now != queued) {
        queued = now;
        lastArrival = Clock::now();
      }
    }
    ADD_FAILURE() << "no send time-out was logged";
    return std::chrono::hours(1);
  }

  TempHome home_;
  int port_ = 0;
};

TEST_F(SlowClientsHome, EachDeadlineClosesWithinItsTime) {
  auto server = Start("HEADERTIMEOUT=1000\nBODYTIMEOUT=1000\nSENDTIMEOUT=1000\nKEEPALIVETIMEOUT=0\n");
  std::string answer;
  // A header block trickled a byte every 200 ms never goes silent, but its deadline passes: 408.
  const std::string head = "GET /index.html HTTP/1.1\r\nHost: x\r\nX-Slow: " + std::string(100, 'a');
  auto took = TrickleUntilClosed("", head, 200ms, 10s, answer);
  EXPECT_GE(took.count(), 900);
  EXPECT_LE(took.count(), 1500);
  EXPECT_EQ(answer.substr(0, 12), "HTTP/1.1 408");

  // Bodies that stop coming, by length and by chunks: closed after a second of silence, unserved.
  for (const std::string stalled :
       {"POST /session HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\nabc",
        "POST /session HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"}) {
    took = TrickleUntilClosed(stalled, "", 50ms, 10s, answer);
    EXPECT_GE(took.count(), 900) << stalled;
    EXPECT_LE(took.count(), 1500) << stalled;
    EXPECT_EQ(answer, "") << stalled;
  }

  // A client that asks for a large file and never reads is dropped, and that is logged.
  const auto stalled = NeverReadUntilLogged(*server, 20s);
  EXPECT_LE(stalled.count(), 1500);

  // Everyone else is served all along.
  EXPECT_EQ(Request(port_, "GET", "/index.html").Body, "<p>index</p>");
}

TEST_F(SlowClientsHome, ASendTimeOutEndsAStalledTlsClient) {
  const int sslPort = FreeLoopbackPort();
  const std::string limits = "SENDTIMEOUT=1000\nSSLPORT=" + std::to_string(sslPort) + "\n" + kDemoCertConfig;
  home_.WriteConfig(std::to_string(port_), "www", limits);
  ASSERT_TRUE(MakeDemoCertificates(home_.Path())) << DemoCertificateScript();
  auto server = Start(limits, {"--ssl"});
  const auto start = Clock::now();
  StalledTlsClient client(sslPort, "GET /large.bin HTTP/1.1\r\nHost: x\r\n\r\n");
  const bool logged = server->WaitForLine("Send Timeout: 127\\.0\\.0\\.1 took no data", 30s).has_value();
  std::string lines;
  for (const std::string& line : server->Lines()) lines += line + "\n";
  ASSERT_TRUE(logged) << lines;
  // The handshake and the first megabytes take a moment; the stall itself is a second.
  EXPECT_LE(Since(start).count(), 4000);
}

TEST_F(SlowClientsHome, TheDefaultDeadlinesEndSilentStalledAndNonReadingClients) {
  auto server = Start("");
  std::string answers[2];
  std::chrono::milliseconds took[3]{};
  std::thread silent([&] { took[0] = TrickleUntilClosed("", "", 100ms, 60s, answers[0]); });
  std::thread stalled([&] {
    took[1] = TrickleUntilClosed("POST /session HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\nab", "",
                                 100ms, 120s, answers[1]);
  });
  took[2] = NeverReadUntilLogged(*server, 120s);
  silent.join();
  stalled.join();
  // 30 s for the head, counted from the connection's start; 60 s of silence in a body or a send.
  EXPECT_GE(took[0].count(), 29000);
  EXPECT_LE(took[0].count(), 45000);
  EXPECT_EQ(answers[0].substr(0, 12), "HTTP/1.1 408");
  EXPECT_GE(took[1].count(), 59000);
  EXPECT_LE(took[1].count(), 90000);
  EXPECT_LE(took[2].count(), 90000);
}

TEST_F(SlowClientsHome, HundredsOfSlowClientsLeaveANormalClientServedPromptly) {
  auto server = Start("");
  constexpr int kSlow = 300;
  std::vector<LoopbackClient> slow;
  slow.reserve(kSlow);
  ASSERT_TRUE(OpenAccepted(slow, kSlow, server->Pid(), [this](int i) {
    LoopbackClient client;
    client.Connect(port_);
    client.Send(i % 2 == 0 ? "GET /index.html HTTP/1.1\r\nHost: x\r\n"
                           : "POST /session HTTP/1.1\r\nHost: x\r\nContent-Length: 1000\r\n\r\n");
    return client;
  }));
  std::atomic<bool> done{false};
  std::thread trickler([&] {
    while (!done.load()) {
      for (LoopbackClient& client : slow) client.Send(done.load() ? "" : "a");
      std::this_thread::sleep_for(500ms);
    }
  });
  for (int i = 0; i < 40; ++i) {
    const auto start = Clock::now();
    const HttpResponse response = Request(port_, "GET", "/index.html");
    const auto took = Since(start);
    EXPECT_EQ(response.Status, 200) << i;
    EXPECT_LT(took.count(), 250) << "request " << i;
  }
  done.store(true);
  trickler.join();
}

TEST_F(SlowClientsHome, BodiesPushedWithoutCredentialsAreNeitherInvitedNorKept) {
  home_.Write("secrets.ini", std::string("[AUTH]\nUSERNAME=admin\nPASSWORDHASH=") + kPasswordHash + "\n",
              0600);
  // Under the address sanitizer freed memory is held back for a while; the measure is of what is kept.
  const char* sanitizerOptions = std::getenv("ASAN_OPTIONS");
  const EnvironmentGuard noQuarantine(
      "ASAN_OPTIONS",
      std::string(sanitizerOptions != nullptr ? sanitizerOptions : "") + ":quarantine_size_mb=0");
  auto server = Start("", {"--auth"});
  ASSERT_EQ(Request(port_, "GET", "/index.html").Status, 401);
  const long before = ResidentKiB(server->Pid());
  ASSERT_GT(before, 0);

  // Ten clients push 40 MB each at a file: each is told 401 at once, and nothing is stored.
  constexpr std::size_t kBody = 40 * 1024 * 1024;
  std::vector<std::thread> pushers;
  std::atomic<int> refused{0};
  for (int i = 0; i < 10; ++i) {
    pushers.emplace_back([&] {
      LoopbackClient client;
      if (!client.Connect(port_)) return;
      client.Send("POST /index.html HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(kBody) +
                  "\r\n\r\n");
      const std::string chunk(64 * 1024, 'b');
      for (std::size_t sent = 0; sent < kBody && client.Send(chunk); sent += chunk.size()) {
      }
      bool closed = false;
      if (client.ReadToClose(closed, 10s).rfind("HTTP/1.1 401", 0) == 0) ++refused;
    });
  }
  for (std::thread& pusher : pushers) pusher.join();
  EXPECT_EQ(refused.load(), 10);
  const long after = ResidentKiB(server->Pid());
  EXPECT_LT(after - before, 32 * 1024) << "before " << before << " KiB, after " << after << " KiB";

  // A client that waits to be invited is answered 401 and never invited.
  LoopbackClient waiting;
  ASSERT_TRUE(waiting.Connect(port_));
  waiting.Send(
      "PUT /upload.bin HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 60000000\r\n\r\n");
  bool closed = false;
  const std::string answer = waiting.ReadToClose(closed, 10s);
  EXPECT_EQ(answer.substr(0, 12), "HTTP/1.1 401");
  EXPECT_EQ(answer.find("100 Continue"), std::string::npos);
  EXPECT_TRUE(closed);
}

}  // namespace
}  // namespace httpserver::testing
