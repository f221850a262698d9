// The real executable when accept keeps failing for lack of descriptors: the listener waits instead
// of spinning, says so once, and serves again once descriptors are free.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "support/ConnectionLog.h"
#include "support/DemoCertificates.h"
#include "support/HeadlessServer.h"
#include "support/LoopbackClient.h"
#include "support/ProcessResources.h"

namespace httpserver::testing {
namespace {

using namespace std::chrono_literals;

/// CPU seconds (user and system) that `pid` has used so far; negative when it cannot be read.
double CpuSecondsOf(pid_t pid) {
  std::ifstream file("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  // The name in parentheses may hold blanks: the fields are counted from the last ')'.
  const std::size_t end = text.rfind(')');
  if (end == std::string::npos) return -1;
  std::istringstream fields(text.substr(end + 2));
  std::string field;
  long long user = 0;
  long long system = 0;
  for (int index = 3; index <= 15 && fields >> field; ++index) {
    if (index == 14) user = std::stoll(field);
    if (index == 15) system = std::stoll(field);
  }
  return static_cast<double>(user + system) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

const std::string kShortageLine = "^Status max: Accepting connections failed: Too many open files\\.";

/// The server of the test, plain or with TLS (the two listeners share the accept loop).
class AcceptShortage : public ::testing::TestWithParam<bool> {
 protected:
  bool Tls() const { return GetParam(); }
  void SetUp() override {
    port_ = FreeLoopbackPort();
    const int sslPort = FreeLoopbackPort();
    home_.WriteConfig(std::to_string(port_), "www",
                      Tls() ? "SSLPORT=" + std::to_string(sslPort) + "\n" + kDemoCertConfig : "");
    home_.Write("www/index.html", "page");
    if (Tls()) {
      ASSERT_TRUE(MakeDemoCertificates(home_.Path())) << DemoCertificateScript();
      port_ = sslPort;
    }
  }
  /// A client gets the page.
  bool Served() {
    if (!Tls()) return Request(port_, "GET", "/").Body == "page";
    const std::string text = std::to_string(port_);
    std::string body;
    RunProgram(
        {"curl", "-s", "--max-time", "20", "--noproxy", "*", "--resolve", "localhost:" + text + ":127.0.0.1",
         "--cacert", (home_.Path() / "certs" / "ca.pem").string(), "https://localhost:" + text + "/"},
        body);
    return body == "page";
  }

  TempHome home_;
  int port_ = 0;
};

TEST_P(AcceptShortage, AtTheDescriptorLimitTheListenerWaitsSaysSoOnceAndServesAgainAfterwards) {
  HeadlessServer server(home_.Path(), Tls() ? std::vector<std::string>{"--ssl"} : std::vector<std::string>{});
  ASSERT_TRUE(server.WaitUntilListening()) << server.Stderr();
  ASSERT_TRUE(Served());
  ASSERT_TRUE(WaitUntilAllLoggedOut(server));

  // Room for two more descriptors: two clients are taken, the others wait in the queue while
  // every accept fails.
  rlimit saved{};
  ASSERT_EQ(::prlimit(server.Pid(), RLIMIT_NOFILE, nullptr, &saved), 0);
  const int open = SettledResourcesOf(server.Pid()).Descriptors;
  ASSERT_GT(open, 0);
  const rlimit tight{static_cast<rlim_t>(open + 2), saved.rlim_max};
  ASSERT_EQ(::prlimit(server.Pid(), RLIMIT_NOFILE, &tight, nullptr), 0);
  std::vector<LoopbackClient> clients(6);
  for (LoopbackClient& client : clients) ASSERT_TRUE(client.Connect(port_));
  ASSERT_TRUE(server.WaitForLine(kShortageLine)) << server.Stderr();
  const std::regex shortage(kShortageLine);
  const auto reports = [&] {
    const auto lines = server.Lines();
    return std::count_if(lines.begin(), lines.end(),
                         [&](const std::string& line) { return std::regex_search(line, shortage); });
  };
  // Said when accepting starts to fail (again if a descriptor the process freed for a moment let
  // one accept through, as a sanitizer's own files can), and not again while it goes on failing.
  std::this_thread::sleep_for(200ms);
  const auto said = reports();

  const double before = CpuSecondsOf(server.Pid());
  std::this_thread::sleep_for(5s);
  const double used = CpuSecondsOf(server.Pid()) - before;
  ASSERT_GE(before, 0);
  EXPECT_LT(used, 0.5) << "CPU seconds used in 5 s while accept failed";
  EXPECT_EQ(reports(), said) << "said again while accepting kept failing";

  // Descriptors free again: the waiting clients and new ones are served, and nothing more is said.
  ASSERT_EQ(::prlimit(server.Pid(), RLIMIT_NOFILE, &saved, nullptr), 0);
  clients.clear();
  EXPECT_TRUE(Served());
  EXPECT_EQ(reports(), said) << ::testing::PrintToString(server.Lines());
  EXPECT_EQ(server.Signal(SIGTERM), 0);
}

INSTANTIATE_TEST_SUITE_P(Listeners, AcceptShortage, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return info.param ? "Tls" : "Plain";
                         });

}  // namespace
}  // namespace httpserver::testing
