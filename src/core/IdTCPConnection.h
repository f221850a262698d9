// One TCP connection as the server uses it: its IO handler, closing, and the peer-closed check.
#pragma once

#include <atomic>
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
/// another thread may make is `RequestClose()` (the server's stop, its room-making at the connection
/// limit, an operator's disconnect), which makes a read, write or wait in progress fail and leaves
/// the close, with its statuses and OnDisconnected, to the connection's own thread.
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
  /// Installs `handler` and owns it. Either way a close requested or run before is forgotten.
  void SetIOHandler(std::unique_ptr<TIdIOHandler> handler);
  /// The connection destroys its IO handler.
  bool OwnsHandler() const { return ownedHandler_ != nullptr; }
  /// The IO handler when it is a socket IO handler, else none.
  TIdIOHandlerSocket* SocketHandler() const { return socketHandler_; }

  /// Fired (with the connection as sender) when CloseConnection closes an open handler or runs a
  /// requested close, on the connection's thread.
  TNotifyEvent OnDisconnected;

  /// Runs DetectPeerClose(raise, false) on the handler; without one raises EIdException
  /// "Not Connected" when `raise` is set.
  virtual void CheckPeerClosed(bool raise);
  /// False without an IO handler, else the handler's answer.
  virtual bool IsConnected();
  /// Closes the handler's transport if it is open, with the disconnect statuses and OnDisconnected;
  /// with `notifyPeer` (and still connected) the notify-peer hook runs first. A close requested by
  /// another thread is run here once, with its statuses, even when the read or write it woke has
  /// closed the transport already. On the connection's thread.
  virtual void CloseConnection(bool notifyPeer = true);
  /// Asks the connection's thread to close the connection: shuts the transport down, so that a
  /// read, write or wait in progress there fails at once, and leaves the rest to that thread's next
  /// CloseConnection. Only the first request wins: false when a close was requested or run already,
  /// or there is no open handler. Any thread, while the connection and its handler exist.
  bool RequestClose();
  /// A close was requested and the connection's thread has not run it yet. Any thread.
  bool CloseRequested() const { return closeState_.load() == kCloseRequested; }

 protected:
  /// Tells the peer the connection is about to close; nothing here.
  virtual void NotifyPeerOfDisconnect() {}
  void Notification(TIdBaseComponent& component, TOperation operation) override;

 private:
  TIdIOHandler* ioHandler_ = nullptr;
  TIdIOHandlerSocket* socketHandler_ = nullptr;
  std::unique_ptr<TIdIOHandler> ownedHandler_;
  // Who closes: RequestClose moves kOpen to kCloseRequested (once), CloseConnection moves anything
  // to kClosed, so every requested close is run exactly once, and on the connection's thread.
  static constexpr int kOpen = 0;
  static constexpr int kCloseRequested = 1;
  static constexpr int kClosed = 2;
  std::atomic<int> closeState_{kOpen};
};

}  // namespace httpserver
