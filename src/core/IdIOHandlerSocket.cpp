/*
 * Keeps one socket binding across repeated opens and closes: closing releases the socket but
 * leaves the binding object, which the next open empties and reuses. An open with a host and port
 * continues into the virtual ConnectToPeer, where a subclass adds the connect.
 */
#include "core/IdIOHandlerSocket.h"

#include <netinet/in.h>
#include <netinet/tcp.h>

namespace httpserver {

TIdIOHandlerSocket::~TIdIOHandlerSocket() {
  binding_.reset();
}

void TIdIOHandlerSocket::OpenTransport() {
  TIdIOHandler::OpenTransport();
  if (binding_ == nullptr) {
    binding_ = std::make_unique<TIdSocketHandle>();
  } else {
    binding_->ClearAddresses();
  }
  binding_->SetClientPortMin(boundPortMin_);
  binding_->SetClientPortMax(boundPortMax_);
  if (!Host().empty() && Port() > 0) ConnectToPeer();
}

void TIdIOHandlerSocket::CloseTransport() {
  if (binding_ != nullptr) binding_->ReleaseSocket();
  TIdIOHandler::CloseTransport();
}

void TIdIOHandlerSocket::ShutdownTransport() {
  TIdIOHandler::ShutdownTransport();
  if (binding_ == nullptr) return;
  // Socket() is read once into a local, so the test and the shutdown act on the same reference.
  if (const TSocketRef socket = binding_->Socket()) socket->ShutdownBoth();
}

bool TIdIOHandlerSocket::IsConnected() {
  if (binding_ != nullptr && binding_->HasSocket() && TIdIOHandler::IsConnected()) return true;
  return PendingInput() != nullptr && PendingInput()->Size() > 0;
}

void TIdIOHandlerSocket::ConnectToPeer() {
  binding_->SetIPVersion(ipVersion_);
  binding_->OpenSocket();
  binding_->SetSockOpt(IPPROTO_TCP, TCP_NODELAY, useNagle_ ? 0 : 1);
  if (OnSocketAllocated) OnSocketAllocated(*this);
  // A port range counts only with both ends set: 5000 and 0, without a bound IP or port, skips the
  // bind.
  if (!boundIP_.empty() || boundPort_ != 0 || (boundPortMin_ != 0 && boundPortMax_ != 0)) {
    if (OnBeforeBind) OnBeforeBind(*this);
    binding_->SetIP(boundIP_);
    binding_->SetPort(boundPort_);
    binding_->BindLocal();
    if (OnAfterBind) OnAfterBind(*this);
  }
}

}  // namespace httpserver
