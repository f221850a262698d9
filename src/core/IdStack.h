// The socket layer as the connection server sees it: IP versions, socket errors raised with their
// fixed texts, and the questions asked of the platform.
#pragma once

#include <string>

#include "core/IdException.h"
#include "platform/Socket.h"

namespace httpserver {

/// IP version of a binding or socket.
enum class TIdIPVersion { Id_IPv4, Id_IPv6 };

inline constexpr TIdIPVersion ID_DEFAULT_IP_VERSION = TIdIPVersion::Id_IPv4;

/// A failed call of the socket layer, carrying the socket error number (Windows Sockets numbering);
/// the message is "Socket Error # %d\r\n%s" with the number and its text.
class EIdSocketError : public EIdException {
 public:
  EIdSocketError(int lastError, std::string message)
      : EIdException(std::move(message)), lastError_(lastError) {}
  /// The socket error number, such as 10054 for a connection reset by the peer.
  int LastError() const noexcept { return lastError_; }
  const char* ClassName() const noexcept override { return "EIdSocketError"; }

 private:
  int lastError_;
};

/// Socket error 10038: the operation met no socket (for example one released by another thread).
HTTPSERVER_DECLARE_EXCEPTION(EIdNotASocket, EIdSocketError);

HTTPSERVER_DECLARE_EXCEPTION(EIdStackError, EIdException);
HTTPSERVER_DECLARE_EXCEPTION(EIdStackInitializationFailed, EIdStackError);  // "Winsock Initialization Error."
HTTPSERVER_DECLARE_EXCEPTION(EIdIPVersionUnsupported, EIdStackError);

inline constexpr const char* RSSocketError = "Socket Error # %d\r\n%s";
inline constexpr const char* RSStackInitializationFailed = "Winsock Initialization Error.";
inline constexpr const char* RSIPVersionUnsupported =
    "The requested IPVersion / Address family is not supported.";

/// The message of socket error `code`: "Socket Error # %d\r\n%s" with the code's text.
std::string SocketErrorMessage(int code);
/// Raises EIdSocketError (EIdNotASocket for 10038) for `code`.
[[noreturn]] void RaiseSocketError(int code);
/// Raises the calling thread's last socket error.
[[noreturn]] void RaiseLastSocketError();

/// True when the system can make IPv6 sockets.
bool IdIPv6Available();

/// The platform address family of an IP version.
inline TSocketFamily SocketFamilyOf(TIdIPVersion version) {
  return version == TIdIPVersion::Id_IPv6 ? TSocketFamily::sfIPv6 : TSocketFamily::sfIPv4;
}

}  // namespace httpserver
