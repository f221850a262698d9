/*
 * Turns socket error numbers into exceptions that carry the number and its formatted text, after
 * fetching the last error when no number is given.
 */
#include "core/IdStack.h"

namespace httpserver {

std::string SocketErrorMessage(int code) {
  return Format(RSSocketError, code, SocketErrorText(code));
}

void RaiseSocketError(int code) {
  if (code == Id_WSAENOTSOCK) throw EIdNotASocket(code, SocketErrorMessage(code));
  throw EIdSocketError(code, SocketErrorMessage(code));
}

void RaiseLastSocketError() {
  RaiseSocketError(SocketLastError());
}

bool IdIPv6Available() {
  return SocketIPv6Available();
}

}  // namespace httpserver
