// Accepting never stops: whatever the connections do (come in bursts, hold their threads, end at once
// or with a reset) and however often the server is stopped and started, a client that connects next
// is taken and served within moments. Per binding, some thread waits in accept, or the listener has
// been told to start one; a hole in that leaves a new client queued until some held connection ends.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/IdCustomTCPServer.h"
#include "core/IdServerIOHandlerStack.h"
#include "support/LoopbackClient.h"
#include "support/WaitUntil.h"

namespace httpserver {
namespace {

using testing::LoopbackClient;
using testing::WaitUntil;

// Far above the listener's reaction (a millisecond or so, slower under the sanitizers on two shared
// cores), far below the held connections, which end only when the test closes them.
constexpr auto kServedWithin = std::chrono::seconds(5);

/// A server IO handler whose connections count as beginning with a handshake, so that the binding
/// keeps more threads waiting in accept (the TLS handlers' setting) without any TLS.
struct THandshakeFirstStack : TIdServerIOHandlerStack {
  bool HandshakeFirst() const override { return true; }
};

enum class TKind { Plain, HandshakeFirst };

/// An echo server on 127.0.0.1 with a system-chosen port: each work step reads one line and writes
/// it back, so a client that sends nothing holds its connection's thread until it closes.
class AcceptInvariantTest : public ::testing::Test {
 protected:
  void SetUp() override {
    threadBaseline_ = TThread::LiveThreadCount();
    server_ = std::make_unique<TIdCustomTCPServer>();
    server_->SetName("Inv");
    server_->Bindings().AddBinding().SetIP("127.0.0.1");
    // As the application does: a burst must not overflow the queue, or the dropped handshakes come
    // back only after a second and blur what is measured.
    server_->SetListenQueue(SOMAXCONN);
    server_->OnConnect = [this](TIdContext&) { ++connects_; };
    server_->OnWorkStep = [](TIdContext& context) {
      TIdIOHandler* io = context.Connection()->IOHandler();
      io->WriteTextLine(io->ReadTextLine());
    };
    server_->OnListenException = [this](TIdListenerThread&, const Exception& error) {
      std::lock_guard lock(mutex_);
      if (listenErrors_.size() < 10)
        listenErrors_.push_back(std::string(error.ClassName()) + ": " + error.Message());
    };
  }

  void TearDown() override {
    server_.reset();
    EXPECT_TRUE(WaitUntil([&] { return TThread::LiveThreadCount() == threadBaseline_; }))
        << "threads left: " << TThread::LiveThreadCount() - threadBaseline_;
    std::lock_guard lock(mutex_);
    for (const std::string& error : listenErrors_) ADD_FAILURE() << "accepting failed: " << error;
  }

  void Activate(TKind kind) {
    server_->SetIOHandler(kind == TKind::HandshakeFirst ? &handshakes_ : nullptr);
    server_->SetActive(true);
    ASSERT_TRUE(server_->Active());
  }

  int Port() { return server_->Bindings()[0].Port(); }
  std::size_t Served() { return server_->Contexts().Count(); }

  /// A new client sends a line and gets it back within kServedWithin. With `kept` the client stays
  /// connected there afterwards, so its thread does not come back to accept either.
  ::testing::AssertionResult Probe(const std::string& when, std::vector<LoopbackClient>* kept = nullptr) {
    LoopbackClient client;
    if (!client.Connect(Port())) return ::testing::AssertionFailure() << when << ": connect failed";
    const std::string line = "probe " + std::to_string(++probes_);
    if (!client.Send(line + "\n")) return ::testing::AssertionFailure() << when << ": send failed";
    const std::string answer = client.ReadLine(kServedWithin);
    if (answer != line + "\r\n") {
      return ::testing::AssertionFailure()
             << when << ": a new client was not served within " << kServedWithin.count() << " s (" << Served()
             << " connections served, answer \"" << answer << "\")";
    }
    if (kept != nullptr) kept->push_back(std::move(client));
    return ::testing::AssertionSuccess();
  }

  /// `count` clients connect at once (all queued before the first one writes). Then, a quarter each:
  /// close without a word; reset; send a line and end their side, so that the server ends the
  /// connection after the answer and its thread comes back for the next one; send a line and stay
  /// connected until the whole burst is answered, holding their threads. Every line must come back.
  ::testing::AssertionResult Burst(int count) {
    std::vector<LoopbackClient> clients(count);
    for (int i = 0; i < count; ++i) {
      if (!clients[i].Connect(Port()))
        return ::testing::AssertionFailure() << "burst connect " << i << " failed";
    }
    for (int i = 0; i < count; ++i) {
      switch (i % 4) {
        case 0:
          clients[i].Close();
          break;
        case 1:
          clients[i].Reset();
          break;
        default:
          if (!clients[i].Send("burst " + std::to_string(i) + "\n"))
            return ::testing::AssertionFailure() << "burst send " << i << " failed";
          if (i % 4 == 2) clients[i].ShutdownWrite();
      }
    }
    for (int i = 0; i < count; ++i) {
      if (i % 4 < 2) continue;
      const std::string answer = clients[i].ReadLine(kServedWithin);
      if (answer != "burst " + std::to_string(i) + "\r\n")
        return ::testing::AssertionFailure() << "burst client " << i << " of " << count << " was not served";
    }
    return ::testing::AssertionSuccess();
  }

  /// `count` clients that connect and say nothing, each holding a connection thread; returns once the
  /// server has taken every one of them.
  ::testing::AssertionResult Hold(int count, std::vector<LoopbackClient>& held) {
    const int before = connects_.load();
    for (int i = 0; i < count; ++i) {
      held.emplace_back();
      if (!held.back().Connect(Port()))
        return ::testing::AssertionFailure() << "held connect " << i << " failed";
    }
    if (!WaitUntil([&] { return connects_.load() == before + count; }, kServedWithin))
      return ::testing::AssertionFailure()
             << "only " << connects_.load() - before << " of " << count << " held taken";
    return ::testing::AssertionSuccess();
  }

  int threadBaseline_ = 0;
  THandshakeFirstStack handshakes_;  // declared before the server, so it outlives it
  std::unique_ptr<TIdCustomTCPServer> server_;
  int probes_ = 0;
  std::atomic<int> connects_{0};
  std::mutex mutex_;
  std::vector<std::string> listenErrors_;
};

const TKind kKinds[] = {TKind::Plain, TKind::HandshakeFirst};

const char* Name(TKind kind) {
  return kind == TKind::Plain ? "plain" : "handshake first";
}

// Bursts leave connections queued while every thread serves: threads that come back take them, and
// the listener starts threads for the rest. Each burst ends with accepting still going.
TEST_F(AcceptInvariantTest, BurstsOfShortConnectionsAreServedAndAcceptingGoesOn) {
  for (const TKind kind : kKinds) {
    SCOPED_TRACE(Name(kind));
    Activate(kind);
    ASSERT_TRUE(Probe("first client"));
    for (int round = 0; round < 2; ++round) {
      ASSERT_TRUE(Burst(48)) << "round " << round;
      ASSERT_TRUE(Probe("after burst " + std::to_string(round)));
    }
    server_->SetActive(false);
  }
}

// Threads held by connections never come back to accept: each client that comes meanwhile must get
// a thread of its own, one after the other, and a burst among them as well. When the held
// connections end (closed, reset), accepting still goes on.
TEST_F(AcceptInvariantTest, ConnectionsThatHoldTheirThreadsNeverStopAccepting) {
  for (const TKind kind : kKinds) {
    SCOPED_TRACE(Name(kind));
    Activate(kind);
    std::vector<LoopbackClient> held;
    ASSERT_TRUE(Hold(12, held));
    // Each probe stays connected: the next one finds every earlier thread still serving.
    for (int i = 0; i < 6; ++i)
      ASSERT_TRUE(Probe("with every thread held, probe " + std::to_string(i), &held));
    ASSERT_TRUE(Burst(24));
    ASSERT_TRUE(Probe("after a burst among held connections", &held));

    for (std::size_t i = 0; i < held.size(); ++i) {
      if (i % 2 == 0) {
        held[i].Close();
      } else {
        held[i].Reset();
      }
    }
    ASSERT_TRUE(Probe("while the held connections end"));
    ASSERT_TRUE(WaitUntil([&] { return Served() == 0; }, kServedWithin));
    ASSERT_TRUE(Probe("after the held connections ended"));
    server_->SetActive(false);
  }
}

// Stopping and starting again, while every thread waits in accept, while connections hold their
// threads, or while clients are still connecting: each activation accepts from its first moment.
TEST_F(AcceptInvariantTest, StopsAndStartsLeaveTheNextActivationAccepting) {
  Activate(TKind::Plain);
  ASSERT_TRUE(Probe("first activation"));
  for (int cycle = 0; cycle < 6; ++cycle) {
    SCOPED_TRACE("cycle " + std::to_string(cycle));
    std::vector<LoopbackClient> held;
    std::atomic<bool> connecting{true};
    std::thread clients;
    switch (cycle % 3) {
      case 0:  // every thread waits in accept
        break;
      case 1:
        ASSERT_TRUE(Hold(8, held));
        break;
      case 2:
        // Connecting and writing until the stop; connects refused after it are expected.
        clients = std::thread([&connecting, port = Port()] {
          std::vector<LoopbackClient> burst(24);
          for (LoopbackClient& client : burst) {
            if (!connecting.load()) break;
            if (client.Connect(port)) client.Send("late\n");
          }
          // Connected ones stay so until the stop, which then has connections to end.
          while (connecting.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        });
        // Not an ASSERT: the client thread must be let go and joined below whatever happens.
        EXPECT_TRUE(WaitUntil([&] { return Served() > 0; }, kServedWithin));
        break;
    }
    server_->SetActive(false);
    connecting = false;
    if (clients.joinable()) clients.join();
    EXPECT_EQ(Served(), 0u) << "deactivation ended every connection";
    for (LoopbackClient& client : held) EXPECT_TRUE(client.WaitClosed(kServedWithin));

    Activate(cycle % 2 == 0 ? TKind::HandshakeFirst : TKind::Plain);
    ASSERT_TRUE(Probe("after start " + std::to_string(cycle + 1)));
  }
}

// Threads that waited in accept for kAcceptorIdleTime without a client end, all but the binding's
// last one, which stays through its own time limits: a client that comes after a quiet spell is
// still served.
TEST_F(AcceptInvariantTest, AfterAQuietSpellTheLastWaitingThreadStillAccepts) {
  Activate(TKind::HandshakeFirst);  // the most threads left waiting after a burst
  ASSERT_TRUE(Burst(24));
  ASSERT_TRUE(WaitUntil([&] { return Served() == 0; }, kServedWithin));
  const auto quietFrom = std::chrono::steady_clock::now();
  ASSERT_TRUE(WaitUntil([&] { return server_->Scheduler()->LiveYarns().Count() == 1; },
                        4 * TIdListenerThread::kAcceptorIdleTime))
      << server_->Scheduler()->LiveYarns().Count() << " threads wait in accept";
  // The threads went back to accept as their connections ended, just before the quiet spell began:
  // by now each one has reached its time limit at least once, the one left included, which kept
  // waiting. (A thread that came back later may not have reached its limit yet: the probe then
  // checks less, never wrongly.)
  std::this_thread::sleep_until(quietFrom + TIdListenerThread::kAcceptorIdleTime +
                                std::chrono::milliseconds(500));
  EXPECT_EQ(server_->Scheduler()->LiveYarns().Count(), 1u);
  ASSERT_TRUE(Probe("after the quiet spell"));
}

}  // namespace
}  // namespace httpserver
