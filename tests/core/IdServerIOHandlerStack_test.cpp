/*
 * Runs AcceptClient on a listener thread over a loopback socket and checks how it ends: with an
 * open handler for a new connection, or with null once its thread is stopped or its listening
 * socket released. AcceptThread passes the outcome back through futures, so the test thread can
 * wait with a time limit. The last test checks which handlers are created and needs no connection.
 */
#include "core/IdServerIOHandlerStack.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>

#include "core/IdIOHandlerStack.h"
#include "core/IdSSL.h"
#include "core/IdThread.h"

namespace httpserver {
namespace {

using namespace std::chrono_literals;

// A handler kind that counts its destructions.
std::atomic<int> gHandlersDestroyed{0};
class CountedHandler : public TIdIOHandlerStack {
 public:
  ~CountedHandler() override { ++gHandlersDestroyed; }
};

// A listener thread that runs one AcceptClient and reports its result.
class AcceptThread : public TIdThread {
 public:
  AcceptThread(TIdServerIOHandler& serverHandler, TIdSocketHandle& listening)
      : TIdThread(true, false, "accept test"), serverHandler_(serverHandler), listening_(listening) {}
  // Joins here, while the promises and references that RunStep uses still exist; by the time the
  // base destructor runs, these members are gone.
  ~AcceptThread() override { TerminateAndWaitFor(); }

  // A promise gives out its future once, so Entered and Result may each be called a single time
  // per thread.
  std::future<void> Entered() { return entered_.get_future(); }
  std::future<std::unique_ptr<TIdIOHandler>> Result() { return result_.get_future(); }

 protected:
  void RunStep() override {
    // Signalled just before the call, so it shows that the thread got here, not that the accept is
    // already waiting.
    entered_.set_value();
    try {
      result_.set_value(serverHandler_.AcceptClient(listening_, *this, nullptr));
    } catch (...) {
      // Moves the exception to the test thread, where the future's get raises it again.
      result_.set_exception(std::current_exception());
    }
    // One pass only: a second RunStep would set the same promises again and raise
    // std::future_error.
    Terminate();
  }

 private:
  TIdServerIOHandler& serverHandler_;
  TIdSocketHandle& listening_;
  std::promise<void> entered_;
  std::promise<std::unique_ptr<TIdIOHandler>> result_;
};

// Declare it before the AcceptThread that uses it: the thread is then joined first, while the
// socket and the server handler it refers to are still alive.
struct ListeningServer {
  TIdSocketHandle listening;
  TIdServerIOHandlerStack serverHandler;
  ListeningServer() {
    listening.SetIP("127.0.0.1");
    listening.OpenSocket();
    // No port was set, so the system chooses one in the bind, and the tests read it back through
    // Port().
    listening.BindLocal();
    listening.ListenOn(15);
    serverHandler.ConnectionHandlerClass = [] { return std::make_unique<CountedHandler>(); };
  }
};

TEST(IdServerIOHandlerStack, AcceptClientReturnsAnOpenHandlerOnTheAcceptedSocket) {
  ListeningServer s;
  AcceptThread thread(s.serverHandler, s.listening);
  auto result = thread.Result();
  thread.StartThread();
  TIdIOHandlerStack client;
  client.SetHost("127.0.0.1");
  client.SetPort(s.listening.Port());
  client.OpenTransport();
  ASSERT_EQ(result.wait_for(10s), std::future_status::ready);
  std::unique_ptr<TIdIOHandler> accepted = result.get();
  ASSERT_NE(accepted, nullptr);
  auto* socketHandler = dynamic_cast<TIdIOHandlerStack*>(accepted.get());
  ASSERT_NE(socketHandler, nullptr);
  EXPECT_TRUE(socketHandler->IsOpen());
  EXPECT_EQ(socketHandler->Binding()->Port(), s.listening.Port());
  // The accepted side's remote port is the client's local port, which proves that both ends belong
  // to the same connection.
  EXPECT_EQ(socketHandler->Binding()->RemotePort(), client.Binding()->Port());
  client.WriteTextLine("ping");
  EXPECT_EQ(accepted->ReadTextLine(), "ping");
}

// The listener's accept wait is sliced so that a stopped listener thread gets none back, and the
// handler prepared for the connection is destroyed.
// The accept waits in the system; a stop is seen when it returns: here at the listening socket's time
// limit, as the server sets one.
TEST(IdServerIOHandlerStack, AcceptClientGivesUpOnceItsThreadIsStopped) {
  ListeningServer s;
  // Nobody connects in this test, so the accept returns only at this limit. 600 ms is longer than
  // the 300 ms check below, which must still find the thread waiting.
  ASSERT_TRUE(s.listening.Socket()->SetReceiveLimit(600));
  AcceptThread thread(s.serverHandler, s.listening);
  auto entered = thread.Entered();
  auto result = thread.Result();
  // The counter is global and keeps its value between tests, so only the difference counts.
  const int destroyedBefore = gHandlersDestroyed.load();
  thread.StartThread();
  ASSERT_EQ(entered.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(result.wait_for(300ms), std::future_status::timeout);  // waiting: nobody connects
  thread.StopThread();
  ASSERT_EQ(result.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(result.get(), nullptr);
  // The one handler made ahead for the connection that never came.
  EXPECT_EQ(gHandlersDestroyed.load(), destroyedBefore + 1);
  EXPECT_TRUE(s.listening.HasSocket());  // the stop alone leaves the listening socket alone
}

// No receive limit is set here, so the release alone has to end the accept.
TEST(IdServerIOHandlerStack, AcceptClientGivesUpWhenItsListeningSocketIsReleased) {
  ListeningServer s;
  AcceptThread thread(s.serverHandler, s.listening);
  auto entered = thread.Entered();
  auto result = thread.Result();
  thread.StartThread();
  ASSERT_EQ(entered.wait_for(10s), std::future_status::ready);
  // The release can land just before the accept begins or while it waits; the result must be null
  // either way.
  s.listening.ReleaseSocket();
  ASSERT_EQ(result.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(result.get(), nullptr);
}

TEST(IdServerIOHandlerStack, MakesStackHandlersAndTheBaseMakesNone) {
  TIdServerIOHandlerStack stack;
  std::unique_ptr<TIdIOHandler> handler = stack.NewClientHandler();
  ASSERT_NE(dynamic_cast<TIdIOHandlerStack*>(handler.get()), nullptr);
  EXPECT_FALSE(handler->IsOpen());
  EXPECT_EQ(dynamic_cast<TIdSSLIOHandlerSocketBase*>(handler.get()), nullptr);  // plain, not TLS-capable

  TIdServerIOHandler base;
  EXPECT_EQ(base.NewClientHandler(), nullptr);
  TIdSocketHandle listening;
  // Never started: it only fills the thread argument. The base returns null although `listening`
  // has no socket at all.
  AcceptThread thread(base, listening);
  EXPECT_EQ(base.AcceptClient(listening, thread, nullptr), nullptr);
}

}  // namespace
}  // namespace httpserver
