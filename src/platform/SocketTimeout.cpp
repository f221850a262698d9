/*
 * Turns milliseconds into a receive limit on a socket; zero or less leaves the timeval zeroed,
 * which removes the limit.
 */
#include "platform/SocketTimeout.h"

#include <sys/socket.h>
#include <sys/time.h>

namespace httpserver {

bool SetSocketReceiveTimeout(int fd, int milliseconds) {
  if (fd < 0) return false;
  timeval limit{};
  if (milliseconds > 0) {
    limit.tv_sec = milliseconds / 1000;
    // 1500 ms gives 1 s and 500000 us.
    limit.tv_usec = static_cast<suseconds_t>(milliseconds % 1000) * 1000;
  }
  return ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit) == 0;
}

}  // namespace httpserver
