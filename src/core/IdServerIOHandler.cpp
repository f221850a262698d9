#include "core/IdServerIOHandler.h"

#include <algorithm>
#include <chrono>
#include <thread>

#include "core/IdSocketHandle.h"
#include "core/IdStack.h"
#include "core/IdThread.h"
#include "platform/Socket.h"

namespace httpserver {

bool IsAcceptShortage(int socketError) {
  // EMFILE and ENFILE map to the first, ENOBUFS and ENOMEM to the second.
  return socketError == Id_WSAEMFILE || socketError == Id_WSAENOBUFS;
}

std::unique_ptr<TIdIOHandler> TIdServerIOHandler::AcceptClient(TIdSocketHandle& /*listening*/,
                                                               TIdThread& /*thread*/, TIdYarn* /*yarn*/) {
  return nullptr;
}

std::unique_ptr<TIdIOHandler> TIdServerIOHandler::NewClientHandler() {
  return nullptr;
}

void TIdServerIOHandler::PrepareForListening() {}

void TIdServerIOHandler::AttachScheduler(TIdScheduler* scheduler) {
  scheduler_ = scheduler;
}

bool TIdServerIOHandler::AcceptInto(TIdSocketHandle& listening, TIdSocketHandle& client, TIdThread& thread) {
  using std::chrono::milliseconds;
  milliseconds shortagePause(0);  // none while accepting works
  for (;;) {
    // A listening socket released by deactivation will never accept again: give up like a stop.
    if (thread.IsStopped() || !listening.HasSocket()) return false;
    try {
      // A blocking accept: the system wakes one waiting thread per connection, and the release of
      // the listening socket by deactivation wakes them all.
      if (client.AcceptFrom(listening)) {
        if (inShortage_.load(std::memory_order_relaxed)) inShortage_.store(false);
        return true;
      }
      const int error = SocketLastError();
      // The listening socket's own time limit passed without a client.
      if (error == Id_WSAEWOULDBLOCK) return false;
      // A client that left before it was taken, or the release: the loop's first look tells.
      if (!IsAcceptShortage(error) || !listening.HasSocket()) continue;
      // The client stays queued, so waiting for data would return at once and the loop would spin
      // for as long as the shortage lasts: wait, longer each time.
      if (shortagePause == milliseconds(0)) {
        // Said once for all the threads that wait in accept.
        if (!inShortage_.exchange(true) && OnAcceptShortage) OnAcceptShortage(error);
        shortagePause = kFirstShortagePause;
      }
      const auto until = std::chrono::steady_clock::now() + shortagePause;
      while (!thread.IsStopped() && listening.HasSocket()) {
        const auto left = std::chrono::duration_cast<milliseconds>(until - std::chrono::steady_clock::now());
        if (left <= milliseconds(0)) break;
        std::this_thread::sleep_for(std::min(left, milliseconds(50)));
      }
      shortagePause = std::min(shortagePause * 2, kLongestShortagePause);
    } catch (const EIdNotASocket&) {
      if (!listening.HasSocket()) return false;
      throw;
    }
  }
}

}  // namespace httpserver
