// Bindings: one operating-system socket with its local and remote address, and the server's
// collection of them.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "core/IdException.h"
#include "core/IdStack.h"
#include "core/IdTimeout.h"

namespace httpserver {

HTTPSERVER_DECLARE_EXCEPTION(EIdSocketHandleError, EIdException);
HTTPSERVER_DECLARE_EXCEPTION(EIdCouldNotBindSocket, EIdSocketHandleError);
HTTPSERVER_DECLARE_EXCEPTION(EIdCanNotBindPortInRange, EIdSocketHandleError);
HTTPSERVER_DECLARE_EXCEPTION(EIdInvalidPortRange, EIdSocketHandleError);
HTTPSERVER_DECLARE_EXCEPTION(EIdCannotSetIPVersionWhenConnected, EIdSocketHandleError);

inline constexpr const char* RSCouldNotBindSocket =
    "Could not bind socket. Address and port are already in use.";
inline constexpr const char* RSCouldNotBindSocketAccess =
    "Could not bind socket. Permission denied for this address and port.";
inline constexpr const char* RSCouldNotBindSocketAddress =
    "Could not bind socket. The address is not an address of this machine.";
inline constexpr const char* RSCouldNotBindSocketPortRange =
    "Could not bind socket. Port %d is not between 0 and 65535.";
inline constexpr const char* RSCouldNotBindSocketOther = "Could not bind socket. %s";
inline constexpr const char* RSCannotBindRange = "Can not bind in port range (%d - %d)";
inline constexpr const char* RSInvalidPortRange = "Invalid Port Range (%d - %d)";
inline constexpr const char* RSCannotSetIPVersionWhenConnected = "Cannot change IPVersion when connected";

class TIdSocketHandles;

/// One binding: a socket (or none) with its local address (`IP`, `Port`, `IPVersion`) and, once
/// connected, the peer's (`RemoteIP`, `RemotePort`).
///
/// Settings, addresses and every operation belong to the one thread that uses the binding at a time
/// (the activating and listener threads for a listening binding, the listener and then the
/// connection thread for an accepted one). The exception is `ReleaseSocket()`, which any thread may
/// call at any time: it shuts the socket down at once, so that a wait, receive or send in progress
/// returns or fails, and the descriptor is closed when the last operation using it has let go.
class TIdSocketHandle {
 public:
  /// A binding of `collection` starts with the collection's default port; one made alone with 0.
  explicit TIdSocketHandle(TIdSocketHandles* collection = nullptr);
  /// Releases the socket.
  virtual ~TIdSocketHandle();
  TIdSocketHandle(const TIdSocketHandle&) = delete;
  TIdSocketHandle& operator=(const TIdSocketHandle&) = delete;

  // ---- Settings -------------------------------------------------------------------------------
  /// Local address; empty means every local address.
  const std::string& IP() const { return ip_; }
  void SetIP(std::string ip) { ip_ = std::move(ip); }
  /// Local port; 0 lets the system choose (Port shows the chosen one after the bind).
  int Port() const { return port_; }
  void SetPort(int port) { port_ = port; }
  TIdIPVersion IPVersion() const { return ipVersion_; }
  /// Raises EIdCannotSetIPVersionWhenConnected while the binding has a socket.
  void SetIPVersion(TIdIPVersion version);
  /// Port range for outbound bindings (tried from the top down when Port is 0).
  int ClientPortMin() const { return clientPortMin_; }
  void SetClientPortMin(int port) { clientPortMin_ = port; }
  int ClientPortMax() const { return clientPortMax_; }
  void SetClientPortMax(int port) { clientPortMax_ = port; }
  /// Copies IP, Port, RemoteIP, RemotePort and IPVersion.
  void Assign(const TIdSocketHandle& source);
  /// The collection this binding belongs to, or none.
  TIdSocketHandles* Collection() const { return collection_; }

  // ---- Peer -----------------------------------------------------------------------------------
  const std::string& RemoteIP() const { return remoteIP_; }
  int RemotePort() const { return remotePort_; }

  // ---- Socket ---------------------------------------------------------------------------------
  /// True while the binding has a socket. May be asked from any thread.
  bool HasSocket() const { return handle_.load(std::memory_order_acquire) != Id_INVALID_SOCKET; }
  /// The descriptor number, or Id_INVALID_SOCKET. Another thread may release it at any time: code
  /// that calls the system with it (a TLS library, for example) holds `Socket()` for the length of
  /// the call so that the number stays reserved.
  int OsHandle() const { return handle_.load(std::memory_order_acquire); }
  /// Keeps the socket's descriptor open while held (none without a socket).
  TSocketRef Socket() const;

  /// Releases any socket, then makes a new stream socket of the binding's IP version.
  void OpenSocket();
  /// Shuts the socket down and gives it up; the descriptor closes with its last user. Safe from any
  /// thread and when called again.
  virtual void ReleaseSocket();
  /// Binds to IP and Port (or, with Port 0 and a full client port range, to the first free port of
  /// the range from the top); raises EIdCouldNotBindSocket, EIdInvalidPortRange or
  /// EIdCanNotBindPortInRange.
  void BindLocal();
  void ListenOn(int backlog);
  /// Makes calls on the socket return at once instead of waiting (once; later calls cost nothing).
  void MakeNonBlocking();
  /// Forgets this binding's socket and addresses, then accepts one waiting connection from
  /// `listening` (waiting for one unless `listening` is non-blocking) and reads both addresses. False
  /// when no socket was obtained.
  bool AcceptFrom(TIdSocketHandle& listening);
  /// Connects to `host` (address or name) and `port` with a socket of the binding's IP version,
  /// made here unless OpenSocket already made one; reads both addresses. Raises the socket error.
  virtual void Connect(const std::string& host, int port);
  /// Waits until the socket is readable (data, end of data, a pending connection, a release by
  /// another thread) within `timeout`.
  bool WaitForData(TIdTimeout timeout);
  /// EIdConnClosedGracefully without a socket; otherwise WaitForData.
  bool CheckReadable(TIdTimeout timeout);
  /// How long one send may wait without taking a byte before it fails with EIdSendTimeout (none).
  /// Set on the socket only when it changes.
  void SetSendTimeout(TIdTimeout timeout);
  /// One send; returns the count taken (possibly fewer bytes). Socket errors raise; a send that
  /// took nothing within the send time-out raises EIdSendTimeout.
  int SendBytes(std::span<const std::uint8_t> bytes);
  /// Sends up to `count` bytes of the open file `fileFd` from `offset` (advanced by what was sent)
  /// straight from the file; the count sent (0: the peer closed). Raises like SendBytes.
  std::int64_t SendFileBytes(int fileFd, std::int64_t& offset, std::int64_t count);
  /// One receive into `buffer`; returns the count, 0 when the peer has closed. Without `wait` a
  /// socket with nothing to read gives -1 at once. Socket errors raise.
  int ReceiveBytes(std::span<std::uint8_t> buffer, bool wait = true);
  /// One receive that waits at most `timeout`; returns the count, 0 when the peer has closed, -1
  /// when nothing came within the limit. Socket errors raise.
  int ReceiveBytesWithin(std::span<std::uint8_t> buffer, TIdTimeout timeout);
  /// Sets an integer socket option.
  void SetSockOpt(int level, int option, int value);

  /// Reads the local address into IP, Port (and IPVersion).
  void RefreshLocalAddress();
  /// Reads the peer's address into RemoteIP and RemotePort.
  void RefreshRemoteAddress();
  /// Releases the socket, clears both addresses and sets IPVersion back to Id_IPv4.
  void ClearAddresses();

 private:
  /// The socket for one operation; raises EIdNotASocket when there is none.
  TSocketRef RequireSocket() const;
  void SetSocket(TSocketRef socket);
  bool AttemptBind();

  TIdSocketHandles* collection_;
  std::string ip_;
  int port_ = 0;
  TIdIPVersion ipVersion_ = ID_DEFAULT_IP_VERSION;
  int clientPortMin_ = 0;
  int clientPortMax_ = 0;
  std::string remoteIP_;
  int remotePort_ = 0;

  mutable std::mutex handleLock_;  // guards socket_ against a release from another thread
  TSocketRef socket_;
  std::atomic<int> handle_{Id_INVALID_SOCKET};  // socket_'s number, readable without the lock
};

/// The server's bindings: owns its items, which start with the collection's default port. Changed
/// only by the thread that controls the server, while it is inactive.
class TIdSocketHandles {
 public:
  explicit TIdSocketHandles(int defaultPort = 0) : defaultPort_(defaultPort) {}
  TIdSocketHandles(const TIdSocketHandles&) = delete;
  TIdSocketHandles& operator=(const TIdSocketHandles&) = delete;

  /// Port of every new binding (the server's DefaultPort).
  int DefaultPort() const { return defaultPort_; }
  void SetDefaultPort(int port) { defaultPort_ = port; }

  /// Adds a binding: empty IP, the default port, Id_IPv4.
  TIdSocketHandle& Add();
  TIdSocketHandle& AddBinding() { return Add(); }
  int Count() const { return static_cast<int>(items_.size()); }
  /// The binding at `index`; raises EListError outside the collection.
  TIdSocketHandle& Items(int index) const;
  TIdSocketHandle& operator[](int index) const { return Items(index); }
  /// Destroys the binding at `index`.
  void Delete(int index);
  /// Destroys every binding.
  void Clear() { items_.clear(); }
  /// Replaces the bindings with copies of `source`'s.
  void Assign(const TIdSocketHandles& source);

  auto begin() const { return items_.begin(); }
  auto end() const { return items_.end(); }

 private:
  int defaultPort_;
  std::vector<std::unique_ptr<TIdSocketHandle>> items_;
};

}  // namespace httpserver
