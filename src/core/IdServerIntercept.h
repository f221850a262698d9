// Factory of connection intercepts for a server.
#pragma once

#include <memory>

#include "core/IdComponent.h"
#include "core/IdIntercept.h"

namespace httpserver {

/// Gives each connection of a server an intercept of its own. Called on the connection's thread.
class TIdServerIntercept : public TIdBaseComponent {
 public:
  TIdServerIntercept() = default;
  ~TIdServerIntercept() override = default;

  /// Called once when the server takes the factory into use; nothing here.
  virtual void Init() {}
  /// A new intercept for `connection` (owned by the caller), or none.
  virtual std::unique_ptr<TIdConnectionIntercept> Accept(TIdComponent* connection) = 0;
};

}  // namespace httpserver
