// Thin layer over POSIX TCP sockets: descriptors shared safely between threads, the calls the
// connection server needs, and errno mapped onto the Windows Sockets error numbers the engine speaks.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace httpserver {

// Socket error numbers the engine reports (Windows Sockets numbering).
constexpr int Id_WSAEINTR = 10004;
constexpr int Id_WSAEBADF = 10009;
constexpr int Id_WSAEACCES = 10013;
constexpr int Id_WSAEFAULT = 10014;
constexpr int Id_WSAEINVAL = 10022;
constexpr int Id_WSAEMFILE = 10024;
constexpr int Id_WSAEWOULDBLOCK = 10035;
constexpr int Id_WSAEINPROGRESS = 10036;
constexpr int Id_WSAEALREADY = 10037;
constexpr int Id_WSAENOTSOCK = 10038;
constexpr int Id_WSAEDESTADDRREQ = 10039;
constexpr int Id_WSAEMSGSIZE = 10040;
constexpr int Id_WSAEPROTOTYPE = 10041;
constexpr int Id_WSAENOPROTOOPT = 10042;
constexpr int Id_WSAEPROTONOSUPPORT = 10043;
constexpr int Id_WSAESOCKTNOSUPPORT = 10044;
constexpr int Id_WSAEOPNOTSUPP = 10045;
constexpr int Id_WSAEPFNOSUPPORT = 10046;
constexpr int Id_WSAEAFNOSUPPORT = 10047;
constexpr int Id_WSAEADDRINUSE = 10048;
constexpr int Id_WSAEADDRNOTAVAIL = 10049;
constexpr int Id_WSAENETDOWN = 10050;
constexpr int Id_WSAENETUNREACH = 10051;
constexpr int Id_WSAENETRESET = 10052;
constexpr int Id_WSAECONNABORTED = 10053;
constexpr int Id_WSAECONNRESET = 10054;
constexpr int Id_WSAENOBUFS = 10055;
constexpr int Id_WSAEISCONN = 10056;
constexpr int Id_WSAENOTCONN = 10057;
constexpr int Id_WSAESHUTDOWN = 10058;
constexpr int Id_WSAETOOMANYREFS = 10059;
constexpr int Id_WSAETIMEDOUT = 10060;
constexpr int Id_WSAECONNREFUSED = 10061;
constexpr int Id_WSAELOOP = 10062;
constexpr int Id_WSAENAMETOOLONG = 10063;
constexpr int Id_WSAEHOSTDOWN = 10064;
constexpr int Id_WSAEHOSTUNREACH = 10065;
constexpr int Id_WSAENOTEMPTY = 10066;
constexpr int Id_WSAHOST_NOT_FOUND = 11001;

/// No descriptor.
constexpr int Id_INVALID_SOCKET = -1;

/// Address family of a socket.
enum class TSocketFamily { sfIPv4, sfIPv6 };

/// Owns one socket descriptor and closes it when destroyed. Threads that use the descriptor hold a
/// std::shared_ptr to it for the length of each call, so a release from another thread (shutdown
/// now, close with the last holder) never closes a number that a call in progress still uses.
class TSocketDescriptor {
 public:
  /// Owns `fd`, whose receive and send time limits are `receiveLimitMs` and `sendLimitMs` (0: none;
  /// an accepted socket has its listening socket's).
  explicit TSocketDescriptor(int fd, int receiveLimitMs = 0, int sendLimitMs = 0) noexcept
      : fd_(fd), receiveLimit_(receiveLimitMs), sendLimit_(sendLimitMs) {}
  ~TSocketDescriptor();
  TSocketDescriptor(const TSocketDescriptor&) = delete;
  TSocketDescriptor& operator=(const TSocketDescriptor&) = delete;

  int Fd() const noexcept { return fd_; }
  /// Switches the socket to non-blocking calls, once; false when that failed.
  bool MakeNonBlocking() noexcept;
  /// Shuts down both directions: a wait, receive or send in progress on another thread returns at once.
  void ShutdownBoth() noexcept;
  /// One receive that waits at most `timeoutMs` (0 or negative: without limit): the count (0 when
  /// the peer closed), or -1 with Id_WSAETIMEDOUT when nothing came in time, or -1 for another
  /// failure. The receive itself waits, so a wait and a receive cost one system call; the limit is
  /// set on the socket only when it changes by more than a sixteenth (a receive may then wait up to
  /// that much longer; a wait without limit keeps any limit the socket has and goes on waiting when
  /// it passes). One thread at a time receives on a socket.
  std::ptrdiff_t ReceiveWithin(void* buffer, std::size_t length, int timeoutMs) noexcept;
  /// Sets the time limit of each accept or receive on the socket (0: none); false on failure.
  bool SetReceiveLimit(int timeoutMs) noexcept;
  int ReceiveLimit() const noexcept { return receiveLimit_; }
  /// Sets the time limit of each blocking send on the socket (0: none), only when it changes;
  /// false on failure.
  bool SetSendLimit(int timeoutMs) noexcept;
  int SendLimit() const noexcept { return sendLimit_.load(std::memory_order_relaxed); }
  /// Sends up to `length` bytes of the file `fileFd` from `offset` (advanced by what went), as
  /// SocketSendFile, but on a blocking TCP socket with a send limit the limit holds for the client:
  /// -1 with Id_WSAEWOULDBLOCK once the client has taken (acknowledged) no data for the limit while
  /// data waited for it. sendfile waits for room anew in each of its pieces, so a long call would let a
  /// client that never reads hold the connection for as long as its send queue keeps growing; a long
  /// send is therefore cut to what the queue has room for and one piece more, and the client's
  /// acknowledgements are looked at between calls. One thread at a time sends on a socket.
  std::ptrdiff_t SendFile(int fileFd, std::int64_t& offset, std::size_t length) noexcept;

 private:
  int fd_;
  std::atomic<bool> nonBlocking_{false};
  int receiveLimit_ = 0;           // the receive time limit set on the socket in ms; 0: none
  std::atomic<int> sendLimit_{0};  // the send time limit set on the socket in ms; 0: none
  // What the client had acknowledged at the last look, and since when (the sending thread's).
  std::uint64_t ackedSeen_ = 0;
  std::chrono::steady_clock::time_point ackedSince_{};
};

using TSocketRef = std::shared_ptr<TSocketDescriptor>;

/// The mapped error number of the calling thread's last failed socket call.
int SocketLastError() noexcept;
/// Maps an errno value onto the socket error numbers above (unlisted values pass through unchanged).
int SocketErrorCode(int errnoValue) noexcept;
/// The fixed text of a socket error number; empty for a number without one.
const char* SocketErrorText(int code) noexcept;

/// True when the system can make IPv6 stream sockets (checked once).
bool SocketIPv6Available();

/// A new blocking stream socket (close-on-exec; IPv6 sockets are IPv6-only), or Id_INVALID_SOCKET.
int SocketCreate(TSocketFamily family) noexcept;
/// Sets an integer socket option; false on failure.
bool SocketSetOption(int fd, int level, int option, int value) noexcept;
/// Binds to `ip` (every local address when empty) and `port`; false on failure of any kind,
/// including a port outside 0..65535 or an address that does not fit the family.
bool SocketBind(int fd, TSocketFamily family, const std::string& ip, int port);
bool SocketListen(int fd, int backlog) noexcept;
/// Connections that wait in the accept queue of the listening TCP socket `fd`; -1 when the system
/// does not tell (not a listening TCP socket).
int SocketPendingConnections(int fd) noexcept;
/// Accepts one pending connection as a blocking close-on-exec socket; Id_INVALID_SOCKET on failure.
int SocketAccept(int fd) noexcept;
/// Makes accept, receive and send on `fd` return at once instead of waiting; false on failure.
bool SocketSetNonBlocking(int fd) noexcept;
/// Makes accept, receive and send on `fd` wait again; false on failure.
bool SocketSetBlocking(int fd) noexcept;
/// Limits how long one accept or receive on `fd` waits (0: without limit); when the limit passes,
/// the call fails with Id_WSAEWOULDBLOCK. False on failure.
bool SocketSetReceiveTimeout(int fd, int timeoutMs) noexcept;
/// Sets SO_SNDTIMEO: a blocking send or sendfile that can take nothing for `timeoutMs` (0: no
/// limit) fails with EAGAIN; false on failure.
bool SocketSetSendTimeout(int fd, int timeoutMs) noexcept;
/// The same, also giving the peer's address as text and its port (from the accept itself).
int SocketAccept(int fd, std::string& peerIP, int& peerPort) noexcept;
/// Connects to `ip` (a numeric address or a host name) and `port`; false on failure.
bool SocketConnect(int fd, TSocketFamily family, const std::string& ip, int port);
/// Waits until the socket is readable (data, end of data, a pending connection or a shutdown)
/// within `timeoutMs` (negative: without limit). 1 readable, 0 timed out, -1 error.
int SocketWaitReadable(int fd, int timeoutMs) noexcept;
/// Waits until a send on the socket can take bytes (or the socket failed or was shut down) within
/// `timeoutMs` (negative: without limit). 1 ready, 0 timed out, -1 error.
int SocketWaitWritable(int fd, int timeoutMs) noexcept;
/// One receive: the count (0 when the peer closed) or -1. Without `wait`, an empty socket fails
/// at once with Id_WSAEWOULDBLOCK.
std::ptrdiff_t SocketReceive(int fd, void* buffer, std::size_t length, bool wait = true) noexcept;
/// One send without SIGPIPE: the count taken (possibly less than asked) or -1.
std::ptrdiff_t SocketSend(int fd, const void* buffer, std::size_t length) noexcept;
/// Ends the sending direction: the peer reads to the end of what was sent, then sees the close.
void SocketShutdownSend(int fd) noexcept;
/// One send of up to `length` bytes of the file `fileFd` from `offset` (advanced by the count sent),
/// without SIGPIPE and without copying through user memory: the count or -1.
std::ptrdiff_t SocketSendFile(int fd, int fileFd, std::int64_t& offset, std::size_t length) noexcept;
/// Local or peer address as text (dotted decimal or IPv6 text) and port; false on failure.
bool SocketLocalAddress(int fd, std::string& ip, int& port, TSocketFamily& family);
bool SocketPeerAddress(int fd, std::string& ip, int& port, TSocketFamily& family);

/// Raises the soft open-file limit to the hard limit (called once at process start so that thousands
/// of connections fit); returns the soft limit now in effect.
std::uint64_t RaiseOpenFileLimit() noexcept;

}  // namespace httpserver
