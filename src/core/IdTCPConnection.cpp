/*
 * Ties a connection to its IO handler and settles which thread closes it. The handler forwards its
 * work notices here, and a free notification clears both handler pointers when it is destroyed
 * elsewhere. RequestClose only marks the shared atomic state and shuts the transport down;
 * CloseConnection on the serving thread then runs the close with its statuses and event.
 */
#include "core/IdTCPConnection.h"

#include "core/IdIOHandlerSocket.h"

namespace httpserver {

TIdTCPConnection::~TIdTCPConnection() {
  DetachFreeNotifications();
  if (ioHandler_ != nullptr) ioHandler_->CloseTransport();
  SetIOHandler(nullptr);
}

void TIdTCPConnection::SetIOHandler(TIdIOHandler* handler) {
  if (handler == ioHandler_) return;
  if (ioHandler_ != nullptr) {
    // A handler that forwards its work elsewhere by now keeps that target.
    if (ioHandler_->WorkForwardTo() == this) ioHandler_->SetWorkForwardTo(nullptr);
    ioHandler_->RemoveFreeNotification(*this);
  }
  ownedHandler_.reset();  // destroys the old handler if it was ours
  closeState_ = kOpen;
  ioHandler_ = handler;
  socketHandler_ = dynamic_cast<TIdIOHandlerSocket*>(handler);
  if (ioHandler_ != nullptr) {
    ioHandler_->SetWorkForwardTo(this);
    ioHandler_->FreeNotification(*this);
  }
}

// Ownership is stored last: the raw overload resets the owned handler, so storing it earlier would
// destroy the new one.
void TIdTCPConnection::SetIOHandler(std::unique_ptr<TIdIOHandler> handler) {
  TIdIOHandler* raw = handler.get();
  if (raw != ioHandler_) SetIOHandler(raw);
  ownedHandler_ = std::move(handler);
}

void TIdTCPConnection::Notification(TIdBaseComponent& component, TOperation operation) {
  if (operation == TOperation::opRemove && &component == ioHandler_) {
    ioHandler_ = nullptr;
    socketHandler_ = nullptr;
  }
  TIdComponent::Notification(component, operation);
}

void TIdTCPConnection::CheckPeerClosed(bool raise) {
  if (ioHandler_ != nullptr) {
    ioHandler_->DetectPeerClose(raise, false);
  } else if (raise) {
    throw EIdException(RSNotConnected);
  }
}

bool TIdTCPConnection::IsConnected() {
  return ioHandler_ != nullptr && ioHandler_->IsConnected();
}

void TIdTCPConnection::CloseConnection(bool notifyPeer) {
  if (notifyPeer && IsConnected()) NotifyPeerOfDisconnect();
  TIdIOHandler* handler = ioHandler_;
  if (handler == nullptr) return;
  // From here a request from another thread is refused, and one that came before is run now.
  const bool requested = closeState_.exchange(kClosed) == kCloseRequested;
  // A repeated call finds kClosed and a closed transport and ends here, so nothing is announced
  // twice.
  if (!requested && !handler->IsOpen()) return;
  RaiseStatus(TIdStatus::hsDisconnecting);
  // The woken read or write may have closed it already (and told the intercept).
  if (handler->IsOpen()) handler->CloseTransport();
  if (OnDisconnected) OnDisconnected(*this);
  RaiseStatus(TIdStatus::hsDisconnected);
}

bool TIdTCPConnection::RequestClose() {
  TIdIOHandler* handler = ioHandler_;
  if (handler == nullptr || !handler->IsOpen()) return false;
  int expected = kOpen;
  // Marked before the shutdown, so the thread it wakes already finds the request in
  // CloseConnection.
  if (!closeState_.compare_exchange_strong(expected, kCloseRequested)) return false;
  handler->ShutdownTransport();
  return true;
}

}  // namespace httpserver
