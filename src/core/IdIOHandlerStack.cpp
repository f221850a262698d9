#include "core/IdIOHandlerStack.h"

#include <algorithm>

#include "core/IdBandwidthLimits.h"
#include "platform/Classes.h"

namespace httpserver {

namespace {

int TimedOut(bool raiseOnTimeout) {
  if (raiseOnTimeout) throw EIdReadTimeout(RSReadTimeout);
  return -1;
}

}  // namespace

int TIdIOHandlerStack::ReceiveChunk(TIdSocketHandle& binding, bool wait, int& received) {
  TIdBuffer* input = PendingInput();
  if (Intercept() != nullptr || input == nullptr) {
    TIdBytes chunk(static_cast<std::size_t>(RecvBufferSize()));
    received = binding.ReceiveBytes(chunk, wait);
    return received > 0 ? AppendReceived({chunk.data(), static_cast<std::size_t>(received)}) : 0;
  }
  // Straight into the input buffer: no copy, and no store kept for a connection that stays idle.
  const std::span<std::uint8_t> space = input->BeginAppend(RecvBufferSize());
  try {
    received = binding.ReceiveBytes(space, wait);
  } catch (...) {
    input->EndAppend(0);
    if (input->Size() == 0) input->EmptyBuffer();
    throw;
  }
  input->EndAppend(std::max(received, 0));
  if (input->Size() == 0) input->EmptyBuffer();
  return std::max(received, 0);
}

int TIdIOHandlerStack::FillInputBuffer(bool raiseIfDisconnected, int timeout, bool raiseOnTimeout) {
  timeout = ResolveTimeout(timeout);
  DetectPeerClose(raiseIfDisconnected, false);
  TIdSocketHandle* binding = Binding();
  if (binding == nullptr || !binding->HasSocket()) {
    if (raiseIfDisconnected) throw EIdException(RSNotConnected);
    return 0;
  }
  int count = 0;
  do {
    // Without a limit the blocking receive is the wait; with a zero limit the receive does not block.
    if (timeout > 0 && !WaitReadable(timeout)) return TimedOut(raiseOnTimeout);
    int received = 0;
    if (ReceiveStage() != nullptr) {
      if (!binding->HasSocket()) throw EIdClosedSocket(RSStatusDisconnected);
      count = ReceiveChunk(*binding, timeout != 0, received);
      if (received < 0) return TimedOut(raiseOnTimeout);
    } else if (raiseIfDisconnected) {
      throw EIdException(RSNotConnected);
    }
    // Only the socket's own count tells a close; an intercept that swallows bytes does not.
    SetPeerClosed(received == 0);
    DetectPeerClose(raiseIfDisconnected, false);
  } while (count == 0 && binding->HasSocket());
  return count;
}

void TIdIOHandlerStack::DetectPeerClose(bool raiseIfDisconnected, bool ignoreBuffer) {
  TIdSocketHandle* binding = Binding();
  bool closed = binding == nullptr || !binding->HasSocket();
  if (PeerClosed()) {
    if (!closed) {
      CloseTransport();
      RaiseStatus(TIdStatus::hsDisconnected);
    }
    closed = true;
  }
  if (closed && raiseIfDisconnected && PendingInput() != nullptr &&
      (PendingInput()->Size() == 0 || ignoreBuffer)) {
    FailClosedGracefully();
  }
}

void TIdIOHandlerStack::PollInput(int timeout) {
  if (IsConnected()) FillInputBuffer(false, timeout, false);
}

bool TIdIOHandlerStack::WaitReadable(int timeout) {
  TIdSocketHandle* binding = Binding();
  if (binding == nullptr) throw EIdConnClosedGracefully(RSConnectionClosedGracefully);
  return binding->CheckReadable(timeout);
}

void TIdIOHandlerStack::SendRaw(std::span<const std::uint8_t> bytes) {
  TIdBytes scratch;
  const std::span<const std::uint8_t> data = BeginSend(bytes, scratch);
  std::size_t offset = 0;
  while (offset < data.size()) {
    TIdSocketHandle* binding = Binding();
    if (binding == nullptr) throw EIdClosedSocket(RSStatusDisconnected);
    const std::size_t allowed = SendAllowance(data.size() - offset);
    const int sent = binding->SendBytes(data.subspan(offset, allowed));
    SendFinished(allowed, static_cast<std::size_t>(std::max(sent, 0)));
    SetPeerClosed(sent == 0);
    DetectPeerClose(true, false);
    DoWork(TWorkMode::wmWrite, sent);
    offset += static_cast<std::size_t>(sent);
  }
}

void TIdIOHandlerStack::WriteFileData(TFileStream& file, std::int64_t size) {
  if (Intercept() != nullptr || WriteBufferingActive() || size <= 0) {
    TIdIOHandler::WriteFileData(file, size);
    return;
  }
  std::int64_t offset = file.Position();
  BeginWork(TWorkMode::wmWrite, size);
  try {
    while (size > 0) {
      TIdSocketHandle* binding = Binding();
      if (binding == nullptr) throw EIdClosedSocket(RSStatusDisconnected);
      // In slices, so that the bandwidth limits (and a change of them) reach a long transfer.
      const std::size_t allowed = SendAllowance(
          static_cast<std::size_t>(std::min<std::int64_t>(size, TIdSendThrottle::kMaxSendSize)));
      const std::int64_t sent =
          binding->SendFileBytes(file.Handle(), offset, static_cast<std::int64_t>(allowed));
      SendFinished(allowed, static_cast<std::size_t>(std::max<std::int64_t>(sent, 0)));
      if (sent == 0) throw EIdNoDataToRead(RSNoDataToRead);  // the file ended early: it shrank
      DoWork(TWorkMode::wmWrite, sent);
      size -= sent;
    }
  } catch (...) {
    EndWork(TWorkMode::wmWrite);
    throw;
  }
  EndWork(TWorkMode::wmWrite);
  file.SetPosition(offset);
}

bool TIdIOHandlerStack::IsConnected() {
  FillInputBuffer(false, 0, false);
  return TIdIOHandlerSocket::IsConnected();
}

void TIdIOHandlerStack::ConnectToPeer() {
  TIdIOHandlerSocket::ConnectToPeer();
  RaiseStatus(TIdStatus::hsConnecting, Host());
  Binding()->Connect(Host(), Port());
  RaiseStatus(TIdStatus::hsConnected);
}

}  // namespace httpserver
