#include "platform/Socket.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <future>
#include <thread>
#include <vector>

namespace httpserver {
namespace {

using namespace std::chrono_literals;

// A listening IPv4 loopback socket on a system-chosen port.
struct Listener {
  TSocketRef socket;
  int port = 0;
  Listener() {
    const int fd = SocketCreate(TSocketFamily::sfIPv4);
    EXPECT_GE(fd, 0);
    socket = std::make_shared<TSocketDescriptor>(fd);
    EXPECT_TRUE(SocketBind(fd, TSocketFamily::sfIPv4, "127.0.0.1", 0));
    EXPECT_TRUE(SocketListen(fd, 15));
    std::string ip;
    TSocketFamily family;
    EXPECT_TRUE(SocketLocalAddress(fd, ip, port, family));
  }
};

TSocketRef Connect(int port) {
  auto client = std::make_shared<TSocketDescriptor>(SocketCreate(TSocketFamily::sfIPv4));
  EXPECT_TRUE(SocketConnect(client->Fd(), TSocketFamily::sfIPv4, "127.0.0.1", port));
  return client;
}

bool IsOpenDescriptor(int fd) {
  return fcntl(fd, F_GETFD) != -1;
}

TEST(Socket, ErrnoMapsOntoSocketErrorNumbersWithTheirTexts) {
  struct Case {
    int errnoValue;
    int code;
    const char* text;
  };
  const Case cases[] = {
      {EINTR, 10004, "Interrupted system call."},
      {EBADF, 10009, "Bad file number."},
      {EINVAL, 10022, "Invalid argument."},
      {EMFILE, 10024, "Too many open files."},
      {EAGAIN, 10035, "Operation would block."},
      {ENOTSOCK, 10038, "Socket operation on non-socket."},
      {EADDRINUSE, 10048, "Address already in use."},
      {EADDRNOTAVAIL, 10049, "Cannot assign requested address."},
      {ECONNABORTED, 10053, "Software caused connection abort."},
      {ECONNRESET, 10054, "Connection reset by peer."},
      {EPIPE, 10054, "Connection reset by peer."},
      {ENOTCONN, 10057, "Socket is not connected."},
      {ESHUTDOWN, 10058, "Cannot send or receive after socket is closed."},
      {ETIMEDOUT, 10060, "Connection timed out."},
      {ECONNREFUSED, 10061, "Connection refused."},
      {ENOTEMPTY, 10066, "Directory not empty"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(SocketErrorCode(c.errnoValue), c.code) << c.errnoValue;
    EXPECT_STREQ(SocketErrorText(c.code), c.text) << c.code;
  }
  EXPECT_STREQ(SocketErrorText(Id_WSAHOST_NOT_FOUND), "Host not found.");
  EXPECT_STREQ(SocketErrorText(12345), "");
}

TEST(Socket, LocalAndPeerAddressesOfAnAcceptedConnection) {
  Listener listener;
  ASSERT_GT(listener.port, 0);
  TSocketRef client = Connect(listener.port);
  TSocketDescriptor accepted(SocketAccept(listener.socket->Fd()));
  ASSERT_GE(accepted.Fd(), 0);
  EXPECT_NE(fcntl(accepted.Fd(), F_GETFD) & FD_CLOEXEC, 0);

  std::string ip;
  int port = 0;
  TSocketFamily family = TSocketFamily::sfIPv6;
  ASSERT_TRUE(SocketLocalAddress(accepted.Fd(), ip, port, family));
  EXPECT_EQ(ip, "127.0.0.1");
  EXPECT_EQ(port, listener.port);
  EXPECT_EQ(family, TSocketFamily::sfIPv4);
  std::string clientIp;
  int clientPort = 0;
  ASSERT_TRUE(SocketLocalAddress(client->Fd(), clientIp, clientPort, family));
  ASSERT_TRUE(SocketPeerAddress(accepted.Fd(), ip, port, family));
  EXPECT_EQ(ip, "127.0.0.1");
  EXPECT_EQ(port, clientPort);
}

TEST(Socket, IPv4AndIPv6BindingsShareOnePort) {
  if (!SocketIPv6Available()) GTEST_SKIP() << "no IPv6";
  TSocketDescriptor loopback(SocketCreate(TSocketFamily::sfIPv6));
  ASSERT_GE(loopback.Fd(), 0);
  if (!SocketBind(loopback.Fd(), TSocketFamily::sfIPv6, "::1", 0)) GTEST_SKIP() << "no IPv6 loopback";
  std::string ip;
  int port = 0;
  TSocketFamily family = TSocketFamily::sfIPv4;
  ASSERT_TRUE(SocketLocalAddress(loopback.Fd(), ip, port, family));
  EXPECT_EQ(ip, "::1");
  EXPECT_EQ(family, TSocketFamily::sfIPv6);

  // Other processes may take the port between the two binds, so a few fresh ports are tried; a
  // dual-stack socket would fail every time.
  bool shared = false;
  for (int attempt = 0; attempt < 5 && !shared; ++attempt) {
    Listener v4;
    TSocketDescriptor v6(SocketCreate(TSocketFamily::sfIPv6));
    shared = SocketBind(v6.Fd(), TSocketFamily::sfIPv6, "", v4.port);
  }
  EXPECT_TRUE(shared);
}

TEST(Socket, BindFailuresReportTheirCode) {
  Listener listener;
  TSocketDescriptor second(SocketCreate(TSocketFamily::sfIPv4));
  EXPECT_FALSE(SocketBind(second.Fd(), TSocketFamily::sfIPv4, "127.0.0.1", listener.port));
  EXPECT_EQ(SocketLastError(), Id_WSAEADDRINUSE);
  EXPECT_FALSE(SocketBind(second.Fd(), TSocketFamily::sfIPv4, "127.0.0.1", 65536));
  EXPECT_EQ(SocketLastError(), Id_WSAEINVAL);
  EXPECT_FALSE(SocketBind(second.Fd(), TSocketFamily::sfIPv4, "::1", 0));
}

TEST(Socket, WaitReadableTimesOutThenSeesDataAndEndOfData) {
  Listener listener;
  TSocketRef client = Connect(listener.port);
  TSocketDescriptor accepted(SocketAccept(listener.socket->Fd()));
  EXPECT_EQ(SocketWaitReadable(accepted.Fd(), 0), 0);
  EXPECT_EQ(SocketWaitReadable(accepted.Fd(), 20), 0);
  char byte = 0;
  EXPECT_EQ(SocketReceive(accepted.Fd(), &byte, 1, false), -1);
  EXPECT_EQ(SocketLastError(), Id_WSAEWOULDBLOCK);

  ASSERT_EQ(SocketSend(client->Fd(), "x", 1), 1);
  EXPECT_EQ(SocketWaitReadable(accepted.Fd(), -2), 1);
  EXPECT_EQ(SocketReceive(accepted.Fd(), &byte, 1), 1);
  EXPECT_EQ(byte, 'x');
  client.reset();  // closes the client's descriptor
  EXPECT_EQ(SocketWaitReadable(accepted.Fd(), 5000), 1);
  EXPECT_EQ(SocketReceive(accepted.Fd(), &byte, 1), 0);
}

TEST(Socket, PendingConnectionsCountsTheAcceptQueue) {
  Listener listener;
  EXPECT_EQ(SocketPendingConnections(listener.socket->Fd()), 0);
  std::vector<TSocketRef> clients;
  for (int i = 0; i < 3; ++i) clients.push_back(Connect(listener.port));
  EXPECT_EQ(SocketPendingConnections(listener.socket->Fd()), 3);
  TSocketDescriptor accepted(SocketAccept(listener.socket->Fd()));
  EXPECT_EQ(SocketPendingConnections(listener.socket->Fd()), 2);
  // Not a listening socket: no figure.
  EXPECT_EQ(SocketPendingConnections(accepted.Fd()), -1);
  EXPECT_EQ(SocketPendingConnections(-1), -1);
}

// The receive waits within its limit by itself; a socket left non-blocking waits the same way, and a
// receive without a limit after a limited one waits for good again.
TEST(Socket, ReceiveWithinALimitTimesOutThenReceives) {
  Listener listener;
  TSocketRef client = Connect(listener.port);
  for (const bool nonBlocking : {false, true}) {
    TSocketDescriptor accepted(SocketAccept(listener.socket->Fd()));
    if (nonBlocking) {
      ASSERT_TRUE(accepted.MakeNonBlocking());
    }
    char byte = 0;
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(accepted.ReceiveWithin(&byte, 1, 50), -1) << nonBlocking;
    EXPECT_EQ(SocketLastError(), Id_WSAETIMEDOUT);
    EXPECT_GE(std::chrono::steady_clock::now() - started, 45ms) << nonBlocking;

    ASSERT_EQ(SocketSend(client->Fd(), "x", 1), 1);
    EXPECT_EQ(accepted.ReceiveWithin(&byte, 1, 5000), 1);
    EXPECT_EQ(byte, 'x');
    auto late = std::async(std::launch::async, [&client] {
      std::this_thread::sleep_for(100ms);
      return SocketSend(client->Fd(), "y", 1);
    });
    EXPECT_EQ(accepted.ReceiveWithin(&byte, 1, -1), 1) << nonBlocking;  // longer than the last limit
    EXPECT_EQ(byte, 'y');
    EXPECT_EQ(late.get(), 1);
    client = Connect(listener.port);  // the next round's connection
  }
}

TEST(Socket, SendToAClosedPeerFailsWithoutSignal) {
  Listener listener;
  TSocketRef client = Connect(listener.port);
  TSocketDescriptor accepted(SocketAccept(listener.socket->Fd()));
  client.reset();
  // The first sends may still be taken; a later one meets the reset and must not raise SIGPIPE.
  const std::vector<char> block(65536, 'a');
  std::ptrdiff_t rc = 0;
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (rc >= 0 && std::chrono::steady_clock::now() < deadline) {
    rc = SocketSend(accepted.Fd(), block.data(), block.size());
  }
  ASSERT_EQ(rc, -1);
  EXPECT_EQ(SocketLastError(), Id_WSAECONNRESET);
}

// A client that never reads is let go once it has taken nothing for the send limit, however much the
// system keeps taking into the send queue meanwhile; bytes the client took before count as progress.
TEST(Socket, SendFileToAClientThatNeverReadsEndsWithinItsLimit) {
  char name[] = "/tmp/sendfile-XXXXXX";
  const int file = ::mkstemp(name);
  ASSERT_GE(file, 0);
  ::unlink(name);
  ASSERT_EQ(::ftruncate(file, 256 << 20), 0);
  Listener listener;
  TSocketRef client = Connect(listener.port);
  TSocketDescriptor accepted(SocketAccept(listener.socket->Fd()), 0, 500);
  ASSERT_TRUE(SocketSetSendTimeout(accepted.Fd(), 500));
  auto sender = std::async(std::launch::async, [&] {
    std::int64_t offset = 0;
    std::ptrdiff_t rc = 0;
    while (rc >= 0 && offset < (256 << 20)) rc = accepted.SendFile(file, offset, (256 << 20) - offset);
    return std::make_pair(rc, SocketLastError());
  });
  // When the client's side last saw more arrive: from then on, it took nothing.
  int arrived = -1;
  auto lastArrival = std::chrono::steady_clock::now();
  while (sender.wait_for(10ms) != std::future_status::ready) {
    int now = 0;
    ::ioctl(client->Fd(), FIONREAD, &now);
    if (now != arrived) {
      arrived = now;
      lastArrival = std::chrono::steady_clock::now();
    }
  }
  const auto [rc, error] = sender.get();
  const auto quiet = std::chrono::steady_clock::now() - lastArrival;
  ::close(file);
  EXPECT_EQ(rc, -1);
  EXPECT_EQ(error, Id_WSAEWOULDBLOCK);
  EXPECT_GE(quiet, 400ms);
  EXPECT_LE(quiet, 1000ms);
}

// Another thread's shutdown wakes a blocked receive or accept, and the number stays reserved until the
// last holder lets go, so it cannot be reused under the waiting thread.
TEST(Socket, ShutdownFromAnotherThreadWakesBlockedCallsAndCloseWaitsForTheLastHolder) {
  Listener listener;
  TSocketRef client = Connect(listener.port);
  auto accepted = std::make_shared<TSocketDescriptor>(SocketAccept(listener.socket->Fd()));
  const int fd = accepted->Fd();

  std::promise<void> started;
  auto reader = std::async(std::launch::async, [holder = accepted, &started] {
    started.set_value();
    char byte = 0;
    return SocketReceive(holder->Fd(), &byte, 1);
  });
  started.get_future().wait();
  std::this_thread::sleep_for(20ms);  // let the reader block in recv (the outcome is the same if not)
  accepted->ShutdownBoth();
  accepted.reset();
  ASSERT_EQ(reader.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(reader.get(), 0);
  EXPECT_FALSE(IsOpenDescriptor(fd));  // the reader's copy was the last one

  auto listening = listener.socket;
  auto acceptor = std::async(std::launch::async, [listening] { return SocketAccept(listening->Fd()); });
  std::this_thread::sleep_for(20ms);
  listener.socket->ShutdownBoth();
  ASSERT_EQ(acceptor.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(acceptor.get(), Id_INVALID_SOCKET);
  EXPECT_TRUE(IsOpenDescriptor(listening->Fd()));
}

TEST(Socket, OpenFileLimitIsRaisedToTheHardLimit) {
  const std::uint64_t now = RaiseOpenFileLimit();
  rlimit limit{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &limit), 0);
  EXPECT_EQ(now, static_cast<std::uint64_t>(limit.rlim_cur));
  if (limit.rlim_max != RLIM_INFINITY) {
    EXPECT_EQ(limit.rlim_cur, limit.rlim_max);
  }
}

}  // namespace
}  // namespace httpserver
