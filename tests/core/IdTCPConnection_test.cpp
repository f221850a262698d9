/*
 * Tests a connection over a scripted handler instead of a socket, so that input, the peer's close
 * and shutdown requests come exactly when a test wants them. The cases cover who owns the handler,
 * when the connection counts as connected and what a close reports. CloseConnection does the
 * closing and runs the callbacks on its caller's thread, whereas RequestClose only records the
 * request and wakes the handler. Handler and connection can each be destroyed first, and the one
 * that remains must forget the other.
 */
#include "core/IdTCPConnection.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "support/ScriptedIOHandler.h"

namespace httpserver {
namespace {

using namespace std::chrono_literals;
using testing::TScriptedIOHandler;

/// A scripted handler that tells when it is destroyed.
class NoticeHandler : public TScriptedIOHandler {
 public:
  explicit NoticeHandler(bool& destroyed) : destroyed_(destroyed) {}
  // Writes through a reference, so the flag must be declared before whatever owns the handler.
  ~NoticeHandler() override { destroyed_ = true; }

 private:
  bool& destroyed_;
};

TEST(IdTCPConnection, WithoutHandlerItIsNotConnectedAndClosingDoesNothing) {
  TIdTCPConnection connection;
  int disconnected = 0;
  connection.OnDisconnected = [&](TIdBaseComponent&) { ++disconnected; };
  EXPECT_FALSE(connection.IsConnected());
  // The argument decides what a missing handler means: false lets it pass silently, true raises
  // "Not Connected".
  EXPECT_NO_THROW(connection.CheckPeerClosed(false));
  try {
    connection.CheckPeerClosed(true);
    FAIL() << "expected EIdException";
  } catch (const EIdException& error) {
    EXPECT_STREQ(error.what(), "Not Connected");
  }
  connection.CloseConnection(true);
  // With no handler there was nothing to close, so even a direct call to CloseConnection raises no
  // event.
  EXPECT_EQ(disconnected, 0);
}

TEST(IdTCPConnection, CloseConnectionClosesAnOpenHandlerOnce) {
  TIdTCPConnection connection;
  TScriptedIOHandler handler;
  // A raw pointer lends the handler to the connection, while the unique_ptr form used further down
  // hands over ownership.
  connection.SetIOHandler(&handler);
  EXPECT_FALSE(connection.OwnsHandler());
  std::vector<std::string> seen;
  connection.OnStatus = [&](TIdComponent&, TIdStatus, const std::string& text) { seen.push_back(text); };
  connection.OnDisconnected = [&](TIdBaseComponent& sender) {
    EXPECT_EQ(&sender, &connection);
    seen.push_back("OnDisconnected");
  };
  handler.AddData("pending\n");
  EXPECT_TRUE(connection.IsConnected());
  connection.CloseConnection(false);
  connection.CloseConnection(true);  // the handler is no longer open: nothing happens
  // OnDisconnected comes between the two statuses, and the second CloseConnection adds nothing to
  // the list.
  EXPECT_EQ(seen, (std::vector<std::string>{"Disconnecting.", "OnDisconnected", "Disconnected."}));
  EXPECT_EQ(handler.CloseCount(), 1);
  EXPECT_FALSE(handler.IsOpen());
}

// Another thread only asks for the close: it wakes the transport and the first request wins. The
// statuses and OnDisconnected come once, from the connection's own CloseConnection, also when the
// read the request woke has closed the transport already.
TEST(IdTCPConnection, RequestedCloseRunsOnceOnTheClosingCall) {
  // Runs twice: first with the transport still open when CloseConnection is called, then with it
  // already closed by a read.
  for (const bool readNoticedFirst : {false, true}) {
    SCOPED_TRACE(readNoticedFirst ? "the woken read closed the transport" : "still open");
    TIdTCPConnection connection;
    TScriptedIOHandler handler;
    connection.SetIOHandler(&handler);
    std::vector<std::string> seen;
    const std::thread::id own = std::this_thread::get_id();
    connection.OnStatus = [&](TIdComponent&, TIdStatus, const std::string& text) {
      EXPECT_EQ(std::this_thread::get_id(), own);
      seen.push_back(text);
    };
    connection.OnDisconnected = [&](TIdBaseComponent&) {
      EXPECT_EQ(std::this_thread::get_id(), own);
      seen.push_back("OnDisconnected");
    };
    // Both start with the opposite of the expected value, so a result that was never stored fails
    // the checks.
    bool first = false;
    bool second = true;
    std::thread closer([&] {
      first = connection.RequestClose();
      second = connection.RequestClose();
    });
    // The join makes the closer's writes visible here, so plain bools are enough and `seen` needs
    // no lock.
    closer.join();
    EXPECT_TRUE(first);
    EXPECT_FALSE(second) << "one closer wins";
    EXPECT_TRUE(connection.CloseRequested());
    EXPECT_TRUE(handler.ShutdownRequested());
    EXPECT_TRUE(seen.empty()) << "nothing ran on the requesting thread";
    EXPECT_EQ(handler.CloseCount(), 0) << "the transport stays for its own thread to close";

    if (readNoticedFirst) {
      // Plays the read that the request woke: the fill meets the scripted close and closes the
      // transport before CloseConnection is reached.
      handler.AddClose();
      handler.FillInputBuffer(false, TIdTimeout::None(), false);
      ASSERT_FALSE(handler.IsOpen());
    }
    // In the second pass the handler is no longer open, and the pending request is what still
    // makes this call report the close. The call also clears the request, so the one after it does
    // nothing.
    connection.CloseConnection(false);
    connection.CloseConnection(false);
    EXPECT_EQ(seen, (std::vector<std::string>{"Disconnecting.", "OnDisconnected", "Disconnected."}));
    EXPECT_EQ(handler.CloseCount(), 1);
    EXPECT_FALSE(connection.CloseRequested());
    EXPECT_FALSE(connection.RequestClose()) << "nothing left to close";
  }
}

TEST(IdTCPConnection, CheckPeerClosedRaisesOnceThePeerHasClosedAndEverythingIsRead) {
  TIdTCPConnection connection;
  TScriptedIOHandler handler;
  connection.SetIOHandler(&handler);
  handler.AddData("ab").AddClose();
  // Each fill takes one scripted step: the first brings in "ab", the second meets the peer's
  // close.
  handler.FillInputBuffer(false, TIdTimeout::None(), false);
  handler.FillInputBuffer(false, TIdTimeout::None(), false);
  EXPECT_NO_THROW(connection.CheckPeerClosed(true)) << "unread input keeps the connection readable";
  // Taking the last input is what changes the answer: the same check passes before this line and
  // raises after it.
  EXPECT_EQ(handler.TakeAllInput(), "ab");
  EXPECT_THROW(connection.CheckPeerClosed(true), EIdConnClosedGracefully);
  EXPECT_FALSE(connection.IsConnected());
}

TEST(IdTCPConnection, OwnedHandlerGoesWithTheConnectionOrItsReplacement) {
  // The flags live outside the block because the handlers write to them as the block ends.
  bool firstGone = false;
  bool secondGone = false;
  {
    TIdTCPConnection connection;
    connection.SetIOHandler(std::make_unique<NoticeHandler>(firstGone));
    EXPECT_TRUE(connection.OwnsHandler());
    connection.SetIOHandler(std::make_unique<NoticeHandler>(secondGone));
    EXPECT_TRUE(firstGone) << "replacing an owned handler destroys it";
    EXPECT_FALSE(secondGone);
  }
  EXPECT_TRUE(secondGone);
}

TEST(IdTCPConnection, BorrowedHandlerForwardsWorkAndIsForgottenWhenDestroyed) {
  TIdTCPConnection connection;
  std::vector<std::string> work;
  connection.OnWorkBegin = [&](TIdComponent&, TWorkMode, std::int64_t max) {
    work.push_back("begin " + std::to_string(max));
  };
  connection.OnWork = [&](TIdComponent&, TWorkMode, std::int64_t count) {
    work.push_back("work " + std::to_string(count));
  };
  connection.OnWorkEnd = [&](TIdComponent&, TWorkMode) { work.push_back("end"); };
  {
    TScriptedIOHandler handler;
    connection.SetIOHandler(&handler);
    EXPECT_EQ(handler.WorkForwardTo(), &connection);
    // Work begun on the handler reaches the connection's events: the maximum of 5 gives "begin 5",
    // and the 5 bytes of "hello" give "work 5".
    handler.BeginWork(TWorkMode::wmWrite, 5);
    handler.WriteText("hello");
    handler.EndWork(TWorkMode::wmWrite);
  }
  EXPECT_EQ(work, (std::vector<std::string>{"begin 5", "work 5", "end"}));
  // The handler was destroyed first, at the end of the block; a pointer kept here would dangle.
  EXPECT_EQ(connection.IOHandler(), nullptr) << "told of the handler's destruction";
  EXPECT_FALSE(connection.IsConnected());
}

TEST(IdTCPConnection, DestructionClosesABorrowedHandlerAndStopsItsForwarding) {
  TScriptedIOHandler handler;
  {
    TIdTCPConnection connection;
    connection.SetIOHandler(&handler);
  }
  // A lent handler is closed but not destroyed. Its forwarding target has to be cleared as well,
  // because later work would otherwise be reported to a connection that no longer exists.
  EXPECT_EQ(handler.CloseCount(), 1);
  EXPECT_EQ(handler.WorkForwardTo(), nullptr);
}

}  // namespace
}  // namespace httpserver
