// Server handlers that accept TCP connections into socket IO handlers.
#pragma once

#include <functional>
#include <memory>

#include "core/IdIOHandlerSocket.h"
#include "core/IdServerIOHandler.h"

namespace httpserver {

/// Makes a new, unopened socket IO handler: the kind of handler a server handler gives its connections.
using TIdIOHandlerSocketClass = std::function<std::unique_ptr<TIdIOHandlerSocket>()>;

/// Accepts connections into IO handlers of `ConnectionHandlerClass`.
class TIdServerIOHandlerSocket : public TIdServerIOHandler {
 public:
  TIdServerIOHandlerSocket() = default;
  ~TIdServerIOHandlerSocket() override = default;

  /// The kind of IO handler made for each accepted connection; none accepts nothing.
  TIdIOHandlerSocketClass ConnectionHandlerClass;

  /// Runs on the accepting thread `thread`: makes and opens a handler, then waits in accept on
  /// `listening` and accepts a connection into the handler's binding. Returns none (destroying the
  /// handler) once `thread` is stopped, `listening` has lost its socket or its time limit passed
  /// (see AcceptInto). The yarn is not used.
  std::unique_ptr<TIdIOHandler> AcceptClient(TIdSocketHandle& listening, TIdThread& thread,
                                             TIdYarn* yarn) override;
};

/// The server handler a TCP server makes when none is set: plain TCP, `TIdIOHandlerStack` handlers.
class TIdServerIOHandlerStack : public TIdServerIOHandlerSocket {
 public:
  TIdServerIOHandlerStack();
  ~TIdServerIOHandlerStack() override = default;

  /// A new TIdIOHandlerStack, without owner, not opened.
  std::unique_ptr<TIdIOHandler> NewClientHandler() override;
};

}  // namespace httpserver
