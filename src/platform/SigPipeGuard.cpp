/*
 * Blocks SIGPIPE around a write, removes one raised meanwhile and restores the old mask; a thread
 * that blocked it for good skips all this through a thread-local flag.
 */
#include "platform/SigPipeGuard.h"

#include <pthread.h>

#include <ctime>

namespace httpserver {

namespace {

sigset_t PipeSet() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGPIPE);
  return set;
}

thread_local bool tBlockedForGood = false;

}  // namespace

void TSigPipeGuard::BlockOnThisThread() {
  if (tBlockedForGood) return;
  const sigset_t pipeSet = PipeSet();
  // The flag is set only on success, so after a failure the guards still do their work.
  tBlockedForGood = pthread_sigmask(SIG_BLOCK, &pipeSet, nullptr) == 0;
}

TSigPipeGuard::TSigPipeGuard() {
  if (tBlockedForGood) return;
  active_ = true;
  sigset_t pending;
  sigpending(&pending);
  // A SIGPIPE pending beforehand is not this guard's, so the destructor then consumes none.
  pipeWasPending_ = sigismember(&pending, SIGPIPE) == 1;
  const sigset_t pipeSet = PipeSet();
  pthread_sigmask(SIG_BLOCK, &pipeSet, &oldMask_);
}

TSigPipeGuard::~TSigPipeGuard() {
  if (!active_) return;
  if (!pipeWasPending_) {
    // Consume a SIGPIPE our own write raised, so that unblocking does not deliver it.
    const sigset_t pipeSet = PipeSet();
    const timespec zero{0, 0};
    while (sigtimedwait(&pipeSet, nullptr, &zero) > 0) {
    }
  }
  pthread_sigmask(SIG_SETMASK, &oldMask_, nullptr);
}

}  // namespace httpserver
