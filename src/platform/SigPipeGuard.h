// Keeps SIGPIPE from a write to a socket whose peer has gone away on the calling thread.
#pragma once

#include <csignal>

namespace httpserver {

/// Blocks SIGPIPE on this thread for its lifetime and swallows a SIGPIPE raised meanwhile, for writes
/// that cannot pass MSG_NOSIGNAL (sendfile, a TLS library's own socket writes). Other threads keep
/// their disposition. On a thread that blocked SIGPIPE for good (`BlockOnThisThread`) it costs
/// nothing.
class TSigPipeGuard {
 public:
  TSigPipeGuard();
  ~TSigPipeGuard();
  TSigPipeGuard(const TSigPipeGuard&) = delete;
  TSigPipeGuard& operator=(const TSigPipeGuard&) = delete;

  /// Blocks SIGPIPE on the calling thread for the rest of its life, once, instead of around each
  /// write: for threads that run only the engine's work. A SIGPIPE raised on it stays pending and
  /// is never delivered.
  static void BlockOnThisThread();

 private:
  bool active_ = false;
  sigset_t oldMask_{};
  bool pipeWasPending_ = false;
};

}  // namespace httpserver
