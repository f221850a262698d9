// Base of the server handlers that accept connections and make their IO handlers.
#pragma once

#include <memory>

#include "core/IdComponent.h"
#include "core/IdIOHandler.h"

namespace httpserver {

class TIdScheduler;
class TIdSocketHandle;
class TIdThread;
class TIdYarn;

/// What a TCP server asks to accept its connections. Holds the server's scheduler (referred to,
/// not owned). This base accepts nothing.
class TIdServerIOHandler : public TIdComponent {
 public:
  TIdServerIOHandler() = default;
  ~TIdServerIOHandler() override = default;

  /// Runs on a listener thread: waits for a connection on `listening` and returns its open IO
  /// handler, or none when `thread` has been stopped. None in this class.
  virtual std::unique_ptr<TIdIOHandler> AcceptClient(TIdSocketHandle& listening, TIdThread& thread,
                                                     TIdYarn* yarn);
  /// An unconnected IO handler of the kind this server handler makes; none in this class.
  virtual std::unique_ptr<TIdIOHandler> NewClientHandler();
  /// Runs on the activating thread before any socket is opened; nothing here.
  virtual void PrepareForListening();
  /// Stores the server's scheduler (none to forget it).
  virtual void AttachScheduler(TIdScheduler* scheduler);

  TIdScheduler* Scheduler() const { return scheduler_; }

 private:
  TIdScheduler* scheduler_ = nullptr;
};

}  // namespace httpserver
