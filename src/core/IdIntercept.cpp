/*
 * Passes a connection's bytes and notices along a chain of filters, with sending and receiving in
 * opposite orders so that layered changes can be undone. If A links to B, Send runs A then B,
 * while Receive runs B then A.
 */
#include "core/IdIntercept.h"

namespace httpserver {

TIdConnectionIntercept::~TIdConnectionIntercept() {
  DetachFreeNotifications();
}

void TIdConnectionIntercept::SetIntercept(TIdConnectionIntercept* next) {
  if (next == intercept_) return;
  // Checked before anything changes, so a refused link leaves the old chain intact.
  for (TIdConnectionIntercept* link = next; link != nullptr; link = link->intercept_) {
    if (link == this) throw EIdInterceptCircularLink("Circular links are not allowed.");
  }
  if (intercept_ != nullptr) intercept_->RemoveFreeNotification(*this);
  intercept_ = next;
  // Asks to be told when the next link is destroyed; Notification then clears the pointer, which
  // would otherwise dangle.
  if (intercept_ != nullptr) intercept_->FreeNotification(*this);
}

void TIdConnectionIntercept::Connect(TIdComponent* connection) {
  connection_ = connection;
  if (OnConnect) OnConnect(*this);
  if (intercept_ != nullptr) intercept_->Connect(connection);
}

void TIdConnectionIntercept::Disconnect() {
  if (intercept_ != nullptr) intercept_->Disconnect();
  // Fired before the connection is cleared, so the handler can still read Connection().
  if (OnDisconnect) OnDisconnect(*this);
  connection_ = nullptr;
}

void TIdConnectionIntercept::Receive(TIdBytes& buffer) {
  if (intercept_ != nullptr) intercept_->Receive(buffer);
  if (OnReceive) OnReceive(*this, buffer);
}

void TIdConnectionIntercept::Send(TIdBytes& buffer) {
  if (OnSend) OnSend(*this, buffer);
  if (intercept_ != nullptr) intercept_->Send(buffer);
}

void TIdConnectionIntercept::Notification(TIdBaseComponent& component, TOperation operation) {
  if (operation == TOperation::opRemove && &component == intercept_) intercept_ = nullptr;
  TIdComponent::Notification(component, operation);
}

}  // namespace httpserver
