/*
 * Builds the handler before any client exists: AcceptClient makes and opens it, then accepts
 * straight into its binding, so a wait that ends without a client just destroys it.
 */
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
  if (!AcceptInto(listening, *handler->Binding(), thread)) return nullptr;
  // Runs only once AcceptInto has given the binding its connected socket.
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
