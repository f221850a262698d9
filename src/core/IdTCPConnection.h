// One TCP connection as the server uses it: its IO handler, closing, and the peer-closed check.
#pragma once

#include <functional>
#include <memory>

#include "core/IdComponent.h"
#include "core/IdException.h"
#include "core/IdIOHandler.h"

namespace httpserver {

class TIdIOHandlerSocket;

/// Event (sender).
using TNotifyEvent = std::function<void(TIdBaseComponent& sender)>;

/// One connection and its IO handler. Used by the thread that serves the connection; the one call
/// another thread may make is `CloseConnection(false)` (server deactivation), which makes a read,
/// write or wait in progress fail.
class TIdTCPConnection : public TIdComponent {
 public:
  TIdTCPConnection() = default;
  /// Closes the IO handler's transport and drops the handler (destroying an owned one).
  ~TIdTCPConnection() override;

  /// The IO handler, or none. Its work notifications are forwarded to this connection.
  TIdIOHandler* IOHandler() const { return ioHandler_; }
  /// Refers to `handler` without owning it (any owned handler is destroyed first). The connection
  /// forgets it if it is destroyed elsewhere.
  void SetIOHandler(TIdIOHandler* handler);
  /// Installs `handler` and owns it.
  void SetIOHandler(std::unique_ptr<TIdIOHandler> handler);
  /// The connection destroys its IO handler.
  bool OwnsHandler() const { return ownedHandler_ != nullptr; }
  /// The IO handler when it is a socket IO handler, else none.
  TIdIOHandlerSocket* SocketHandler() const { return socketHandler_; }

  /// Fired (with the connection as sender) when CloseConnection closes an open handler, on the
  /// thread that closed it.
  TNotifyEvent OnDisconnected;

  /// Runs DetectPeerClose(raise, false) on the handler; without one raises EIdException
  /// "Not Connected" when `raise` is set.
  virtual void CheckPeerClosed(bool raise);
  /// False without an IO handler, else the handler's answer.
  virtual bool IsConnected();
  /// Closes the handler's transport if it is open, with the disconnect statuses and OnDisconnected;
  /// with `notifyPeer` (and still connected) the notify-peer hook runs first.
  virtual void CloseConnection(bool notifyPeer = true);

 protected:
  /// Tells the peer the connection is about to close; nothing here.
  virtual void NotifyPeerOfDisconnect() {}
  void Notification(TIdBaseComponent& component, TOperation operation) override;

 private:
  TIdIOHandler* ioHandler_ = nullptr;
  TIdIOHandlerSocket* socketHandler_ = nullptr;
  std::unique_ptr<TIdIOHandler> ownedHandler_;
};

}  // namespace httpserver
