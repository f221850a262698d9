// Thousands of connections at once, each on its own thread, and nothing left behind afterwards.
#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "core/IdCustomTCPServer.h"
#include "platform/ThreadCarriers.h"
#include "support/LoopbackClient.h"
#include "support/WaitUntil.h"

namespace httpserver {
namespace {

using testing::LoopbackClient;
using testing::WaitUntil;

constexpr int kConnections = 2000;
constexpr auto kDeadline = std::chrono::minutes(3);

int CountEntries(const char* folder) {
  DIR* dir = opendir(folder);
  if (dir == nullptr) return -1;
  int count = 0;
  while (dirent* entry = readdir(dir)) {
    if (entry->d_name[0] != '.') ++count;
  }
  closedir(dir);
  return count - (std::string(folder) == "/proc/self/fd" ? 1 : 0);  // the listing's own descriptor
}

int OpenDescriptors() {
  return CountEntries("/proc/self/fd");
}
int ProcessThreads() {
  return CountEntries("/proc/self/task");
}

TEST(ScaleConnections, TwoThousandConnectionsAreHeldServedAndClosedWithoutLeaks) {
  // Both ends of every connection live in this process.
  rlimit limit{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &limit), 0);
  limit.rlim_cur = limit.rlim_max;
  setrlimit(RLIMIT_NOFILE, &limit);
  ASSERT_GT(limit.rlim_cur, static_cast<rlim_t>(2 * kConnections + 100)) << "open file limit too low";

  // Some runtimes (the thread sanitizer's, for one) start a helper thread with the first thread made;
  // let that happen before counting.
  std::thread([] {}).join();
  const int baseDescriptors = OpenDescriptors();
  const int baseThreads = ProcessThreads();
  std::atomic<int> connects{0};
  std::atomic<int> disconnects{0};
  {
    TIdCustomTCPServer server;
    server.SetName("Scale");
    TIdSocketHandle& binding = server.Bindings().AddBinding();
    binding.SetIP("127.0.0.1");
    server.SetListenQueue(1024);
    server.OnConnect = [&](TIdContext&) { ++connects; };
    server.OnDisconnect = [&](TIdContext&) { ++disconnects; };
    server.OnWorkStep = [](TIdContext& context) {
      TIdIOHandler* io = context.Connection()->IOHandler();
      io->WriteTextLine(io->ReadTextLine());
    };
    server.SetActive(true);
    const int port = server.Bindings()[0].Port();

    std::vector<LoopbackClient> clients(kConnections);
    for (LoopbackClient& client : clients) ASSERT_TRUE(client.Connect(port));
    ASSERT_TRUE(WaitUntil([&] { return connects == kConnections; }, kDeadline)) << connects;
    EXPECT_EQ(server.Contexts().Count(), static_cast<std::size_t>(kConnections));
    EXPECT_GE(ProcessThreads(), baseThreads + kConnections) << "one thread per connection";

    for (int i = 0; i < kConnections; ++i) ASSERT_TRUE(clients[i].Send("client " + std::to_string(i) + "\n"));
    for (int i = 0; i < kConnections; ++i) {
      ASSERT_EQ(clients[i].ReadLine(kDeadline), "client " + std::to_string(i) + "\r\n");
    }
    for (LoopbackClient& client : clients) client.Close();
    ASSERT_TRUE(
        WaitUntil([&] { return disconnects == kConnections && server.Contexts().IsEmpty(); }, kDeadline))
        << disconnects;
    server.SetActive(false);
  }
  EXPECT_EQ(connects, kConnections);
  TThreadCarriers::EndParked();  // finished connection threads park for reuse
  EXPECT_TRUE(WaitUntil([&] { return ProcessThreads() == baseThreads; }, kDeadline))
      << ProcessThreads() - baseThreads << " threads left";
  EXPECT_EQ(TThread::LiveThreadCount(), 0);
  EXPECT_EQ(OpenDescriptors(), baseDescriptors) << "descriptors left";
}

/// An echo server on 127.0.0.1 with a system-chosen port, counting its connects.
struct EchoServer {
  TIdCustomTCPServer server;
  std::atomic<int> connects{0};
  EchoServer() {
    server.SetName("Stop");
    server.Bindings().AddBinding().SetIP("127.0.0.1");
    server.SetListenQueue(1024);
    server.OnConnect = [this](TIdContext&) { ++connects; };
    server.OnWorkStep = [](TIdContext& context) {
      TIdIOHandler* io = context.Connection()->IOHandler();
      io->WriteTextLine(io->ReadTextLine());
    };
  }
  int Port() { return server.Bindings()[0].Port(); }
};

// Deactivation wakes the threads that wait in accept, closes the connections that are served and
// those being taken at that moment, and waits for every thread: whether it comes while clients
// connect or while every thread waits for the next client.
TEST(ScaleConnections, StoppingWhileClientsConnectOrWhileEveryThreadWaitsLeavesNothing) {
  std::thread([] {}).join();
  const int baseDescriptors = OpenDescriptors();
  const int baseThreads = ProcessThreads();
  {
    // While 200 clients connect from four threads.
    EchoServer echo;
    echo.server.SetActive(true);
    const int port = echo.Port();
    std::vector<std::vector<LoopbackClient>> clients;
    for (int group = 0; group < 4; ++group) clients.emplace_back(50);
    std::vector<std::thread> connecting;
    for (auto& group : clients) {
      connecting.emplace_back([&group, port] {
        for (LoopbackClient& client : group) {
          if (client.Connect(port)) client.Send("hello\n");
        }
      });
    }
    ASSERT_TRUE(WaitUntil([&] { return echo.connects >= 20; }, kDeadline));
    echo.server.SetActive(false);
    EXPECT_TRUE(echo.server.Contexts().IsEmpty());
    for (std::thread& thread : connecting) thread.join();
    clients.clear();

    // While every thread waits in accept: a few served connections leave their threads there.
    echo.server.SetActive(true);
    for (int i = 0; i < 5; ++i) {
      LoopbackClient client;
      ASSERT_TRUE(client.Connect(echo.Port()));
      ASSERT_TRUE(client.Send("ping\n"));
      EXPECT_EQ(client.ReadLine(kDeadline), "ping\r\n");
    }
    ASSERT_TRUE(WaitUntil([&] { return echo.server.Contexts().IsEmpty(); }, kDeadline));
    const auto started = std::chrono::steady_clock::now();
    echo.server.SetActive(false);
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
  }
  TThreadCarriers::EndParked();
  EXPECT_TRUE(WaitUntil([&] { return ProcessThreads() == baseThreads; }, kDeadline))
      << ProcessThreads() - baseThreads << " threads left";
  EXPECT_EQ(TThread::LiveThreadCount(), 0);
  EXPECT_EQ(OpenDescriptors(), baseDescriptors) << "descriptors left";
}

}  // namespace
}  // namespace httpserver
