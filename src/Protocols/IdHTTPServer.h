// The concrete HTTP server component.
#pragma once

#include "Protocols/IdCustomHTTPServer.h"

namespace httpserver {

/// The HTTP server an application places and configures; it adds no behaviour of its own.
class TIdHTTPServer : public TIdCustomHTTPServer {
 public:
  TIdHTTPServer() = default;
  /// Deactivates first: connection threads may call the server until they have ended.
  ~TIdHTTPServer() override { DeactivateForDestruction(); }
};

}  // namespace httpserver
