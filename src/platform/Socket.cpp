#include "platform/Socket.h"

#include "platform/SigPipeGuard.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/sockios.h>
#include <linux/tcp.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstring>

namespace httpserver {

namespace {

thread_local int tLastError = 0;

// Records the mapped code of errno for SocketLastError() and returns the failure value given.
template <typename T>
T Fail(T result) noexcept {
  tLastError = SocketErrorCode(errno);
  return result;
}

int FamilyConstant(TSocketFamily family) noexcept {
  return family == TSocketFamily::sfIPv6 ? AF_INET6 : AF_INET;
}

bool AddressText(const sockaddr_storage& address, std::string& ip, int& port, TSocketFamily& family) {
  char text[INET6_ADDRSTRLEN] = {};
  if (address.ss_family == AF_INET) {
    const auto& v4 = reinterpret_cast<const sockaddr_in&>(address);
    if (inet_ntop(AF_INET, &v4.sin_addr, text, sizeof text) == nullptr) return Fail(false);
    port = ntohs(v4.sin_port);
    family = TSocketFamily::sfIPv4;
  } else if (address.ss_family == AF_INET6) {
    const auto& v6 = reinterpret_cast<const sockaddr_in6&>(address);
    if (inet_ntop(AF_INET6, &v6.sin6_addr, text, sizeof text) == nullptr) return Fail(false);
    port = ntohs(v6.sin6_port);
    family = TSocketFamily::sfIPv6;
  } else {
    tLastError = Id_WSAEAFNOSUPPORT;
    return false;
  }
  ip = text;
  return true;
}

// Fills `address` for `ip` and `port`; an empty `ip` is the any address. Names are resolved.
bool MakeAddress(TSocketFamily family, const std::string& ip, int port, sockaddr_storage& address,
                 socklen_t& length) {
  std::memset(&address, 0, sizeof address);
  if (port < 0 || port > 65535) {
    tLastError = Id_WSAEINVAL;
    return false;
  }
  const int af = FamilyConstant(family);
  if (ip.empty()) {
    if (af == AF_INET) {
      auto& v4 = reinterpret_cast<sockaddr_in&>(address);
      v4.sin_family = AF_INET;
      v4.sin_addr.s_addr = htonl(INADDR_ANY);
      v4.sin_port = htons(static_cast<std::uint16_t>(port));
      length = sizeof v4;
    } else {
      auto& v6 = reinterpret_cast<sockaddr_in6&>(address);
      v6.sin6_family = AF_INET6;
      v6.sin6_addr = in6addr_any;
      v6.sin6_port = htons(static_cast<std::uint16_t>(port));
      length = sizeof v6;
    }
    return true;
  }
  addrinfo hints{};
  hints.ai_family = af;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  const int rc = getaddrinfo(ip.c_str(), nullptr, &hints, &found);
  if (rc != 0 || found == nullptr) {
    tLastError = (rc == EAI_SYSTEM) ? SocketErrorCode(errno) : Id_WSAHOST_NOT_FOUND;
    return false;
  }
  std::memcpy(&address, found->ai_addr, found->ai_addrlen);
  length = found->ai_addrlen;
  freeaddrinfo(found);
  if (af == AF_INET) {
    reinterpret_cast<sockaddr_in&>(address).sin_port = htons(static_cast<std::uint16_t>(port));
  } else {
    reinterpret_cast<sockaddr_in6&>(address).sin6_port = htons(static_cast<std::uint16_t>(port));
  }
  return true;
}

}  // namespace

TSocketDescriptor::~TSocketDescriptor() {
  if (fd_ >= 0) ::close(fd_);
}

bool TSocketDescriptor::MakeNonBlocking() noexcept {
  if (nonBlocking_.load(std::memory_order_acquire)) return true;
  if (!SocketSetNonBlocking(fd_)) return false;
  nonBlocking_.store(true, std::memory_order_release);
  return true;
}

void TSocketDescriptor::ShutdownBoth() noexcept {
  // Fails with ENOTCONN on a socket that never connected; a listening socket still wakes its waiters.
  if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
}

int SocketLastError() noexcept {
  return tLastError;
}

int SocketErrorCode(int errnoValue) noexcept {
  switch (errnoValue) {
    case EINTR:
      return Id_WSAEINTR;
    case EBADF:
      return Id_WSAEBADF;
    case EACCES:
      return Id_WSAEACCES;
    case EFAULT:
      return Id_WSAEFAULT;
    case EINVAL:
      return Id_WSAEINVAL;
    case EMFILE:
    case ENFILE:
      return Id_WSAEMFILE;
    case EWOULDBLOCK:
      return Id_WSAEWOULDBLOCK;
    case EINPROGRESS:
      return Id_WSAEINPROGRESS;
    case EALREADY:
      return Id_WSAEALREADY;
    case ENOTSOCK:
      return Id_WSAENOTSOCK;
    case EDESTADDRREQ:
      return Id_WSAEDESTADDRREQ;
    case EMSGSIZE:
      return Id_WSAEMSGSIZE;
    case EPROTOTYPE:
      return Id_WSAEPROTOTYPE;
    case ENOPROTOOPT:
      return Id_WSAENOPROTOOPT;
    case EPROTONOSUPPORT:
      return Id_WSAEPROTONOSUPPORT;
    case ESOCKTNOSUPPORT:
      return Id_WSAESOCKTNOSUPPORT;
    case EOPNOTSUPP:
      return Id_WSAEOPNOTSUPP;
    case EPFNOSUPPORT:
      return Id_WSAEPFNOSUPPORT;
    case EAFNOSUPPORT:
      return Id_WSAEAFNOSUPPORT;
    case EADDRINUSE:
      return Id_WSAEADDRINUSE;
    case EADDRNOTAVAIL:
      return Id_WSAEADDRNOTAVAIL;
    case ENETDOWN:
      return Id_WSAENETDOWN;
    case ENETUNREACH:
      return Id_WSAENETUNREACH;
    case ENETRESET:
      return Id_WSAENETRESET;
    case ECONNABORTED:
      return Id_WSAECONNABORTED;
    case ECONNRESET:
    case EPIPE:
      return Id_WSAECONNRESET;
    case ENOBUFS:
    case ENOMEM:
      return Id_WSAENOBUFS;
    case EISCONN:
      return Id_WSAEISCONN;
    case ENOTCONN:
      return Id_WSAENOTCONN;
    case ESHUTDOWN:
      return Id_WSAESHUTDOWN;
    case ETOOMANYREFS:
      return Id_WSAETOOMANYREFS;
    case ETIMEDOUT:
      return Id_WSAETIMEDOUT;
    case ECONNREFUSED:
      return Id_WSAECONNREFUSED;
    case ELOOP:
      return Id_WSAELOOP;
    case ENAMETOOLONG:
      return Id_WSAENAMETOOLONG;
    case EHOSTDOWN:
      return Id_WSAEHOSTDOWN;
    case EHOSTUNREACH:
      return Id_WSAEHOSTUNREACH;
    case ENOTEMPTY:
      return Id_WSAENOTEMPTY;
    default:
      return errnoValue;
  }
}

const char* SocketErrorText(int code) noexcept {
  switch (code) {
    case Id_WSAEINTR:
      return "Interrupted system call.";
    case Id_WSAEBADF:
      return "Bad file number.";
    case Id_WSAEACCES:
      return "Access denied.";
    case Id_WSAEFAULT:
      return "Buffer fault.";
    case Id_WSAEINVAL:
      return "Invalid argument.";
    case Id_WSAEMFILE:
      return "Too many open files.";
    case Id_WSAEWOULDBLOCK:
      return "Operation would block.";
    case Id_WSAEINPROGRESS:
      return "Operation now in progress.";
    case Id_WSAEALREADY:
      return "Operation already in progress.";
    case Id_WSAENOTSOCK:
      return "Socket operation on non-socket.";
    case Id_WSAEDESTADDRREQ:
      return "Destination address required.";
    case Id_WSAEMSGSIZE:
      return "Message too long.";
    case Id_WSAEPROTOTYPE:
      return "Protocol wrong type for socket.";
    case Id_WSAENOPROTOOPT:
      return "Bad protocol option.";
    case Id_WSAEPROTONOSUPPORT:
      return "Protocol not supported.";
    case Id_WSAESOCKTNOSUPPORT:
      return "Socket type not supported.";
    case Id_WSAEOPNOTSUPP:
      return "Operation not supported on socket.";
    case Id_WSAEPFNOSUPPORT:
      return "Protocol family not supported.";
    case Id_WSAEAFNOSUPPORT:
      return "Address family not supported by protocol family.";
    case Id_WSAEADDRINUSE:
      return "Address already in use.";
    case Id_WSAEADDRNOTAVAIL:
      return "Cannot assign requested address.";
    case Id_WSAENETDOWN:
      return "Network is down.";
    case Id_WSAENETUNREACH:
      return "Network is unreachable.";
    case Id_WSAENETRESET:
      return "Net dropped connection or reset.";
    case Id_WSAECONNABORTED:
      return "Software caused connection abort.";
    case Id_WSAECONNRESET:
      return "Connection reset by peer.";
    case Id_WSAENOBUFS:
      return "No buffer space available.";
    case Id_WSAEISCONN:
      return "Socket is already connected.";
    case Id_WSAENOTCONN:
      return "Socket is not connected.";
    case Id_WSAESHUTDOWN:
      return "Cannot send or receive after socket is closed.";
    case Id_WSAETOOMANYREFS:
      return "Too many references, cannot splice.";
    case Id_WSAETIMEDOUT:
      return "Connection timed out.";
    case Id_WSAECONNREFUSED:
      return "Connection refused.";
    case Id_WSAELOOP:
      return "Too many levels of symbolic links.";
    case Id_WSAENAMETOOLONG:
      return "File name too long.";
    case Id_WSAEHOSTDOWN:
      return "Host is down.";
    case Id_WSAEHOSTUNREACH:
      return "No route to host.";
    case Id_WSAENOTEMPTY:
      return "Directory not empty";
    case Id_WSAHOST_NOT_FOUND:
      return "Host not found.";
    default:
      return "";
  }
}

bool SocketIPv6Available() {
  static const bool available = [] {
    const int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    ::close(fd);
    return true;
  }();
  return available;
}

int SocketCreate(TSocketFamily family) noexcept {
  const int fd = ::socket(FamilyConstant(family), SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Fail(Id_INVALID_SOCKET);
  if (family == TSocketFamily::sfIPv6) {
    // IPv6-only, so that an IPv4 and an IPv6 binding can share one port.
    const int on = 1;
    if (::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on) != 0) {
      const int saved = errno;
      ::close(fd);
      errno = saved;
      return Fail(Id_INVALID_SOCKET);
    }
  }
  return fd;
}

bool SocketSetOption(int fd, int level, int option, int value) noexcept {
  if (::setsockopt(fd, level, option, &value, sizeof value) != 0) return Fail(false);
  return true;
}

bool SocketBind(int fd, TSocketFamily family, const std::string& ip, int port) {
  sockaddr_storage address;
  socklen_t length = 0;
  if (!MakeAddress(family, ip, port, address, length)) return false;
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), length) != 0) return Fail(false);
  return true;
}

bool SocketListen(int fd, int backlog) noexcept {
  if (::listen(fd, backlog) != 0) return Fail(false);
  return true;
}

// The state of a listening TCP socket in tcpi_state (the kernel's TCP_LISTEN, which only the C library's
// older header names; the kernel's header gives the newer fields of tcp_info).
constexpr std::uint8_t kTcpListenState = 10;

int SocketPendingConnections(int fd) noexcept {
  // For a listening TCP socket the kernel reports the connections waiting in its accept queue in
  // tcpi_unacked (and the queue's size in tcpi_sacked).
  tcp_info info{};
  socklen_t length = sizeof info;
  if (::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &length) != 0 || info.tcpi_state != kTcpListenState)
    return -1;
  return static_cast<int>(info.tcpi_unacked);
}

int SocketAccept(int fd) noexcept {
  for (;;) {
    const int result = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (result >= 0) return result;
    if (errno != EINTR) return Fail(Id_INVALID_SOCKET);
  }
}

bool SocketSetNonBlocking(int fd) noexcept {
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) return Fail(false);
  return true;
}

bool SocketSetReceiveTimeout(int fd, int timeoutMs) noexcept {
  const int limit = std::max(timeoutMs, 0);
  const timeval time{limit / 1000, (limit % 1000) * 1000};
  if (::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &time, sizeof time) != 0) return Fail(false);
  return true;
}

bool SocketSetSendTimeout(int fd, int timeoutMs) noexcept {
  const int limit = std::max(timeoutMs, 0);
  const timeval time{limit / 1000, (limit % 1000) * 1000};
  if (::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &time, sizeof time) != 0) return Fail(false);
  return true;
}

bool SocketSetBlocking(int fd) noexcept {
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) return Fail(false);
  return true;
}

int SocketAccept(int fd, std::string& peerIP, int& peerPort) noexcept {
  for (;;) {
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    const int result = ::accept4(fd, reinterpret_cast<sockaddr*>(&address), &length, SOCK_CLOEXEC);
    if (result >= 0) {
      TSocketFamily family;
      try {
        if (!AddressText(address, peerIP, peerPort, family)) peerIP.clear();
      } catch (...) {  // no memory for the text: the address stays unknown
        peerIP.clear();
      }
      return result;
    }
    if (errno != EINTR) return Fail(Id_INVALID_SOCKET);
  }
}

bool SocketConnect(int fd, TSocketFamily family, const std::string& ip, int port) {
  sockaddr_storage address;
  socklen_t length = 0;
  if (!MakeAddress(family, ip, port, address, length)) return false;
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), length) == 0) return true;
  if (errno != EINTR) return Fail(false);
  // An interrupted connect goes on in the background: wait for it and read its outcome.
  pollfd entry{fd, POLLOUT, 0};
  while (::poll(&entry, 1, -1) < 0) {
    if (errno != EINTR) return Fail(false);
  }
  int error = 0;
  socklen_t errorLength = sizeof error;
  if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &errorLength) != 0) return Fail(false);
  if (error != 0) {
    tLastError = SocketErrorCode(error);
    return false;
  }
  return true;
}

namespace {

/// Waits for `events` on `fd` within `timeoutMs` (negative: without limit); 1 ready, 0 timed out,
/// -1 error.
int SocketWait(int fd, short events, int timeoutMs) noexcept {
  using Clock = std::chrono::steady_clock;
  const bool unlimited = timeoutMs < 0;
  const auto deadline = Clock::now() + std::chrono::milliseconds(unlimited ? 0 : timeoutMs);
  pollfd entry{fd, events, 0};
  int wait = unlimited ? -1 : timeoutMs;
  for (;;) {
    const int rc = ::poll(&entry, 1, wait);
    if (rc > 0) {
      if ((entry.revents & POLLNVAL) != 0) {
        tLastError = Id_WSAENOTSOCK;
        return -1;
      }
      // Errors and hang-ups count as ready: the call that follows reports them.
      return 1;
    }
    if (rc == 0) return 0;
    if (errno != EINTR) return Fail(-1);
    if (!unlimited) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      wait = left > 0 ? static_cast<int>(left) : 0;
    }
  }
}

}  // namespace

bool TSocketDescriptor::SetReceiveLimit(int timeoutMs) noexcept {
  if (!SocketSetReceiveTimeout(fd_, timeoutMs)) return false;
  receiveLimit_ = std::max(timeoutMs, 0);
  return true;
}

bool TSocketDescriptor::SetSendLimit(int timeoutMs) noexcept {
  const int limit = std::max(timeoutMs, 0);
  if (limit == sendLimit_.load(std::memory_order_relaxed)) return true;
  if (!SocketSetSendTimeout(fd_, limit)) return false;
  sendLimit_.store(limit, std::memory_order_relaxed);
  return true;
}

namespace {

// What sendfile moves to a socket in one piece (a pipe's worth); it waits for room anew in each.
constexpr std::size_t kSendFilePiece = 64 * 1024;
// How long one wait for room in the send queue lasts in a long file send.
constexpr int kSendWaitMs = 100;

}  // namespace

std::ptrdiff_t TSocketDescriptor::SendFile(int fileFd, std::int64_t& offset, std::size_t length) noexcept {
  using Clock = std::chrono::steady_clock;
  using std::chrono::milliseconds;
  const int limit = sendLimit_.load(std::memory_order_relaxed);
  if (limit <= 0 || length <= kSendFilePiece || nonBlocking_.load(std::memory_order_relaxed)) {
    return SocketSendFile(fd_, fileFd, offset, length);
  }
  int applied = limit;  // the wait set on the socket
  const auto settle = [&](std::ptrdiff_t rc) {
    if (applied != limit) {
      const int sendError = tLastError;
      SocketSetSendTimeout(fd_, limit);
      tLastError = sendError;
    }
    return rc;
  };
  for (;;) {
    tcp_info info{};
    socklen_t infoLength = sizeof info;
    int queued = 0;
    int room = 0;
    socklen_t roomLength = sizeof room;
    const bool described =
        ::getsockopt(fd_, IPPROTO_TCP, TCP_INFO, &info, &infoLength) == 0 &&
        infoLength >= offsetof(tcp_info, tcpi_bytes_acked) + sizeof info.tcpi_bytes_acked &&
        ::ioctl(fd_, SIOCOUTQ, &queued) == 0 &&
        ::getsockopt(fd_, SOL_SOCKET, SO_SNDBUF, &room, &roomLength) == 0;
    if (!described)
      return settle(SocketSendFile(fd_, fileFd, offset, length));  // not TCP as the system tells it
    const auto now = Clock::now();
    if (queued <= 0 || info.tcpi_bytes_acked != ackedSeen_) {
      ackedSeen_ = info.tcpi_bytes_acked;
      ackedSince_ = now;
    }
    const auto left = std::chrono::ceil<milliseconds>(ackedSince_ + milliseconds(limit) - now).count();
    if (left <= 0) {
      tLastError = Id_WSAEWOULDBLOCK;
      return settle(-1);
    }
    // Short waits, with a look at what the client took between them: the system lets a little more
    // into the queue now and then, and a wait that gets some room starts again, so one long wait
    // could outlast the limit several times. A client that took nothing for a while gets one piece
    // at a time; otherwise what the queue has room for (the system doubles the buffer size it is
    // given, for its own bookkeeping: about half of it holds data) and one piece more.
    const bool stalled = now - ackedSince_ >= milliseconds(kSendWaitMs);
    const int wait = static_cast<int>(std::min<long long>(left, kSendWaitMs));
    if (wait != applied) {
      if (!SocketSetSendTimeout(fd_, wait)) return settle(-1);
      applied = wait;
    }
    const std::size_t free = room / 2 > queued ? static_cast<std::size_t>(room / 2 - queued) : 0;
    const std::size_t part = std::min(length, stalled ? kSendFilePiece : free + kSendFilePiece);
    const std::ptrdiff_t rc = SocketSendFile(fd_, fileFd, offset, part);
    if (rc < 0 && tLastError == Id_WSAEWOULDBLOCK) continue;  // the wait passed: look again
    return settle(rc);
  }
}

std::ptrdiff_t TSocketDescriptor::ReceiveWithin(void* buffer, std::size_t length, int timeoutMs) noexcept {
  using Clock = std::chrono::steady_clock;
  const int limit = std::max(timeoutMs, 0);
  // A limit that is what is left of a deadline shrinks a little with every receive; setting it each
  // time would cost a system call per receive. The socket's limit stays while it is at most a
  // sixteenth longer than asked: a receive may wait that much longer before it times out.
  const bool limitFits = receiveLimit_ >= limit && receiveLimit_ - limit <= limit / 16;
  if (limit != 0 && !limitFits && !SetReceiveLimit(limit)) return -1;
  const auto deadline = Clock::now() + std::chrono::milliseconds(limit);
  for (;;) {
    const ssize_t rc = ::recv(fd_, buffer, length, 0);
    if (rc >= 0) return rc;
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return Fail(std::ptrdiff_t{-1});
    // The limit passed, or the socket does not block: then the wait for the rest is done here.
    int left = -1;
    if (limit > 0) {
      left = static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count());
      if (left <= 0) {
        tLastError = Id_WSAETIMEDOUT;
        return -1;
      }
    }
    const int ready = SocketWait(fd_, POLLIN, left);
    if (ready < 0) return -1;
    if (ready == 0) {
      tLastError = Id_WSAETIMEDOUT;
      return -1;
    }
  }
}

int SocketWaitReadable(int fd, int timeoutMs) noexcept {
  return SocketWait(fd, POLLIN, timeoutMs);
}

int SocketWaitWritable(int fd, int timeoutMs) noexcept {
  return SocketWait(fd, POLLOUT, timeoutMs);
}

std::ptrdiff_t SocketReceive(int fd, void* buffer, std::size_t length, bool wait) noexcept {
  for (;;) {
    const ssize_t rc = ::recv(fd, buffer, length, wait ? 0 : MSG_DONTWAIT);
    if (rc >= 0) return rc;
    if (errno != EINTR) return Fail(std::ptrdiff_t{-1});
  }
}

void SocketShutdownSend(int fd) noexcept {
  ::shutdown(fd, SHUT_WR);
}

std::ptrdiff_t SocketSend(int fd, const void* buffer, std::size_t length) noexcept {
  for (;;) {
    const ssize_t rc = ::send(fd, buffer, length, MSG_NOSIGNAL);
    if (rc >= 0) return rc;
    if (errno != EINTR) return Fail(std::ptrdiff_t{-1});
  }
}

std::ptrdiff_t SocketSendFile(int fd, int fileFd, std::int64_t& offset, std::size_t length) noexcept {
  TSigPipeGuard noSigPipe;  // sendfile has no MSG_NOSIGNAL
  for (;;) {
    off_t position = static_cast<off_t>(offset);
    const ssize_t rc = ::sendfile(fd, fileFd, &position, length);
    offset = position;
    if (rc >= 0) return rc;
    if (errno != EINTR) return Fail(std::ptrdiff_t{-1});
  }
}

bool SocketLocalAddress(int fd, std::string& ip, int& port, TSocketFamily& family) {
  sockaddr_storage address{};
  socklen_t length = sizeof address;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) return Fail(false);
  return AddressText(address, ip, port, family);
}

bool SocketPeerAddress(int fd, std::string& ip, int& port, TSocketFamily& family) {
  sockaddr_storage address{};
  socklen_t length = sizeof address;
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) return Fail(false);
  return AddressText(address, ip, port, family);
}

std::uint64_t RaiseOpenFileLimit() noexcept {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return 0;
  if (limit.rlim_cur < limit.rlim_max) {
    rlimit raised = limit;
    raised.rlim_cur = limit.rlim_max;
    if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) limit = raised;
  }
  return static_cast<std::uint64_t>(limit.rlim_cur);
}

}  // namespace httpserver
