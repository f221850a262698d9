#include "core/IdServerIOHandlerStack.h"

#include "core/IdIOHandlerStack.h"
#include "core/IdThread.h"

namespace httpserver {

std::unique_ptr<TIdIOHandler> TIdServerIOHandlerSocket::AcceptClient(TIdSocketHandle& listening,
                                                                     TIdThread& thread, TIdYarn* /*yarn*/) {
  if (!ConnectionHandlerClass) return nullptr;
  std::unique_ptr<TIdIOHandlerSocket> handler = ConnectionHandlerClass();
  if (handler == nullptr) return nullptr;
  handler->OpenTransport();
  for (;;) {
    // A listening socket released by deactivation will never accept again: give up like a stop.
    if (thread.IsStopped() || !listening.HasSocket()) return nullptr;
    try {
      // Non-blocking, so that a waiting client is taken at once and only an empty queue costs a
      // wait (in slices, to notice a stop).
      listening.MakeNonBlocking();
      if (handler->Binding()->AcceptFrom(listening)) break;
      listening.WaitForData(kAcceptWaitSlice);
    } catch (const EIdNotASocket&) {
      if (!listening.HasSocket()) return nullptr;
      throw;
    }
  }
  handler->FinishAccept();
  return handler;
}

TIdServerIOHandlerStack::TIdServerIOHandlerStack() {
  ConnectionHandlerClass = [] { return std::make_unique<TIdIOHandlerStack>(); };
}

std::unique_ptr<TIdIOHandler> TIdServerIOHandlerStack::NewClientHandler() {
  return std::make_unique<TIdIOHandlerStack>();
}

}  // namespace httpserver
