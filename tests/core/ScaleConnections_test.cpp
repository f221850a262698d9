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

}  // namespace
}  // namespace httpserver
