#include "core/IdServerIOHandler.h"

namespace httpserver {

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

}  // namespace httpserver
