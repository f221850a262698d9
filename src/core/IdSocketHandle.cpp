/*
 * Runs one stream socket per binding, for a listener or a connection, and reads its addresses back
 * from the system. A listener goes through OpenSocket, BindLocal and ListenOn; a connection gets
 * its socket from AcceptFrom or Connect. Operations hold a shared reference while they call the
 * system, so ReleaseSocket on another thread can shut the socket down at once while the descriptor
 * number stays reserved until they return. Failed system calls raise, but a failed bind attempt or
 * accept gives false and leaves the error number to the caller.
 */
#include "core/IdSocketHandle.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <cstdint>

#include "core/IdIOHandler.h"

namespace httpserver {

// The default port is copied once, so a later SetDefaultPort does not reach bindings that already
// exist.
TIdSocketHandle::TIdSocketHandle(TIdSocketHandles* collection)
    : collection_(collection), port_(collection != nullptr ? collection->DefaultPort() : 0) {}

TIdSocketHandle::~TIdSocketHandle() {
  // In a destructor this virtual call reaches this class's version, not a subclass's override.
  ReleaseSocket();
}

void TIdSocketHandle::SetIPVersion(TIdIPVersion version) {
  if (version == ipVersion_) return;
  if (HasSocket()) throw EIdCannotSetIPVersionWhenConnected(RSCannotSetIPVersionWhenConnected);
  ipVersion_ = version;
}

void TIdSocketHandle::Assign(const TIdSocketHandle& source) {
  if (&source == this) return;
  ip_ = source.ip_;
  port_ = source.port_;
  remoteIP_ = source.remoteIP_;
  remotePort_ = source.remotePort_;
  // Goes through the setter so that a target with an open socket refuses a different version.
  SetIPVersion(source.ipVersion_);
}

TSocketRef TIdSocketHandle::Socket() const {
  std::lock_guard lock(handleLock_);
  return socket_;
}

TSocketRef TIdSocketHandle::RequireSocket() const {
  TSocketRef socket = Socket();
  if (!socket) RaiseSocketError(Id_WSAENOTSOCK);
  return socket;
}

// Drops an earlier socket without shutting it down, so OpenSocket and AcceptFrom release first.
// The number is stored under the same lock, which keeps it in step with socket_ for the readers
// that take no lock.
void TIdSocketHandle::SetSocket(TSocketRef socket) {
  std::lock_guard lock(handleLock_);
  socket_ = std::move(socket);
  handle_.store(socket_ ? socket_->Fd() : Id_INVALID_SOCKET, std::memory_order_release);
}

void TIdSocketHandle::OpenSocket() {
  ReleaseSocket();
  if (ipVersion_ == TIdIPVersion::Id_IPv6 && !IdIPv6Available()) {
    throw EIdIPVersionUnsupported(RSIPVersionUnsupported);
  }
  const int fd = SocketCreate(SocketFamilyOf(ipVersion_));
  if (fd == Id_INVALID_SOCKET) {
    const int code = SocketLastError();
    if (code == Id_WSAEAFNOSUPPORT) throw EIdIPVersionUnsupported(RSIPVersionUnsupported);
    RaiseSocketError(code);
  }
  SetSocket(std::make_shared<TSocketDescriptor>(fd));
}

void TIdSocketHandle::ReleaseSocket() {
  TSocketRef released;
  {
    std::lock_guard lock(handleLock_);
    // Taking the reference out under the lock lets one caller get it; a second call finds none and
    // does nothing. The shutdown then runs outside the lock.
    released = std::move(socket_);
    socket_.reset();
    handle_.store(Id_INVALID_SOCKET, std::memory_order_release);
  }
  // Waking the other users is enough; the descriptor closes when the last of them lets go, which is
  // here unless an operation is still in progress on another thread. The shutdown also comes first
  // when nobody else holds the socket: it sends the end of the data even where a close alone would
  // only reset a connection with unread input.
  if (released) released->ShutdownBoth();
}

namespace {

/// The message of a failed bind of a fixed port, by the system's reason.
std::string BindFailureText(int code) {
  switch (code) {
    case Id_WSAEADDRINUSE:
      return RSCouldNotBindSocket;
    case Id_WSAEACCES:
      return RSCouldNotBindSocketAccess;
    case Id_WSAEADDRNOTAVAIL:
    case Id_WSAHOST_NOT_FOUND:
      return RSCouldNotBindSocketAddress;
    default: {
      const char* text = SocketErrorText(code);
      return Format(RSCouldNotBindSocketOther, text != nullptr && *text != '\0' ? text : "Unknown error.");
    }
  }
}

}  // namespace

bool TIdSocketHandle::AttemptBind() {
  TSocketRef socket = Socket();
  if (!socket || !SocketBind(socket->Fd(), SocketFamilyOf(ipVersion_), ip_, port_)) return false;
  try {
    // Replaces a requested port 0 with the port the system chose, and an empty IP with the address
    // it reports.
    RefreshLocalAddress();
  } catch (const EIdSocketError&) {
    return false;
  }
  return true;
}

void TIdSocketHandle::BindLocal() {
  // The range counts only when Port is 0 and both bounds are set. With bounds 5000 and 0, this
  // branch binds port 0 and the system chooses.
  if (port_ != 0 || clientPortMin_ == 0 || clientPortMax_ == 0) {
    if (port_ < 0 || port_ > 65535) throw EIdCouldNotBindSocket(Format(RSCouldNotBindSocketPortRange, port_));
    if (!AttemptBind()) throw EIdCouldNotBindSocket(BindFailureText(SocketLastError()));
    return;
  }
  if (clientPortMin_ > clientPortMax_) {
    throw EIdInvalidPortRange(Format(RSInvalidPortRange, clientPortMin_, clientPortMax_));
  }
  // With a range of 5000 to 5002 the tries are 5002, 5001, 5000; if 5002 is taken and 5001 is
  // free, Port ends as 5001. A failure for whatever reason moves on to the next port.
  for (int port = clientPortMax_; port >= clientPortMin_; --port) {
    port_ = port;
    if (AttemptBind()) return;
  }
  // Back to 0, or a later call would take the last port tried for a fixed one and skip the range.
  port_ = 0;
  throw EIdCanNotBindPortInRange(Format(RSCannotBindRange, clientPortMin_, clientPortMax_));
}

void TIdSocketHandle::ListenOn(int backlog) {
  TSocketRef socket = RequireSocket();
  if (!SocketListen(socket->Fd(), backlog)) RaiseLastSocketError();
}

void TIdSocketHandle::MakeNonBlocking() {
  TSocketRef socket = RequireSocket();
  if (!socket->MakeNonBlocking()) RaiseLastSocketError();
}

namespace {

/// A numeric address of one interface: not a name, and not the address that stands for all.
bool IsOneNumericAddress(const std::string& ip) {
  in_addr v4{};
  if (::inet_pton(AF_INET, ip.c_str(), &v4) == 1) return v4.s_addr != htonl(INADDR_ANY);
  in6_addr v6{};
  if (::inet_pton(AF_INET6, ip.c_str(), &v6) == 1) return !IN6_IS_ADDR_UNSPECIFIED(&v6);
  return false;
}

}  // namespace

bool TIdSocketHandle::AcceptFrom(TIdSocketHandle& listening) {
  // Comes first, so a false return leaves this binding without a socket or old addresses.
  ClearAddresses();
  // Holding the listening socket keeps its number reserved while a release from another thread
  // wakes this accept.
  TSocketRef listener = listening.Socket();
  if (!listener) return false;
  const int fd = SocketAccept(listener->Fd(), remoteIP_, remotePort_);
  // False instead of an exception lets AcceptInto read the error number and choose between trying
  // again, pausing and giving up.
  if (fd == Id_INVALID_SOCKET) return false;
  // The accepted socket starts with the listening socket's receive limit.
  SetSocket(std::make_shared<TSocketDescriptor>(fd, listener->ReceiveLimit(), listener->SendLimit()));
  if (IsOneNumericAddress(listening.IP())) {
    // Bound to one address, the listening socket accepts only connections made to it.
    ip_ = listening.IP();
    port_ = listening.Port();
    ipVersion_ = listening.IPVersion();
  } else {
    // A listener on all addresses cannot tell which one the client reached; only the accepted
    // socket knows.
    RefreshLocalAddress();
  }
  if (remoteIP_.empty()) RefreshRemoteAddress();
  return true;
}

void TIdSocketHandle::Connect(const std::string& host, int port) {
  // A socket already opened is kept, so a local address or port bound to it beforehand still
  // applies.
  if (!HasSocket()) OpenSocket();
  TSocketRef socket = RequireSocket();
  if (!SocketConnect(socket->Fd(), SocketFamilyOf(ipVersion_), host, port)) RaiseLastSocketError();
  RefreshLocalAddress();
  RefreshRemoteAddress();
}

bool TIdSocketHandle::WaitForData(TIdTimeout timeout) {
  TSocketRef socket = RequireSocket();
  const int rc = SocketWaitReadable(socket->Fd(), timeout.PollMilliseconds());
  if (rc < 0) RaiseLastSocketError();
  // A result of 0 means the time passed with nothing to read.
  return rc > 0;
}

bool TIdSocketHandle::CheckReadable(TIdTimeout timeout) {
  // Reports a missing socket as a closed connection, where WaitForData alone would raise
  // EIdNotASocket.
  if (!HasSocket()) throw EIdConnClosedGracefully(RSConnectionClosedGracefully);
  return WaitForData(timeout);
}

namespace {

/// Raises the error of a failed send: EIdSendTimeout when the send time-out passed without progress.
[[noreturn]] void RaiseSendError() {
  // Reads the last error number, so it has to run directly after the failed send.
  if (SocketLastError() == Id_WSAEWOULDBLOCK) throw EIdSendTimeout(RSSendTimeout);
  RaiseLastSocketError();
}

}  // namespace

void TIdSocketHandle::SetSendTimeout(TIdTimeout timeout) {
  TSocketRef socket = RequireSocket();
  if (!socket->SetSendLimit(
          static_cast<int>(std::min<std::int64_t>(timeout.SettingMilliseconds(), INT32_MAX)))) {
    RaiseLastSocketError();
  }
}

int TIdSocketHandle::SendBytes(std::span<const std::uint8_t> bytes) {
  TSocketRef socket = RequireSocket();
  const std::ptrdiff_t rc = SocketSend(socket->Fd(), bytes.data(), bytes.size());
  if (rc < 0) RaiseSendError();
  // Can be less than the span's size; the caller sends the rest.
  return static_cast<int>(rc);
}

std::int64_t TIdSocketHandle::SendFileBytes(int fileFd, std::int64_t& offset, std::int64_t count) {
  TSocketRef socket = RequireSocket();
  const std::ptrdiff_t rc = socket->SendFile(fileFd, offset, static_cast<std::size_t>(count));
  if (rc < 0) RaiseSendError();
  return rc;
}

int TIdSocketHandle::ReceiveBytes(std::span<std::uint8_t> buffer, bool wait) {
  TSocketRef socket = RequireSocket();
  const std::ptrdiff_t rc = SocketReceive(socket->Fd(), buffer.data(), buffer.size(), wait);
  if (rc < 0) {
    // Only a call that does not wait turns "nothing there" into -1; a waiting one raises the same
    // error. Zero stays reserved for a peer that has closed.
    if (!wait && SocketLastError() == Id_WSAEWOULDBLOCK) return -1;
    RaiseLastSocketError();
  }
  return static_cast<int>(rc);
}

int TIdSocketHandle::ReceiveBytesWithin(std::span<std::uint8_t> buffer, TIdTimeout timeout) {
  TSocketRef socket = RequireSocket();
  // ReceiveWithin counts 0 as without limit; a zero limit here is "what is there already".
  if (!timeout.IsNone() && timeout.Limit().count() == 0) return ReceiveBytes(buffer, false);
  // At least 1 for a real limit, because a short one that comes out as 0 milliseconds would make
  // ReceiveWithin wait without limit.
  const int limit = timeout.IsNone() ? 0 : std::max(timeout.PollMilliseconds(), 1);
  const std::ptrdiff_t rc = socket->ReceiveWithin(buffer.data(), buffer.size(), limit);
  if (rc < 0) {
    if (SocketLastError() == Id_WSAETIMEDOUT) return -1;
    RaiseLastSocketError();
  }
  return static_cast<int>(rc);
}

void TIdSocketHandle::SetSockOpt(int level, int option, int value) {
  TSocketRef socket = RequireSocket();
  if (!SocketSetOption(socket->Fd(), level, option, value)) RaiseLastSocketError();
}

void TIdSocketHandle::RefreshLocalAddress() {
  TSocketRef socket = RequireSocket();
  TSocketFamily family;
  if (!SocketLocalAddress(socket->Fd(), ip_, port_, family)) RaiseLastSocketError();
  // Set directly, since SetIPVersion refuses a change while the socket is open.
  ipVersion_ = family == TSocketFamily::sfIPv6 ? TIdIPVersion::Id_IPv6 : TIdIPVersion::Id_IPv4;
}

void TIdSocketHandle::RefreshRemoteAddress() {
  TSocketRef socket = RequireSocket();
  TSocketFamily family;
  if (!SocketPeerAddress(socket->Fd(), remoteIP_, remotePort_, family)) RaiseLastSocketError();
}

// The client port range is a setting, not an address, and stays.
void TIdSocketHandle::ClearAddresses() {
  ReleaseSocket();
  ip_.clear();
  port_ = 0;
  remoteIP_.clear();
  remotePort_ = 0;
  ipVersion_ = ID_DEFAULT_IP_VERSION;
}

TIdSocketHandle& TIdSocketHandles::Add() {
  // Each binding is allocated on its own, so references handed out stay valid when the vector
  // grows.
  items_.push_back(std::make_unique<TIdSocketHandle>(this));
  return *items_.back();
}

TIdSocketHandle& TIdSocketHandles::Items(int index) const {
  if (index < 0 || index >= Count()) throw EListError(Format("List index out of bounds (%d)", index));
  return *items_[static_cast<std::size_t>(index)];
}

void TIdSocketHandles::Delete(int index) {
  Items(index);  // range check
  // Destroying the binding releases its socket; those behind it move down one index.
  items_.erase(items_.begin() + index);
}

void TIdSocketHandles::Assign(const TIdSocketHandles& source) {
  // Without this check, clearing the items would empty the source as well.
  if (&source == this) return;
  items_.clear();
  // Copies belong to this collection and have no socket; the port Add gives them is overwritten by
  // the source's.
  for (const auto& item : source.items_) Add().Assign(*item);
}

}  // namespace httpserver
