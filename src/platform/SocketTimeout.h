// A time limit on blocking receives of one socket, for code that reads a socket without waiting
// for it first (a TLS handshake run by the TLS library).
#pragma once

namespace httpserver {

/// Sets how long one blocking receive on `fd` may wait before it fails with EAGAIN (SO_RCVTIMEO);
/// 0 or less: without limit. Answers false when the option could not be set.
bool SetSocketReceiveTimeout(int fd, int milliseconds);

}  // namespace httpserver
