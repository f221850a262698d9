// Keeps SIGPIPE from a write to a socket whose peer has gone away on the calling thread.
#pragma once

#include <csignal>

namespace httpserver {

/// Blocks SIGPIPE on this thread for its lifetime and swallows a SIGPIPE raised meanwhile, for writes
/// that cannot pass MSG_NOSIGNAL (sendfile, a TLS library's own socket writes). Other threads keep
/// their disposition.
class TSigPipeGuard {
 public:
  TSigPipeGuard();
  ~TSigPipeGuard();
  TSigPipeGuard(const TSigPipeGuard&) = delete;
  TSigPipeGuard& operator=(const TSigPipeGuard&) = delete;

 private:
  sigset_t oldMask_{};
  bool pipeWasPending_ = false;
};

}  // namespace httpserver
