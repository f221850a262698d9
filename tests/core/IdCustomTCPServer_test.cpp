/*
 * Runs a real TIdCustomTCPServer against loopback clients and checks accepting, limits, closing,
 * failing steps and repeated activation. The fixture prepares an inactive server with one binding;
 * a test adjusts it, activates it and talks to it through LoopbackClient. Handlers run on the
 * server's threads and the test body on its own, so what they share is atomic or held under a
 * mutex, and the body waits for a state with WaitUntil where the moment is not fixed. Tear-down
 * destroys the server and expects the number of live threads to fall back to where it began.
 */
#include "core/IdCustomTCPServer.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/IdIOHandlerSocket.h"
#include "core/IdSchedulerOfThreadDefault.h"
#include "core/IdServerIOHandlerStack.h"
#include "core/IdStack.h"
#include "support/LoopbackClient.h"
#include "support/WaitUntil.h"

namespace httpserver {
namespace {

using testing::FindFreeLoopbackPort;
using testing::LoopbackClient;
using testing::WaitUntil;

/// A server on 127.0.0.1 with a system-chosen port whose work step echoes one line, and counters
/// for its events.
class ServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Taken before the server exists, so whatever exceeds it at tear-down is a thread that the
    // test left running.
    threadBaseline_ = TThread::LiveThreadCount();
    server_ = std::make_unique<TIdCustomTCPServer>();
    server_->SetName("Srv");
    TIdSocketHandle& binding = server_->Bindings().AddBinding();
    binding.SetIP("127.0.0.1");
    // With 0 the system picks a free port, so tests do not collide on a fixed one. The real number
    // is known only once the server is active.
    binding.SetPort(0);
    server_->OnConnect = [this](TIdContext&) { ++connects_; };
    server_->OnDisconnect = [this](TIdContext&) { ++disconnects_; };
    // Serves one line per call and relies on being called again for the next. When the client has
    // closed, the read raises, and that ends the connection.
    server_->OnWorkStep = [](TIdContext& context) {
      TIdIOHandler* io = context.Connection()->IOHandler();
      io->WriteTextLine(io->ReadTextLine());
    };
    server_->OnListenException = [this](TIdListenerThread&, const Exception& error) {
      // Listener threads write the list while the test body reads it.
      std::lock_guard<std::mutex> lock(mutex_);
      // A listener at its thread limit retries at once, so keep only the first few.
      if (listenErrors_.size() < 10)
        listenErrors_.push_back(std::string(error.ClassName()) + ": " + error.Message());
    };
  }

  void TearDown() override {
    server_.reset();
    EXPECT_TRUE(WaitUntil([&] { return TThread::LiveThreadCount() == threadBaseline_; }))
        << "threads left: " << TThread::LiveThreadCount() - threadBaseline_;
  }

  // Reads the first binding, which carries the port chosen by the system after activation; before
  // that it is still 0.
  int Port() { return server_->Bindings()[0].Port(); }

  // Says only that no context is registered. Threads may still be ending, so tests that care about
  // them also wait for the count of live yarns.
  bool Idle() { return server_->Contexts().IsEmpty(); }

  std::vector<std::string> ListenErrors() {
    std::lock_guard<std::mutex> lock(mutex_);
    return listenErrors_;
  }

  /// Counts connections in OnConnect and records the close statuses and OnDisconnected of each
  /// connection, marked when they run on a thread other than the connection's own.
  void WatchCloseEvents() {
    server_->OnConnect = [this](TIdContext& context) {
      ++connects_;
      // OnConnect runs on the connection's own thread, so its id is taken here and each later
      // event is compared with it.
      const std::thread::id own = std::this_thread::get_id();
      TIdTCPConnection* connection = context.Connection();
      connection->OnStatus = [this, own](TIdComponent&, TIdStatus, const std::string& text) {
        RecordCloseEvent(text, own);
      };
      connection->OnDisconnected = [this, own](TIdBaseComponent&) {
        RecordCloseEvent("OnDisconnected", own);
      };
    };
  }

  std::vector<std::string> CloseEvents() {
    std::lock_guard<std::mutex> lock(mutex_);
    return closeEvents_;
  }

  int threadBaseline_ = 0;
  std::unique_ptr<TIdCustomTCPServer> server_;
  std::atomic<int> connects_{0};
  std::atomic<int> disconnects_{0};
  std::mutex mutex_;
  std::vector<std::string> listenErrors_;
  std::vector<std::string> closeEvents_;

 private:
  // An event on a foreign thread gets a suffix and so differs from kOneClose. A single comparison
  // of the list thus checks the order, the number and the thread of the events.
  void RecordCloseEvent(const std::string& event, std::thread::id own) {
    std::lock_guard<std::mutex> lock(mutex_);
    closeEvents_.push_back(std::this_thread::get_id() == own ? event : event + " (on another thread)");
  }
};

/// Raises `peak` to `value` if it is lower.
template <class T>
void RaisePeak(std::atomic<T>& peak, T value) {
  // A failed exchange loads the current peak into seen, so the loop decides again on fresh data.
  // With peak 2 and value 3, if another thread stores 4 first, seen becomes 4, the loop ends and 4
  // stays.
  T seen = peak.load();
  while (seen < value && !peak.compare_exchange_weak(seen, value)) {
  }
}

const std::vector<std::string> kOneClose = {"Disconnecting.", "OnDisconnected", "Disconnected."};

TEST_F(ServerTest, EchoesLinesAndFiresConnectAndDisconnectOnce) {
  server_->SetActive(true);
  ASSERT_TRUE(server_->Active());
  ASSERT_GT(Port(), 0);
  LoopbackClient client;
  ASSERT_TRUE(client.Connect(Port()));
  // Both lines go out in one send and with different line ends. The second must wait in the
  // server's read buffer for the next work step, and both come back ending in CR LF.
  ASSERT_TRUE(client.Send("hello\r\nworld\n"));
  EXPECT_EQ(client.ReadLine(), "hello\r\n");
  EXPECT_EQ(client.ReadLine(), "world\r\n");
  EXPECT_EQ(connects_, 1);
  client.Close();  // the server's next read fails with the graceful close and ends the connection
  // The count and the list change at separate moments on the connection's thread, so both are
  // awaited.
  ASSERT_TRUE(WaitUntil([&] { return disconnects_ == 1 && Idle(); }));
  EXPECT_EQ(connects_, 1);
  EXPECT_TRUE(WaitUntil([&] { return server_->Scheduler()->LiveYarns().Count() == 1; }))
      << "only the listener's prepared yarn is left";
  EXPECT_TRUE(ListenErrors().empty());
}

// Threads that serve long connections never come back to accept: connections that come meanwhile
// get threads of their own, all of them, each one at once after the other.
TEST_F(ServerTest, ConnectionsThatComeWhileEveryThreadServesALongOneAreServed) {
  server_->SetActive(true);
  constexpr int kHeld = 6;
  constexpr int kLater = 5;
  std::vector<std::unique_ptr<LoopbackClient>> clients;
  // The first round opens 6 connections, the second 5 more while those 6 stay open, so 11 are
  // served at once in the end.
  for (int round = 0; round < 2; ++round) {
    const int count = round == 0 ? kHeld : kLater;
    for (int i = 0; i < count; ++i) {
      clients.push_back(std::make_unique<LoopbackClient>());
      ASSERT_TRUE(clients.back()->Connect(Port()));
    }
    // All of a round at once, answered while every earlier connection stays open.
    const auto started = std::chrono::steady_clock::now();
    // Only the connections of this round: in the second, 11 - 5 = 6, so indexes 6 to 10.
    for (std::size_t i = clients.size() - count; i < clients.size(); ++i) {
      ASSERT_TRUE(clients[i]->Send("line " + std::to_string(i) + "\n"));
    }
    for (std::size_t i = clients.size() - count; i < clients.size(); ++i) {
      EXPECT_EQ(clients[i]->ReadLine(std::chrono::seconds(10)), "line " + std::to_string(i) + "\r\n");
    }
    // The reads allow ten seconds, so an answer that comes late fails here, apart from one that
    // does not come at all.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
  }
  EXPECT_EQ(connects_, kHeld + kLater);
  EXPECT_TRUE(ListenErrors().empty());
}

// Threads that end their connections go back to wait in accept up to a limit: few where a
// thread comes back within moments, more where a handshake on each connection holds its thread.
TEST_F(ServerTest, ThreadsThatEndConnectionsWaitInAcceptUpToTheLimitOfTheirKind) {
  // Changes only the answer to whether a handshake comes first. The connections stay plain, so the
  // same echo serves both rounds, and only the limit on waiting threads differs.
  struct THandshakeFirstStack : TIdServerIOHandlerStack {
    bool HandshakeFirst() const override { return true; }
  };
  for (const bool handshakeFirst : {false, true}) {
    SCOPED_TRACE(handshakeFirst ? "handshake first" : "plain");
    THandshakeFirstStack handshakes;
    if (handshakeFirst) server_->SetIOHandler(&handshakes);
    server_->SetActive(true);
    constexpr int kHeld = 6;
    std::vector<std::unique_ptr<LoopbackClient>> clients;
    for (int i = 0; i < kHeld; ++i) {
      // One after the other, each answered: every thread serves one and at most one more waits.
      clients.push_back(std::make_unique<LoopbackClient>());
      ASSERT_TRUE(clients.back()->Connect(Port()));
      ASSERT_TRUE(clients.back()->Send("x\n"));
      ASSERT_EQ(clients.back()->ReadLine(std::chrono::seconds(10)), "x\r\n");
    }
    // Ends all six connections together, so their threads come back to accept at about the same
    // time and compete for the places there.
    clients.clear();
    const auto waiting =
        static_cast<std::size_t>(handshakeFirst ? TIdListenerThread::kMaxWaitingAcceptors
                                                : TIdListenerThread::kMaxWaitingPlainAcceptors);
    ASSERT_TRUE(WaitUntil([&] { return Idle(); }));
    EXPECT_TRUE(WaitUntil([&] { return server_->Scheduler()->LiveYarns().Count() == waiting; }))
        << server_->Scheduler()->LiveYarns().Count() << " threads wait in accept";
    // The handler object belongs to this round of the loop. The server is stopped and lets go of
    // it before it is destroyed.
    server_->SetActive(false);
    server_->SetIOHandler(nullptr);
  }
}

TEST_F(ServerTest, AcceptedConnectionsSendAtOnceWithoutNagle) {
  for (const bool nagle : {true, false}) {
    // Stays -1 if the handler is not a socket handler or the option cannot be read, which fails
    // for either setting.
    std::atomic<int> noDelay{-1};
    server_->OnConnect = [&noDelay](TIdContext& context) {
      auto* io = dynamic_cast<TIdIOHandlerSocket*>(context.Connection()->IOHandler());
      int value = -1;
      socklen_t length = sizeof value;
      if (io != nullptr && io->Binding()->Socket() != nullptr &&
          ::getsockopt(io->Binding()->Socket()->Fd(), IPPROTO_TCP, TCP_NODELAY, &value, &length) == 0) {
        noDelay = value != 0 ? 1 : 0;
      }
    };
    server_->SetUseNagle(nagle);
    server_->SetActive(true);
    LoopbackClient client;
    ASSERT_TRUE(client.Connect(Port()));
    ASSERT_TRUE(client.Send("x\n"));
    // The echo comes from the work step, which follows OnConnect, so the option has been read once
    // this line arrives.
    EXPECT_EQ(client.ReadLine(), "x\r\n");
    EXPECT_EQ(noDelay, nagle ? 0 : 1) << "Nagle " << nagle;
    // Stops the connections that could still run the handler before noDelay, which it refers to,
    // goes out of scope.
    server_->SetActive(false);
  }
}

TEST_F(ServerTest, ClientThatClosesAtOnceGetsOneConnectAndOneDisconnect) {
  server_->SetActive(true);
  for (int i = 1; i <= 3; ++i) {
    LoopbackClient client;
    ASSERT_TRUE(client.Connect(Port()));
    // The server may find the connection already closed when it gets to it; the connect event
    // still fires once and is matched by one disconnect.
    client.Close();
    ASSERT_TRUE(WaitUntil([&] { return disconnects_ == i && Idle(); }));
    EXPECT_EQ(connects_, i);
  }
}

TEST_F(ServerTest, MaxConnectionsClosesTheExtraClientAndServesTheNextOneLater) {
  server_->SetMaxConnections(1);
  server_->SetActive(true);
  LoopbackClient first;
  ASSERT_TRUE(first.Connect(Port()));
  // Makes sure that the first client holds the only place; otherwise either of the two could be
  // the one refused.
  ASSERT_TRUE(WaitUntil([&] { return connects_ == 1; }));

  LoopbackClient second;
  ASSERT_TRUE(second.Connect(Port())) << "the system accepts it";
  EXPECT_TRUE(second.WaitClosed()) << "the server closes it at once";
  EXPECT_EQ(connects_, 1) << "no event fires for a refused connection";

  ASSERT_TRUE(first.Send("still here\n"));
  EXPECT_EQ(first.ReadLine(), "still here\r\n");
  first.Close();
  // The place is free only when the context has left the list. Without this wait the third client
  // could be refused as well.
  ASSERT_TRUE(WaitUntil([&] { return disconnects_ == 1 && Idle(); }));

  LoopbackClient third;
  ASSERT_TRUE(third.Connect(Port()));
  ASSERT_TRUE(third.Send("third\n"));
  EXPECT_EQ(third.ReadLine(), "third\r\n");
  EXPECT_EQ(connects_, 2);
}

// Threads that accept at the same moment, on two bindings, cannot pass the limit together: the
// check and the registration are one step. A slow context factory widens the moment between them.
TEST_F(ServerTest, ConnectionLimitHoldsWhileManyThreadsAcceptAtOnce) {
  constexpr int kLimit = 3;
  constexpr int kClients = 24;
  constexpr int kConnectors = 4;
  TIdSocketHandle& second = server_->Bindings().AddBinding();
  second.SetIP("127.0.0.1");
  second.SetPort(0);
  std::atomic<int> live{0};
  std::atomic<int> peakLive{0};
  std::atomic<std::size_t> peakRegistered{0};
  server_->OnConnect = [&](TIdContext&) {
    ++connects_;
    // Passes the result of the increment itself, so the peak sees each level reached even if
    // another thread changes the counter right after.
    RaisePeak(peakLive, ++live);
  };
  server_->OnDisconnect = [&](TIdContext&) {
    --live;
    ++disconnects_;
  };
  server_->ContextKind = [&peakRegistered](std::unique_ptr<TIdTCPConnection> connection, TIdYarn* yarn,
                                           TIdContextThreadList* list) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    auto context = std::make_unique<TIdContext>(std::move(connection), yarn, list);
    // The context has entered the list in its constructor, so the count already includes it.
    RaisePeak(peakRegistered, list->Count());
    return context;
  };
  server_->SetMaxConnections(kLimit);
  server_->SetActive(true);
  // Read after the activation, because both bindings were set up with port 0.
  const int ports[] = {Port(), server_->Bindings()[1].Port()};

  std::vector<LoopbackClient> clients(kClients);
  std::atomic<int> connected{0};
  {
    std::vector<std::thread> connectors;
    for (int t = 0; t < kConnectors; ++t) {
      connectors.emplace_back([&, t] {
        // Each thread takes every fourth client: thread 1 takes 1, 5, 9 and so on up to 21. As the
        // step is even, threads 0 and 2 connect to the first binding and threads 1 and 3 to the
        // second, 12 clients each.
        for (int i = t; i < kClients; i += kConnectors) {
          if (clients[i].Connect(ports[i % 2])) ++connected;
        }
      });
    }
    for (std::thread& connector : connectors) connector.join();
  }
  ASSERT_EQ(connected, kClients) << "the system accepts them all";
  // The refused ones are closed at once; the admitted ones wait for a line that never comes.
  const auto closedCount = [&] {
    // The server sends nothing before it has received a line, so a client here becomes readable
    // only through the end of its connection.
    return std::count_if(clients.begin(), clients.end(),
                         [](const LoopbackClient& c) { return c.Readable(); });
  };
  // 24 - 3 = 21 clients must be closed while exactly 3 have fired their connect event.
  EXPECT_TRUE(WaitUntil([&] { return closedCount() == kClients - kLimit && connects_ == kLimit; }))
      << closedCount() << " closed, " << connects_ << " connected";
  EXPECT_LE(peakRegistered.load(), static_cast<std::size_t>(kLimit));
  EXPECT_LE(peakLive.load(), kLimit);
  EXPECT_EQ(server_->Contexts().Count(), static_cast<std::size_t>(kLimit));
  EXPECT_TRUE(ListenErrors().empty());
}

// At the limit a connection that waits between requests is asked to close and the new one takes
// its place; the closed one's statuses run on its own thread.
TEST_F(ServerTest, AtTheLimitAnIdleConnectionMakesRoomForANewOne) {
  WatchCloseEvents();
  server_->OnWorkStep = [](TIdContext& context) {
    TIdIOHandler* io = context.Connection()->IOHandler();
    // Idle covers only the wait for a line. Once a line is in, the connection is busy and no
    // candidate for closing until its answer is out.
    context.SetIdle(true);
    const std::string line = io->ReadTextLine();
    context.SetIdle(false);
    io->WriteTextLine(line);
  };
  server_->SetMaxConnections(2);
  server_->SetActive(true);
  std::vector<LoopbackClient> held(2);
  for (LoopbackClient& client : held) ASSERT_TRUE(client.Connect(Port()));
  const auto allIdle = [&] {
    // The locked list is held until the lambda returns, so no context can leave it and be
    // destroyed while its flag is read.
    auto contexts = server_->Contexts().LockList();
    return contexts->size() == 2 &&
           std::all_of(contexts->begin(), contexts->end(), [](const TIdContext* c) { return c->Idle(); });
  };
  // Both must be waiting before the newcomer arrives, or there might be no idle connection to give
  // up its place.
  ASSERT_TRUE(WaitUntil(allIdle));

  LoopbackClient newcomer;
  ASSERT_TRUE(newcomer.Connect(Port()));
  ASSERT_TRUE(newcomer.Send("newcomer\n"));
  EXPECT_EQ(newcomer.ReadLine(), "newcomer\r\n");
  ASSERT_TRUE(WaitUntil([&] { return held[0].Readable() || held[1].Readable(); }));
  // Which of the two makes room is not fixed. Neither has been sent anything, so the readable one
  // is the one that was closed.
  LoopbackClient& closed = held[0].Readable() ? held[0] : held[1];
  LoopbackClient& kept = held[0].Readable() ? held[1] : held[0];
  EXPECT_TRUE(closed.WaitClosed());
  ASSERT_TRUE(kept.Send("kept\n"));
  EXPECT_EQ(kept.ReadLine(), "kept\r\n");
  // The two that remain are the kept connection and the newcomer.
  ASSERT_TRUE(WaitUntil([&] { return disconnects_ == 1 && server_->Contexts().Count() == 2; }));
  EXPECT_EQ(connects_, 3);
  EXPECT_EQ(CloseEvents(), kOneClose);
}

// Several threads close one connection at once (the operator's disconnect, and the stop) while its
// own thread waits in a read or a write: the close with its statuses runs once, on that thread.
TEST_F(ServerTest, ConcurrentClosersEndAConnectionOnceOnItsOwnThread) {
  constexpr int kClosers = 4;
  struct Case {
    const char* name;
    bool writing;
    bool stopToo;
  };
  const std::string block(64 * 1024, 'w');
  // The connect and disconnect counters run on over the cases, so each case expects them to equal
  // its round.
  int round = 0;
  for (const Case& test : {Case{"reading", false, false}, Case{"writing", true, false},
                           Case{"reading, while the server stops", false, true}}) {
    SCOPED_TRACE(test.name);
    ++round;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      closeEvents_.clear();
    }
    WatchCloseEvents();
    server_->OnWorkStep = [&test, &block](TIdContext& context) {
      TIdIOHandler* io = context.Connection()->IOHandler();
      if (test.writing) {
        // Has no exit of its own; the loop ends when the closed connection makes the write raise.
        for (;;) io->WriteText(block);  // the client stops reading: the send blocks
      }
      io->ReadTextLine();
    };
    server_->SetActive(true);
    LoopbackClient client;
    ASSERT_TRUE(client.Connect(Port(), false, 4096));
    ASSERT_TRUE(WaitUntil([&] { return connects_ == round; }));
    if (test.writing) {
      // Readable data shows that the work step has begun to write, so the closers meet a
      // connection in the middle of sending.
      ASSERT_TRUE(WaitUntil([&] { return client.Readable(); })) << "it writes";
    }
    // The snapshot supplies the id by which the closers name the connection.
    const std::vector<TIdConnectionInfo> live = server_->ConnectionSnapshot();
    ASSERT_EQ(live.size(), 1u);

    std::atomic<bool> go{false};
    std::atomic<int> found{0};
    std::vector<std::thread> closers;
    for (int i = 0; i < kClosers; ++i) {
      // The threads spin until go is set, so their calls come as close together as possible
      // instead of one after another as the threads start.
      closers.emplace_back([&] {
        while (!go.load()) std::this_thread::yield();
        // The result tells whether the connection was still known. Closers that come after its end
        // find nothing, so at least one success is expected and not four.
        if (server_->CloseConnectionById(live[0].Id)) ++found;
      });
    }
    go = true;
    // Runs on the test's thread at the same time as the closers, which makes the stop a fifth one.
    if (test.stopToo) server_->SetActive(false);
    for (std::thread& closer : closers) closer.join();
    // The stop may end the connection before any closer looks for it.
    if (!test.stopToo) {
      EXPECT_GE(found, 1);
    }
    EXPECT_TRUE(client.WaitClosed());
    ASSERT_TRUE(WaitUntil([&] { return disconnects_ == round && Idle(); }));
    EXPECT_EQ(CloseEvents(), kOneClose);
    // Leaves the server inactive for the next case; where the stop has already run, this does
    // nothing.
    server_->SetActive(false);
  }
}

TEST_F(ServerTest, SecondBindingOnTheSamePortFailsAndRollsBack) {
  // Without the reuse option the second bind fails; with it (the default here) both bind and the
  // second fails to listen. Either way the bind error reaches the caller and nothing is left open.
  for (TIdReuseSocket reuse : {TIdReuseSocket::rsFalse, TIdReuseSocket::rsOSDependent}) {
    SCOPED_TRACE(static_cast<int>(reuse));
    server_->Bindings().Clear();
    // A known port is needed here: with 0 the system would give each binding a port of its own and
    // the two would not collide.
    const int port = FindFreeLoopbackPort();
    ASSERT_GT(port, 0);
    for (int i = 0; i < 2; ++i) {
      TIdSocketHandle& binding = server_->Bindings().AddBinding();
      binding.SetIP("127.0.0.1");
      binding.SetPort(port);
    }
    server_->SetReuseSocket(reuse);
    try {
      server_->SetActive(true);
      FAIL() << "expected EIdCouldNotBindSocket";
    } catch (const EIdCouldNotBindSocket& error) {
      EXPECT_STREQ(error.what(), "Could not bind socket. Address and port are already in use.");
    }
    EXPECT_FALSE(server_->Active());
    EXPECT_FALSE(server_->Bindings()[0].HasSocket()) << "the first binding's socket was released";
    // The scheduler is made during activation, so undoing the activation must take it away again;
    // otherwise it would look like one set by the user.
    EXPECT_EQ(server_->Scheduler(), nullptr) << "the server-made scheduler went with the roll-back";
    EXPECT_TRUE(server_->OwnsIOHandler()) << "the server-made handler stays";

    // The port is free again: one binding on it activates.
    server_->Bindings().Delete(1);
    server_->SetActive(true);
    EXPECT_EQ(Port(), port);
    LoopbackClient client;
    ASSERT_TRUE(client.Connect(port));
    ASSERT_TRUE(client.Send("again\n"));
    EXPECT_EQ(client.ReadLine(), "again\r\n");
    server_->SetActive(false);
  }
}

TEST_F(ServerTest, FailedBindFiresNoAfterBind) {
  const int port = FindFreeLoopbackPort();
  // Both bindings get the same fixed port, so the first one binds and its twin then fails. The
  // event must stay away although one binding had succeeded.
  server_->Bindings()[0].SetPort(port);
  TIdSocketHandle& twin = server_->Bindings().AddBinding();
  twin.SetIP("127.0.0.1");
  twin.SetPort(port);
  server_->SetReuseSocket(TIdReuseSocket::rsFalse);
  std::atomic<int> afterBind{0};
  server_->OnAfterBind = [&](TIdBaseComponent&) { ++afterBind; };
  EXPECT_THROW(server_->SetActive(true), EIdCouldNotBindSocket);
  EXPECT_EQ(afterBind, 0);
  server_->Bindings().Delete(1);
  server_->SetActive(true);
  EXPECT_EQ(afterBind, 1);
}

TEST_F(ServerTest, DeactivationClosesIdleConnectionsAndFiresEachDisconnectFirst) {
  server_->SetActive(true);
  std::vector<LoopbackClient> clients(3);
  for (LoopbackClient& client : clients) ASSERT_TRUE(client.Connect(Port()));
  // A connection that has not passed its connect step would fire no disconnect, so all three are
  // awaited before the stop.
  ASSERT_TRUE(WaitUntil([&] { return connects_ == 3; }));

  const auto start = std::chrono::steady_clock::now();
  server_->SetActive(false);
  const auto took = std::chrono::steady_clock::now() - start;
  // Read without waiting, because the deactivation itself has to wait for these events.
  EXPECT_EQ(disconnects_, 3) << "every OnDisconnect ran before the deactivation returned";
  EXPECT_LT(took, std::chrono::seconds(5));
  EXPECT_FALSE(server_->Active());
  EXPECT_EQ(server_->Scheduler(), nullptr);
  for (LoopbackClient& client : clients) EXPECT_TRUE(client.WaitClosed());
  EXPECT_TRUE(WaitUntil([&] { return Idle(); }));

  // Setting it false again does nothing; the bindings keep their settings for the next activation.
  server_->SetActive(false);
  server_->SetActive(true);
  LoopbackClient client;
  ASSERT_TRUE(client.Connect(Port()));
  ASSERT_TRUE(client.Send("back\n"));
  EXPECT_EQ(client.ReadLine(), "back\r\n");
}

TEST_F(ServerTest, MaxThreadsRefusesToAcceptUntilAThreadEnds) {
  TIdSchedulerOfThreadDefault scheduler;
  scheduler.SetMaxThreads(1);
  server_->SetScheduler(&scheduler);
  server_->SetActive(true);
  // Live yarns may reach MaxThreads + 1: two connections are served at once.
  std::vector<LoopbackClient> served(2);
  for (LoopbackClient& client : served) ASSERT_TRUE(client.Connect(Port()));
  ASSERT_TRUE(WaitUntil([&] { return connects_ == 2; }));

  // A connection left waiting while both threads serve asks for a third thread, which is refused.
  LoopbackClient waiting;
  ASSERT_TRUE(waiting.Connect(Port())) << "waits in the system's queue";
  // Sent before the server has accepted the connection; the system keeps the line until a thread
  // reads it.
  ASSERT_TRUE(waiting.Send("waiting\n"));
  ASSERT_TRUE(WaitUntil([&] { return !ListenErrors().empty(); }));
  EXPECT_EQ(ListenErrors().front(),
            "EIdSchedulerMaxThreadsExceeded: The maximum number of threads for this scheduler is exceeded.");
  // An empty string means that no line came within the 300 ms.
  EXPECT_EQ(waiting.ReadLine(std::chrono::milliseconds(300)), "") << "not accepted while at the limit";
  EXPECT_EQ(connects_, 2);

  // Ending one served connection frees a thread, which can then take the waiting client. The
  // listener has to keep trying after its error for this to work.
  served[0].Close();
  EXPECT_EQ(waiting.ReadLine(), "waiting\r\n") << "accepted once a connection thread ended";
  EXPECT_EQ(connects_, 3);
  server_->SetActive(false);
  EXPECT_EQ(server_->Scheduler(), &scheduler) << "a scheduler set from outside stays";
  // The scheduler is local and ends before the fixture's server, so the server gives it up here
  // while both exist.
  server_->SetScheduler(nullptr);
}

TEST_F(ServerTest, ConnectStepFailureEndsTheConnectionWithoutDisconnect) {
  server_->OnConnect = [this](TIdContext&) {
    ++connects_;
    throw EIdException("refused in the connect step");
  };
  server_->SetActive(true);
  LoopbackClient client;
  ASSERT_TRUE(client.Connect(Port()));
  ASSERT_TRUE(client.Send("ignored\n"));
  EXPECT_TRUE(client.WaitClosed());
  // Live yarns falling back to 1 shows that the failed connection's thread has ended, so the
  // disconnect count checked below is final.
  ASSERT_TRUE(WaitUntil([&] { return Idle() && server_->Scheduler()->LiveYarns().Count() == 1; }));
  EXPECT_EQ(connects_, 1);
  EXPECT_EQ(disconnects_, 0);
  EXPECT_TRUE(ListenErrors().empty()) << "connection errors never reach the server's events";
}

TEST_F(ServerTest, WorkStepFailureStillFiresDisconnect) {
  // Raised in the first work step, after a completed connect step; that is what makes the
  // disconnect event due here, unlike after a failed connect.
  server_->OnWorkStep = [](TIdContext&) { throw EIdException("work failed"); };
  server_->SetActive(true);
  LoopbackClient client;
  ASSERT_TRUE(client.Connect(Port()));
  EXPECT_TRUE(client.WaitClosed());
  ASSERT_TRUE(WaitUntil([&] { return disconnects_ == 1 && Idle(); }));
  EXPECT_EQ(connects_, 1);
}

/// Gives every connection an intercept that upper-cases what it receives and records its life.
class UpperCaseIntercepts : public TIdServerIntercept {
 public:
  // Makes a new intercept for each call. Its handlers and its destructor write to this factory's
  // journal, so the factory must outlive the intercepts it gives out.
  std::unique_ptr<TIdConnectionIntercept> Accept(TIdComponent*) override {
    auto intercept = std::make_unique<Recording>(*this);
    intercept->OnConnect = [this](TIdConnectionIntercept&) { Add("intercept connect"); };
    intercept->OnDisconnect = [this](TIdConnectionIntercept&) { Add("intercept disconnect"); };
    intercept->OnReceive = [](TIdConnectionIntercept&, TIdBytes& bytes) {
      for (auto& byte : bytes) byte = static_cast<std::uint8_t>(UpCaseChar(static_cast<char>(byte)));
    };
    return intercept;
  }
  // Entries come from the connection's thread while the test body reads the journal, hence the
  // lock here and in Journal.
  void Add(std::string entry) {
    std::lock_guard<std::mutex> lock(mutex_);
    journal_.push_back(std::move(entry));
  }
  std::vector<std::string> Journal() {
    std::lock_guard<std::mutex> lock(mutex_);
    return journal_;
  }

 private:
  class Recording : public TIdConnectionIntercept {
   public:
    explicit Recording(UpperCaseIntercepts& owner) : owner_(owner) {}
    ~Recording() override { owner_.Add("intercept gone"); }

   private:
    UpperCaseIntercepts& owner_;
  };
  std::mutex mutex_;
  std::vector<std::string> journal_;
};

TEST_F(ServerTest, InterceptFactoryGivesEachConnectionItsOwnIntercept) {
  UpperCaseIntercepts intercepts;
  server_->SetIntercept(&intercepts);
  server_->OnConnect = [&](TIdContext&) { intercepts.Add("OnConnect"); };
  server_->OnDisconnect = [&](TIdContext&) {
    intercepts.Add("OnDisconnect");
    ++disconnects_;
  };
  server_->SetActive(true);
  LoopbackClient client;
  ASSERT_TRUE(client.Connect(Port()));
  ASSERT_TRUE(client.Send("quiet words\n"));
  EXPECT_EQ(client.ReadLine(), "QUIET WORDS\r\n");
  client.Close();
  ASSERT_TRUE(WaitUntil([&] { return disconnects_ == 1 && Idle(); }));
  // At both ends the intercept comes first: it connects before OnConnect and disconnects before
  // OnDisconnect.
  EXPECT_EQ(intercepts.Journal(),
            (std::vector<std::string>{"intercept connect", "OnConnect", "intercept disconnect",
                                      "OnDisconnect", "intercept gone"}));
  // The intercept factory is local to this test, so the server is stopped and lets go of it before
  // it is destroyed.
  server_->SetActive(false);
  server_->SetIntercept(nullptr);
}

TEST_F(ServerTest, SchedulerChangesOnlyWhileInactive) {
  server_->SetActive(true);
  server_->SetActive(true);  // nothing the second time
  ASSERT_NE(server_->Scheduler(), nullptr);
  EXPECT_TRUE(server_->OwnsScheduler());
  // The name is made from the server's own, "Srv", followed by "Scheduler".
  EXPECT_EQ(server_->Scheduler()->Name(), "SrvScheduler");
  TIdSchedulerOfThreadDefault other;
  try {
    server_->SetScheduler(&other);
    FAIL() << "expected EIdException";
  } catch (const EIdException& error) {
    EXPECT_STREQ(error.what(), "Cannot change the scheduler while the server is Active.");
  }
  server_->SetActive(false);

  // Inactive: a set scheduler replaces (and the server forgets it when it is destroyed elsewhere).
  {
    TIdSchedulerOfThreadDefault scoped;
    server_->SetScheduler(&scoped);
    EXPECT_EQ(server_->Scheduler(), &scoped);
    EXPECT_FALSE(server_->OwnsScheduler());
    EXPECT_EQ(server_->IOHandler()->Scheduler(), &scoped) << "passed on to the server handler";
  }
  // The scheduler was destroyed at the end of the block while still set; the server has to drop
  // its pointer by itself, without a call from the test.
  EXPECT_EQ(server_->Scheduler(), nullptr);
}

TEST_F(ServerTest, DefaultBindingsListenOnIPv4AndIPv6WithNumberedListeners) {
  // With no bindings left, the activation makes default ones from the default port; 0 again lets
  // the system choose.
  server_->Bindings().Clear();
  server_->SetDefaultPort(0);
  std::mutex mutex;
  std::vector<std::string> names;
  // Called on the listener threads, so the names are collected under a lock.
  server_->OnBeforeListenerRun = [&](TIdThread& thread) {
    std::lock_guard<std::mutex> lock(mutex);
    names.push_back(thread.DebugName());
  };
  server_->SetActive(true);
  const bool ipv6 = IdIPv6Available();
  ASSERT_EQ(server_->Bindings().Count(), ipv6 ? 2 : 1);
  EXPECT_EQ(server_->Bindings()[0].IPVersion(), TIdIPVersion::Id_IPv4);
  ASSERT_TRUE(WaitUntil([&] {
    std::lock_guard<std::mutex> lock(mutex);
    return names.size() == (ipv6 ? 2u : 1u);
  }));
  {
    std::lock_guard<std::mutex> lock(mutex);
    // The listeners may start in either order, so the names are sorted before they are compared by
    // position.
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names[0], "Srv Listener #1");
    if (ipv6) {
      EXPECT_EQ(names[1], "Srv Listener #2");
    }
  }
  LoopbackClient v4;
  ASSERT_TRUE(v4.Connect(server_->Bindings()[0].Port()));
  ASSERT_TRUE(v4.Send("four\n"));
  EXPECT_EQ(v4.ReadLine(), "four\r\n");
  if (ipv6) {
    EXPECT_EQ(server_->Bindings()[1].IPVersion(), TIdIPVersion::Id_IPv6);
    LoopbackClient v6;
    // The second argument asks for a connection over IPv6.
    ASSERT_TRUE(v6.Connect(server_->Bindings()[1].Port(), true));
    ASSERT_TRUE(v6.Send("six\n"));
    EXPECT_EQ(v6.ReadLine(), "six\r\n");
  }
}

TEST_F(ServerTest, DestroyingAnActiveServerStopsEverything) {
  server_->SetActive(true);
  std::vector<LoopbackClient> clients(2);
  for (LoopbackClient& client : clients) ASSERT_TRUE(client.Connect(Port()));
  // Both connect steps must be over before the server goes, since only then is a disconnect due
  // for each.
  ASSERT_TRUE(WaitUntil([&] { return connects_ == 2; }));
  server_.reset();
  // Checked at once: the destructor must not return before both events have run.
  EXPECT_EQ(disconnects_, 2);
  for (LoopbackClient& client : clients) EXPECT_TRUE(client.WaitClosed());
}

}  // namespace
}  // namespace httpserver
