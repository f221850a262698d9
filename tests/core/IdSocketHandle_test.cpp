/*
 * Takes socket bindings through their life on real sockets: open, bind, listen, connect, accept,
 * transfer and release. Listen and Connection build the loopback setups, and MessageOf turns an
 * expected exception into its text. Address, port and IP version are set before BindLocal, which
 * then replaces a zero port with the one the system gave. One test releases bindings while other
 * threads are blocked in them, and the last covers the collection that holds bindings.
 */
#include "core/IdSocketHandle.h"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>
#include <vector>

#include "core/IdIOHandler.h"

namespace httpserver {
namespace {

using namespace std::chrono_literals;

// A listening binding on 127.0.0.1 and a system-chosen port.
void Listen(TIdSocketHandle& binding, const std::string& ip = "127.0.0.1") {
  binding.SetIP(ip);
  binding.OpenSocket();
  binding.BindLocal();
  binding.ListenOn(15);
}

// A client connected to `server` and the server side accepted from it.
struct Connection {
  TIdSocketHandle server;
  TIdSocketHandle client;
  TIdSocketHandle accepted;
  Connection() {
    Listen(server);
    // Connect opens the client's socket itself. It can finish before AcceptFrom is called because
    // the system completes connections for a listening socket and queues them, so one thread is
    // enough for both ends.
    client.Connect(server.IP(), server.Port());
    // EXPECT rather than ASSERT, as the fatal form returns from the function and cannot be used in
    // a constructor.
    EXPECT_TRUE(accepted.AcceptFrom(server));
  }
};

// Catches only the named type and types derived from it; another exception passes through and
// fails the test. When nothing is raised, the fallback text shows up in the failed comparison.
template <typename Exception>
std::string MessageOf(auto&& action) {
  try {
    action();
  } catch (const Exception& e) {
    return e.what();
  }
  return "(nothing raised)";
}

// F_GETFD fails on a closed descriptor. The answer is meaningful only until the system gives the
// same number to a newly opened file or socket.
bool IsOpenDescriptor(int fd) {
  return fcntl(fd, F_GETFD) != -1;
}

TEST(IdSocketHandle, PortZeroGetsASystemPortAndAFixedPortIsKept) {
  TIdSocketHandle first;
  EXPECT_EQ(first.Port(), 0);
  first.OpenSocket();
  first.BindLocal();
  EXPECT_GT(first.Port(), 0);
  EXPECT_EQ(first.IP(), "0.0.0.0");  // empty IP: every local address

  // The freed port may be taken by another process before it is bound again: a few are tried.
  bool kept = false;
  for (int attempt = 0; attempt < 5 && !kept; ++attempt) {
    first.OpenSocket();
    // The earlier bind stored the address and port it obtained, so both are cleared to ask the
    // system for a new port.
    first.SetIP("");
    first.SetPort(0);
    first.BindLocal();
    const int port = first.Port();
    // Has to come before the second bind, because both bindings want the same port.
    first.ReleaseSocket();
    TIdSocketHandle fixed;
    fixed.SetPort(port);
    fixed.OpenSocket();
    try {
      fixed.BindLocal();
    } catch (const EIdCouldNotBindSocket&) {
      continue;
    }
    EXPECT_EQ(fixed.Port(), port);
    kept = true;
  }
  EXPECT_TRUE(kept);
}

TEST(IdSocketHandle, BindErrorsCarryTheirFixedTexts) {
  TIdSocketHandle taken;
  Listen(taken);
  TIdSocketHandle second;
  second.SetIP("127.0.0.1");
  second.SetPort(taken.Port());
  second.OpenSocket();
  try {
    second.BindLocal();
    FAIL() << "bind succeeded";
  } catch (const EIdCouldNotBindSocket& e) {
    EXPECT_STREQ(e.what(), "Could not bind socket. Address and port are already in use.");
    EXPECT_STREQ(e.ClassName(), "EIdCouldNotBindSocket");
  }
  // Other reasons have texts of their own.
  second.SetPort(70000);
  // A refused bind leaves the socket open and unbound, so each further case only changes the
  // settings. 70000 does not fit in 16 bits and must be refused, not cut down to 70000 - 65536 =
  // 4464.
  EXPECT_EQ(MessageOf<EIdCouldNotBindSocket>([&] { second.BindLocal(); }),
            "Could not bind socket. Port 70000 is not between 0 and 65535.");
  second.SetIP("192.0.2.1");  // a documentation address, never one of this machine's
  second.SetPort(0);
  EXPECT_EQ(MessageOf<EIdCouldNotBindSocket>([&] { second.BindLocal(); }),
            "Could not bind socket. The address is not an address of this machine.");

  TIdSocketHandle range;
  range.SetClientPortMin(5000);
  range.SetClientPortMax(4000);
  range.OpenSocket();
  // The minimum lies above the maximum, so the range is refused as such, and the text gives the
  // minimum first.
  EXPECT_EQ(MessageOf<EIdInvalidPortRange>([&] { range.BindLocal(); }), "Invalid Port Range (5000 - 4000)");

  range.SetIP("127.0.0.1");
  // Equal ends make a range of one port. `taken` listens on it, so no candidate is left.
  range.SetClientPortMin(taken.Port());
  range.SetClientPortMax(taken.Port());
  EXPECT_EQ(MessageOf<EIdCanNotBindPortInRange>([&] { range.BindLocal(); }),
            Format("Can not bind in port range (%d - %d)", taken.Port(), taken.Port()));
}

TEST(IdSocketHandle, PortRangeBindsFromTheTop) {
  TIdSocketHandle probe;
  probe.SetIP("127.0.0.1");
  probe.OpenSocket();
  probe.BindLocal();
  const int high = probe.Port();
  TIdSocketHandle ranged;
  ranged.SetIP("127.0.0.1");
  // The probe keeps `high` bound, which leaves one port to win: with the probe on 40001 the range
  // is 40000 to 40001, and the bind must end on 40000.
  ranged.SetClientPortMin(high - 1);
  ranged.SetClientPortMax(high);
  ranged.OpenSocket();
  try {
    ranged.BindLocal();
  } catch (const EIdCanNotBindPortInRange&) {
    GTEST_SKIP() << "port below the probe is in use";
  }
  EXPECT_EQ(ranged.Port(), high - 1);  // the top of the range is taken by the probe
}

TEST(IdSocketHandle, IPVersionChangesOnlyWithoutASocket) {
  TIdSocketHandle binding;
  // Without a socket the version may be changed any number of times; once OpenSocket has made a
  // socket of one family, a change is refused.
  binding.SetIPVersion(TIdIPVersion::Id_IPv6);
  binding.SetIPVersion(TIdIPVersion::Id_IPv4);
  binding.OpenSocket();
  EXPECT_TRUE(binding.HasSocket());
  EXPECT_EQ(
      MessageOf<EIdCannotSetIPVersionWhenConnected>([&] { binding.SetIPVersion(TIdIPVersion::Id_IPv6); }),
      "Cannot change IPVersion when connected");
  binding.ReleaseSocket();
  binding.ReleaseSocket();  // safe again
  EXPECT_FALSE(binding.HasSocket());
  EXPECT_EQ(binding.OsHandle(), Id_INVALID_SOCKET);
  // Releasing the socket lifts the restriction, so the same call that raised above now succeeds.
  binding.SetIPVersion(TIdIPVersion::Id_IPv6);
  EXPECT_EQ(binding.IPVersion(), TIdIPVersion::Id_IPv6);
}

TEST(IdSocketHandle, AcceptedBindingShowsBothAddresses) {
  Connection c;
  EXPECT_EQ(c.accepted.IP(), "127.0.0.1");
  EXPECT_EQ(c.accepted.Port(), c.server.Port());
  EXPECT_EQ(c.accepted.RemoteIP(), "127.0.0.1");
  // The client never chose a port; Connect had the system assign one, and it can be read on both
  // ends.
  EXPECT_EQ(c.accepted.RemotePort(), c.client.Port());
  EXPECT_EQ(c.client.RemotePort(), c.server.Port());

  const std::vector<std::uint8_t> hello{'h', 'i'};
  EXPECT_EQ(c.client.SendBytes(hello), 2);
  EXPECT_TRUE(c.accepted.WaitForData(5000ms));
  std::vector<std::uint8_t> buffer(16);
  // Returns the 2 bytes that have arrived instead of waiting for all 16 to be filled.
  EXPECT_EQ(c.accepted.ReceiveBytes(buffer), 2);
  // Callers must tell -1 from 0: -1 means no data at the moment, while 0, as below, means that the
  // peer has closed.
  EXPECT_EQ(c.accepted.ReceiveBytes(buffer, false), -1);  // nothing more, no wait
  c.client.ReleaseSocket();
  EXPECT_EQ(c.accepted.ReceiveBytes(buffer), 0);  // orderly close
}

TEST(IdSocketHandle, IPv4AndIPv6BindingsShareAPort) {
  if (!IdIPv6Available()) GTEST_SKIP() << "no IPv6";
  bool shared = false;
  for (int attempt = 0; attempt < 5 && !shared; ++attempt) {  // another process may take the port
    // Made anew in each attempt, so a failed pair is gone before the next one asks for another
    // port.
    TIdSocketHandles bindings;
    TIdSocketHandle& v4 = bindings.Add();
    v4.OpenSocket();
    v4.BindLocal();
    // `v4` is still used after this second Add, so adding must leave existing items where they
    // are.
    TIdSocketHandle& v6 = bindings.Add();
    v6.SetIPVersion(TIdIPVersion::Id_IPv6);
    v6.SetPort(v4.Port());
    v6.OpenSocket();
    try {
      // Both bindings cover all local addresses. They can share the port only if the IPv6 socket
      // is limited to IPv6, since one that also took IPv4 traffic would collide with `v4`.
      v6.BindLocal();
    } catch (const EIdCouldNotBindSocket&) {
      continue;
    }
    EXPECT_EQ(v6.Port(), v4.Port());
    EXPECT_EQ(v6.IP(), "::");
    EXPECT_EQ(v6.IPVersion(), TIdIPVersion::Id_IPv6);
    shared = true;
  }
  EXPECT_TRUE(shared);
}

TEST(IdSocketHandle, OperationsWithoutASocketRaise) {
  TIdSocketHandle binding;
  std::vector<std::uint8_t> buffer(4);
  EXPECT_THROW(binding.ReceiveBytes(buffer), EIdNotASocket);
  EXPECT_THROW(binding.WaitForData(0ms), EIdNotASocket);
  // Without a socket this check reports a closed connection, unlike the two calls above, which
  // report a missing socket.
  EXPECT_EQ(MessageOf<EIdConnClosedGracefully>([&] { binding.CheckReadable(0ms); }),
            "Connection Closed Gracefully.");
  try {
    binding.SendBytes(buffer);
  } catch (const EIdSocketError& e) {
    // Errors carry Winsock numbers, here the one for an operation on a non-socket, although POSIX
    // systems number this error differently.
    EXPECT_EQ(e.LastError(), 10038);
    EXPECT_STREQ(e.what(), "Socket Error # 10038\r\nSocket operation on non-socket.");
  }
}

TEST(IdSocketHandle, ConnectFailureIsASocketError) {
  TIdSocketHandle closedPort;
  closedPort.SetIP("127.0.0.1");
  closedPort.OpenSocket();
  closedPort.BindLocal();  // bound but not listening: connections are refused
  TIdSocketHandle client;
  try {
    client.Connect("127.0.0.1", closedPort.Port());
    FAIL() << "connected";
  } catch (const EIdSocketError& e) {
    // The Winsock number for a refused connection.
    EXPECT_EQ(e.LastError(), 10061);
    EXPECT_STREQ(e.what(), "Socket Error # 10061\r\nConnection refused.");
  }
}

// A release from another thread ends a blocked receive, readiness wait or send promptly, and the
// descriptor is closed only after the blocked call has let go of it.
TEST(IdSocketHandle, ReleaseFromAnotherThreadEndsBlockedCalls) {
  Connection c;
  // Noted before the release, because OsHandle gives Id_INVALID_SOCKET afterwards.
  const int fd = c.accepted.OsHandle();
  // Futures from std::async wait in their destructor for the call to end. Each is declared after
  // the binding its call uses, so that binding outlives the call.
  auto reader = std::async(std::launch::async, [&] {
    std::vector<std::uint8_t> buffer(16);
    return c.accepted.ReceiveBytes(buffer);
  });
  EXPECT_EQ(reader.wait_for(50ms), std::future_status::timeout);  // blocked: nothing was sent
  c.accepted.ReleaseSocket();
  ASSERT_EQ(reader.wait_for(10s), std::future_status::ready);
  // To the blocked reader a local release looks like an orderly close by the peer: 0 bytes and no
  // exception.
  EXPECT_EQ(reader.get(), 0);
  EXPECT_FALSE(c.accepted.HasSocket());
  EXPECT_FALSE(IsOpenDescriptor(fd));

  // No time limit, so only a connection or the release can end this wait.
  auto waiter = std::async(std::launch::async, [&] { return c.server.WaitForData(TIdTimeout::None()); });
  EXPECT_EQ(waiter.wait_for(50ms), std::future_status::timeout);
  c.server.ReleaseSocket();
  ASSERT_EQ(waiter.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(waiter.get());  // readable: the following accept finds no socket
  TIdSocketHandle next;
  EXPECT_FALSE(next.AcceptFrom(c.server));

  // A blocking accept (as a listener without the sliced wait does) ends too.
  TIdSocketHandle listening;
  Listen(listening);
  auto acceptor = std::async(std::launch::async, [&] {
    TIdSocketHandle accepted;
    return accepted.AcceptFrom(listening);
  });
  EXPECT_EQ(acceptor.wait_for(50ms), std::future_status::timeout);
  listening.ReleaseSocket();
  ASSERT_EQ(acceptor.wait_for(10s), std::future_status::ready);
  EXPECT_FALSE(acceptor.get());

  // The client's peer is gone and nobody reads: a send blocks once the buffers are full.
  Connection d;
  // The loop has no exit of its own: it ends when SendBytes raises, and the future keeps that
  // exception until get raises it again.
  auto writer = std::async(std::launch::async, [&] {
    const std::vector<std::uint8_t> block(65536, 'x');
    for (;;) d.client.SendBytes(block);
  });
  EXPECT_EQ(writer.wait_for(200ms), std::future_status::timeout);
  d.client.ReleaseSocket();
  ASSERT_EQ(writer.wait_for(10s), std::future_status::ready);
  EXPECT_THROW(writer.get(), EIdSocketError);
}

TEST(IdSocketHandles, ItemsStartWithTheDefaultPortAndCopyTheirSettings) {
  TIdSocketHandles bindings(80);
  TIdSocketHandle& first = bindings.AddBinding();
  EXPECT_EQ(first.Port(), 80);
  EXPECT_EQ(first.Collection(), &bindings);
  // The new default counts for items added later; the first keeps port 80 and the second starts
  // with 8080.
  bindings.SetDefaultPort(8080);
  TIdSocketHandle& second = bindings.Add();
  second.SetIP("::1");
  second.SetIPVersion(TIdIPVersion::Id_IPv6);
  EXPECT_EQ(second.Port(), 8080);

  TIdSocketHandles copy;
  copy.Assign(bindings);
  ASSERT_EQ(copy.Count(), 2);
  EXPECT_EQ(copy[0].Port(), 80);
  EXPECT_EQ(copy[1].IP(), "::1");
  EXPECT_EQ(copy[1].IPVersion(), TIdIPVersion::Id_IPv6);
  // A copied item belongs to the collection it was copied into, not to the one it came from.
  EXPECT_EQ(copy[1].Collection(), &copy);
  // Two items have the indexes 0 and 1, so 2 is the first one refused.
  EXPECT_THROW(copy.Items(2), EListError);
  copy.Delete(0);
  // Deleting item 0 moves the former item 1 into its place.
  EXPECT_EQ(copy[0].IP(), "::1");
}

}  // namespace
}  // namespace httpserver
