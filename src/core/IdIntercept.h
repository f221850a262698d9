// Optional byte filter between an IO handler and its transport, chainable.
#pragma once

#include <functional>

#include "core/IdComponent.h"
#include "core/IdException.h"
#include "core/IdGlobal.h"

namespace httpserver {

/// Chaining intercepts so that the chain would contain itself.
HTTPSERVER_DECLARE_EXCEPTION(EIdInterceptCircularLink, EIdException);

class TIdConnectionIntercept;

/// Connect or disconnect notice of an intercept.
using TIdInterceptNotifyEvent = std::function<void(TIdConnectionIntercept& sender)>;
/// Bytes passing through an intercept; the handler may replace them.
using TIdInterceptStreamEvent = std::function<void(TIdConnectionIntercept& sender, TIdBytes& buffer)>;

/// Sees, and may change, every byte a connection sends and receives. Runs on the connection's
/// thread. It refers to the next intercept of the chain and to its connection; it owns neither.
class TIdConnectionIntercept : public TIdComponent {
 public:
  TIdConnectionIntercept() = default;
  ~TIdConnectionIntercept() override;

  TIdInterceptNotifyEvent OnConnect;
  TIdInterceptNotifyEvent OnDisconnect;
  TIdInterceptStreamEvent OnReceive;
  TIdInterceptStreamEvent OnSend;

  /// The next intercept of the chain, or none.
  TIdConnectionIntercept* Intercept() const { return intercept_; }
  /// Sets the next intercept; raises EIdInterceptCircularLink if the chain would contain this one.
  void SetIntercept(TIdConnectionIntercept* next);

  /// The connection this intercept serves while connected, or none.
  TIdComponent* Connection() const { return connection_; }
  /// Remembers the connection, fires OnConnect, then tells the next intercept.
  virtual void Connect(TIdComponent* connection);
  /// Tells the next intercept, fires OnDisconnect, then forgets the connection.
  virtual void Disconnect();
  /// Received bytes: the next intercept first, then OnReceive.
  virtual void Receive(TIdBytes& buffer);
  /// Bytes to send: OnSend first, then the next intercept.
  virtual void Send(TIdBytes& buffer);

 protected:
  void Notification(TIdBaseComponent& component, TOperation operation) override;

 private:
  TIdConnectionIntercept* intercept_ = nullptr;
  TIdComponent* connection_ = nullptr;
};

}  // namespace httpserver
