// The concrete HTTP server component.
#pragma once

#include "Protocols/IdCustomHTTPServer.h"

namespace httpserver {

/// The HTTP server an application places and configures; it adds no behaviour of its own.
class TIdHTTPServer : public TIdCustomHTTPServer {
 public:
  TIdHTTPServer() = default;
};

}  // namespace httpserver
