#include "core/IdIOHandlerStack.h"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "core/IdBandwidthLimits.h"
#include "core/IdIntercept.h"
#include "platform/Classes.h"
#include "support/TempHome.h"

namespace httpserver {
namespace {

using namespace std::chrono_literals;

// A loopback connection: `client` connects outbound through OpenTransport, `server` is accepted.
struct Connection {
  TIdSocketHandle listener;
  TIdIOHandlerStack server;
  TIdIOHandlerStack client;
  Connection() {
    listener.SetIP("127.0.0.1");
    listener.OpenSocket();
    listener.BindLocal();
    listener.ListenOn(15);
    client.SetHost("127.0.0.1");
    client.SetPort(listener.Port());
    client.OpenTransport();
    server.OpenTransport();
    EXPECT_TRUE(server.Binding()->AcceptFrom(listener));
  }
};

bool IsOpenDescriptor(int fd) {
  return fcntl(fd, F_GETFD) != -1;
}

// Runs `call` on another thread and fails, instead of hanging, if it does not return in time; a call
// still blocked then is freed by closing `handler`'s transport.
template <typename Result>
Result WithinDeadline(TIdIOHandler& handler, std::function<Result()> call) {
  auto future = std::async(std::launch::async, std::move(call));
  if (future.wait_for(10s) != std::future_status::ready) {
    ADD_FAILURE() << "the call blocked";
    handler.CloseTransport();
  }
  return future.get();
}

// Runs `call` and returns the class and message of what it raised ("" when nothing).
std::string RaisedBy(const std::function<void()>& call) {
  try {
    call();
  } catch (const Exception& e) {
    return std::string(e.ClassName()) + ": " + e.what();
  }
  return "";
}

TEST(IdIOHandlerStack, PeerCloseAfterTenBytesLeavesThemReadable) {
  Connection c;
  c.client.WriteText("abc\r\n12345");
  c.client.CloseTransport();

  EXPECT_EQ(c.server.FillInputBuffer(true, TIdTimeout::None(), true), 10);
  EXPECT_TRUE(c.server.Binding()->HasSocket());
  EXPECT_EQ(c.server.FillInputBuffer(false, TIdTimeout::None(), false), 0);
  EXPECT_TRUE(c.server.PeerClosed());
  EXPECT_FALSE(c.server.Binding()->HasSocket());  // the transport was closed
  EXPECT_FALSE(c.server.IsOpen());
  EXPECT_TRUE(c.server.IsConnected());  // unread input remains

  EXPECT_EQ(c.server.ReadTextLine(), "abc");
  TIdBytes rest;
  c.server.ReadExactBytes(rest, 5, false);
  EXPECT_EQ(BytesToString(rest), "12345");
  EXPECT_FALSE(c.server.IsConnected());
  EXPECT_EQ(RaisedBy([&] { c.server.ReadOneChar(); }),
            "EIdConnClosedGracefully: Connection Closed Gracefully.");
  EXPECT_EQ(RaisedBy([&] { c.server.WriteText("late"); }),
            "EIdConnClosedGracefully: Connection Closed Gracefully.");
}

TEST(IdIOHandlerStack, IsConnectedTakesInWhatArrivedWithoutWaiting) {
  Connection c;
  auto isConnected = [&] { return WithinDeadline<bool>(c.server, [&] { return c.server.IsConnected(); }); };
  EXPECT_TRUE(isConnected());  // idle, open peer
  EXPECT_TRUE(c.server.InputIsEmpty());

  c.client.WriteText("x");
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (c.server.InputIsEmpty() && std::chrono::steady_clock::now() < deadline) EXPECT_TRUE(isConnected());
  EXPECT_EQ(c.server.TakeAllInput(), "x");

  c.client.CloseTransport();
  bool connected = true;
  while (connected && std::chrono::steady_clock::now() < deadline) connected = isConnected();
  EXPECT_FALSE(connected);  // the close was noticed, all input was read
  EXPECT_FALSE(c.server.Binding()->HasSocket());
}

TEST(IdIOHandlerStack, ReadsTimeOutAsAsked) {
  Connection c;
  c.server.SetReadTimeout(30ms);
  EXPECT_EQ(RaisedBy([&] { c.server.FillInputBuffer(false, c.server.ReadTimeout(), true); }),
            "EIdReadTimeout: Read Timeout");
  EXPECT_EQ(c.server.FillInputBuffer(false, c.server.ReadTimeout(), false), -1);
  EXPECT_EQ(c.server.FillInputBuffer(false, 0ms, false), -1);  // zero wait: nothing there yet

  c.client.WriteText("ab");
  EXPECT_EQ(c.server.ReadTextLine("\n", 100ms), "");
  EXPECT_TRUE(c.server.LastLineTimedOut());
  ASSERT_NE(c.server.PendingInput(), nullptr);
  EXPECT_EQ(c.server.PendingInput()->Size(), 2);
  c.client.WriteText("c\r\n");
  EXPECT_EQ(c.server.ReadTextLine(), "abc");
}

TEST(IdIOHandlerStack, TheReadDeadlineBoundsASeriesOfReadsThatEachCameInTime) {
  Connection c;
  c.server.SetReadDeadline(TIdDeadline::After(TIdDeadline::Clock::now(), 300ms));
  // Bytes keep coming well within each read's own limit, but no line end before the deadline.
  auto trickle = std::async(std::launch::async, [&] {
    for (int i = 0; i < 10; ++i) {
      c.client.WriteText("x");
      std::this_thread::sleep_for(60ms);
    }
  });
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(c.server.ReadTextLine("\n", 5000ms), "");
  EXPECT_TRUE(c.server.LastLineTimedOut());
  EXPECT_TRUE(c.server.ReadDeadline().Passed());
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1000ms);
  trickle.get();
  c.server.SetReadDeadline({});
  c.client.WriteText("\n");
  EXPECT_EQ(c.server.ReadTextLine("\n", 5000ms), "xxxxxxxxxx");
}

TEST(IdIOHandlerStack, ASendThatTakesNothingForTheSendTimeoutFails) {
  Connection c;
  c.server.SetSendTimeout(200ms);
  const std::string block(1024 * 1024, 'b');
  // The client never reads: once the buffers are full, a send waits the time-out and fails.
  const auto start = std::chrono::steady_clock::now();
  const std::string raised = WithinDeadline<std::string>(c.server, [&] {
    return RaisedBy([&] {
      for (int i = 0; i < 256; ++i) c.server.WriteText(block);
    });
  });
  EXPECT_EQ(raised, "EIdSendTimeout: Send Timeout");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
}

TEST(IdIOHandlerStack, LargeWritesAndReadsArriveWhole) {
  Connection c;
  std::string block(3 * 1024 * 1024 + 17, '\0');
  for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>('a' + i % 23);
  auto writer = std::async(std::launch::async, [&] { c.client.WriteText(block); });
  TIdBytes received;
  c.server.ReadExactBytes(received, static_cast<int>(block.size()), false);
  writer.get();
  EXPECT_TRUE(BytesToString(received) == block);
}

TEST(IdIOHandlerStack, AWriteToAResetConnectionIsSocketError10054) {
  Connection c;
  c.client.CloseTransport();
  int code = 0;
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (code == 0 && std::chrono::steady_clock::now() < deadline) {
    try {
      c.server.WriteText("data nobody reads");
    } catch (const EIdSocketError& e) {
      code = e.LastError();
    } catch (const EIdConnClosedGracefully&) {
      code = -1;  // a read noticed the close first
    }
  }
  EXPECT_EQ(code, 10054);
}

// A file sent from its position arrives byte for byte, whether it goes straight from the file or,
// with an intercept in the way, through memory.
TEST(IdIOHandlerStack, WriteFileDataSendsTheFileFromItsPosition) {
  testing::TempHome home;
  std::string content(2 * 1024 * 1024 + 29, '\0');
  for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 7 % 251);
  home.Write("data.bin", content);
  const std::string fileName = (home.Path() / "data.bin").string();
  for (const bool intercepted : {false, true}) {
    SCOPED_TRACE(intercepted ? "intercepted" : "plain");
    Connection c;
    TIdConnectionIntercept intercept;
    if (intercepted) c.server.SetIntercept(&intercept);
    TFileStream file(fileName, TFileStream::Mode::ReadDenyWrite);
    file.SetPosition(5);
    const std::int64_t size = file.Size() - 5;
    auto writer = std::async(std::launch::async, [&] { c.server.WriteFileData(file, size); });
    TIdBytes received;
    c.client.ReadExactBytes(received, static_cast<int>(size), false);
    writer.get();
    EXPECT_TRUE(BytesToString(received) == content.substr(5));
    EXPECT_EQ(file.Position(), file.Size());
    c.server.SetIntercept(nullptr);
  }
}

// A file goes in sends as large as the connection's throttle grants: once it has learnt a fast
// pace, in one send of up to 4 MiB instead of pieces of 256 KiB.
TEST(IdIOHandlerStack, WriteFileDataSendsWhatTheThrottleGrantsAtOnce) {
  testing::TempHome home;
  const std::string content(2 * 1024 * 1024, 'f');
  home.Write("data.bin", content);
  TIdBandwidthLimits unlimited;
  TIdSendThrottle throttle(unlimited);
  for (std::int64_t size = TIdSendThrottle::kMaxSendSize; size < TIdSendThrottle::kMaxUnlimitedSendSize;
       size *= 2) {
    ASSERT_EQ(throttle.Acquire(TIdSendThrottle::kMaxUnlimitedSendSize, {}), size);
    throttle.Finished(size, size);  // at once: the next doubles
  }
  Connection c;
  c.server.SetSendThrottle(&throttle);
  int sends = 0;
  c.server.OnWork = [&sends](TIdComponent&, TWorkMode, std::int64_t) { ++sends; };
  TFileStream file((home.Path() / "data.bin").string(), TFileStream::Mode::ReadDenyWrite);
  auto writer = std::async(std::launch::async, [&] { c.server.WriteFileData(file, file.Size()); });
  TIdBytes received;
  c.client.ReadExactBytes(received, static_cast<int>(content.size()), false);
  writer.get();
  EXPECT_TRUE(BytesToString(received) == content);
  EXPECT_EQ(sends, 1);
  c.server.SetSendThrottle(nullptr);
}

// The peer went away: the send fails with a socket error instead of a signal ending the process.
TEST(IdIOHandlerStack, WriteFileDataToAResetConnectionRaises) {
  testing::TempHome home;
  home.Write("data.bin", std::string(1024 * 1024, 'x'));
  const std::string fileName = (home.Path() / "data.bin").string();
  Connection c;
  c.client.CloseTransport();
  std::string raised;
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (raised.empty() && std::chrono::steady_clock::now() < deadline) {
    TFileStream file(fileName, TFileStream::Mode::ReadDenyWrite);
    raised = RaisedBy([&] { c.server.WriteFileData(file, file.Size()); });
  }
  EXPECT_NE(raised, "");
}

TEST(IdIOHandlerStack, UnopenedHandlerIsNotConnected) {
  TIdIOHandlerStack handler;
  EXPECT_EQ(RaisedBy([&] { handler.FillInputBuffer(true, 0ms, false); }), "EIdException: Not Connected");
  EXPECT_EQ(handler.FillInputBuffer(false, 0ms, false), 0);
  EXPECT_FALSE(handler.IsConnected());
}

TEST(IdIOHandlerStack, OutboundConnectFailureIsASocketError) {
  TIdSocketHandle notListening;
  notListening.SetIP("127.0.0.1");
  notListening.OpenSocket();
  notListening.BindLocal();
  TIdIOHandlerStack client;
  client.SetHost("127.0.0.1");
  client.SetPort(notListening.Port());
  EXPECT_EQ(RaisedBy([&] { client.OpenTransport(); }),
            "EIdSocketError: Socket Error # 10061\r\nConnection refused.");
}

TEST(IdIOHandlerStack, InterceptSeesEveryByteBothWays) {
  Connection c;
  TIdConnectionIntercept intercept;
  intercept.OnReceive = [](TIdConnectionIntercept&, TIdBytes& bytes) {
    for (auto& b : bytes) b = static_cast<std::uint8_t>(UpCaseChar(static_cast<char>(b)));
  };
  intercept.OnSend = [](TIdConnectionIntercept&, TIdBytes& bytes) { bytes.insert(bytes.begin(), '>'); };
  c.server.SetIntercept(&intercept);
  c.client.WriteTextLine("hello");
  EXPECT_EQ(c.server.ReadTextLine(), "HELLO");
  c.server.WriteTextLine("ok");
  EXPECT_EQ(c.client.ReadTextLine(), ">ok");
  c.server.SetIntercept(nullptr);
}

// Server deactivation closes connections from another thread while their threads read or write.
TEST(IdIOHandlerStack, CloseFromAnotherThreadEndsABlockedReadPromptly) {
  Connection c;
  const int fd = c.server.Binding()->OsHandle();
  auto reader = std::async(std::launch::async, [&] { return RaisedBy([&] { c.server.ReadTextLine(); }); });
  ASSERT_EQ(reader.wait_for(50ms), std::future_status::timeout);  // nothing was sent: it waits
  c.server.CloseTransport();
  ASSERT_EQ(reader.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(reader.get(), "EIdConnClosedGracefully: Connection Closed Gracefully.");
  EXPECT_FALSE(IsOpenDescriptor(fd));  // closed once the reader let go
}

TEST(IdIOHandlerStack, CloseFromAnotherThreadEndsATimedWaitPromptly) {
  Connection c;
  auto reader =
      std::async(std::launch::async, [&] { return RaisedBy([&] { c.server.ReadTextLine("\n", 60000ms); }); });
  ASSERT_EQ(reader.wait_for(50ms), std::future_status::timeout);
  c.server.CloseTransport();
  ASSERT_EQ(reader.wait_for(10s), std::future_status::ready);
  const std::string error = reader.get();
  EXPECT_TRUE(error == "EIdClosedSocket: Disconnected." ||
              error == "EIdConnClosedGracefully: Connection Closed Gracefully.")
      << error;
}

TEST(IdIOHandlerStack, CloseFromAnotherThreadEndsABlockedWritePromptly) {
  Connection c;  // the client never reads, so the server's writes block once the buffers are full
  const std::string block(256 * 1024, 'w');
  auto writer = std::async(std::launch::async, [&] {
    return RaisedBy([&] {
      for (;;) c.server.WriteText(block);
    });
  });
  ASSERT_EQ(writer.wait_for(200ms), std::future_status::timeout);
  c.server.CloseTransport();
  ASSERT_EQ(writer.wait_for(10s), std::future_status::ready);
  const std::string error = writer.get();
  EXPECT_TRUE(error.starts_with("EIdSocketError: Socket Error # 10054") ||
              error == "EIdConnClosedGracefully: Connection Closed Gracefully.")
      << error;
}

// A closer on another thread only shuts the transport down: whatever the connection's thread was
// waiting in ends at once with the error of a closed connection, and that thread closes the rest.
TEST(IdIOHandlerStack, ShutdownFromAnotherThreadEndsWhatTheConnectionsThreadWaitsIn) {
  const std::string block(256 * 1024, 'w');
  TIdBandwidthLimits slow;
  slow.SetMaxRatePerConnection(1);  // one byte a second: the first byte waits a second
  struct Case {
    const char* name;
    bool throttled;
    std::function<void(TIdIOHandlerStack&)> wait;
    std::vector<std::string> expected;  // what it raises starts with one of these
  };
  const std::vector<Case> cases = {
      {"blocked read",
       false,
       [](TIdIOHandlerStack& io) { io.ReadTextLine(); },
       {"EIdConnClosedGracefully: Connection Closed Gracefully."}},
      {"timed read",
       false,
       [](TIdIOHandlerStack& io) { io.ReadTextLine("\n", 60000ms); },
       {"EIdConnClosedGracefully: Connection Closed Gracefully."}},
      // The client never reads, so the writes block once the buffers are full.
      {"blocked write",
       false,
       [&block](TIdIOHandlerStack& io) {
         for (;;) io.WriteText(block);
       },
       {"EIdSocketError: Socket Error # 10054", "EIdConnClosedGracefully: Connection Closed Gracefully."}},
      {"write held by the bandwidth limit",
       true,
       [](TIdIOHandlerStack& io) { io.WriteText("slow"); },
       {"EIdClosedSocket: Disconnected.", "EIdSocketError: Socket Error # 10054"}},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    Connection c;
    TIdSendThrottle throttle(slow);
    if (test.throttled) c.server.SetSendThrottle(&throttle);
    auto waiter = std::async(std::launch::async, [&] { return RaisedBy([&] { test.wait(c.server); }); });
    ASSERT_EQ(waiter.wait_for(200ms), std::future_status::timeout) << "it waits";
    c.server.ShutdownTransport();
    ASSERT_EQ(waiter.wait_for(10s), std::future_status::ready);
    const std::string error = waiter.get();
    EXPECT_TRUE(std::any_of(test.expected.begin(), test.expected.end(), [&error](const std::string& start) {
      return error.starts_with(start);
    })) << error;
    EXPECT_TRUE(c.server.ShutdownRequested());
    c.server.CloseTransport();
    EXPECT_FALSE(c.server.Binding()->HasSocket());
    c.server.SetSendThrottle(nullptr);
  }
}

}  // namespace
}  // namespace httpserver
