/*
 * Moves bytes between a socket and the handler's input buffer, and turns a transfer of zero bytes
 * into a peer close. A read runs from FillInputBuffer through ReceiveChunk to the virtual
 * ReceiveFromTransport, where another transport can step in. Reads and raw sends share the
 * PeerClosed flag: SetPeerClosed records the result, and DetectPeerClose then closes the socket
 * and decides whether to raise. The flag must therefore be set before that call.
 */
#include "core/IdIOHandlerStack.h"

#include <algorithm>
#include <chrono>

#include "core/IdBandwidthLimits.h"
#include "platform/Classes.h"

namespace httpserver {

namespace {

int TimedOut(bool raiseOnTimeout) {
  if (raiseOnTimeout) throw EIdReadTimeout(RSReadTimeout);
  return -1;
}

}  // namespace

int TIdIOHandlerStack::ReceiveFromTransport(std::span<std::uint8_t> space, TIdTimeout timeout,
                                            bool /*raiseIfDisconnected*/) {
  TIdSocketHandle* binding = Binding();
  if (binding == nullptr) throw EIdClosedSocket(RSStatusDisconnected);
  const int received = binding->ReceiveBytesWithin(space, timeout);
  // Folds any negative count into kReceiveTimedOut, so that it cannot be taken for kReceiveFailed.
  return received < 0 ? kReceiveTimedOut : received;
}

int TIdIOHandlerStack::ReceiveChunk(TIdTimeout timeout, bool raiseIfDisconnected, int& received) {
  TIdBuffer* input = PendingInput();
  // An intercept may change the length, so its bytes arrive in a separate chunk first. The two
  // results can then differ: 10 bytes received but held back by the intercept give `received` 10
  // and a return of 0.
  if (Intercept() != nullptr || input == nullptr) {
    TIdBytes chunk(static_cast<std::size_t>(ReceiveSize()));
    received = ReceiveFromTransport(chunk, timeout, raiseIfDisconnected);
    return received > 0 ? AppendReceived({chunk.data(), static_cast<std::size_t>(received)}) : 0;
  }
  // Straight into the input buffer: no copy, and no store kept for a connection that stays idle.
  const std::span<std::uint8_t> space = input->BeginAppend(ReceiveSize());
  try {
    received = ReceiveFromTransport(space, timeout, raiseIfDisconnected);
  } catch (...) {
    // BeginAppend has to be paired with EndAppend on failure too; 0 commits none of the reserved
    // space.
    input->EndAppend(0);
    if (input->Size() == 0) input->EmptyBuffer();
    throw;
  }
  // The negative answers -1 and -2 also commit nothing; the caller tells them apart through
  // `received`.
  input->EndAppend(std::max(received, 0));
  if (input->Size() == 0) input->EmptyBuffer();
  return std::max(received, 0);
}

int TIdIOHandlerStack::FillInputBuffer(bool raiseIfDisconnected, TIdTimeout timeout, bool raiseOnTimeout) {
  // Acts on a close recorded by an earlier call, so the socket test below already sees the socket
  // gone.
  DetectPeerClose(raiseIfDisconnected, false);
  TIdSocketHandle* binding = Binding();
  if (binding == nullptr || !binding->HasSocket()) {
    if (raiseIfDisconnected) throw EIdException(RSNotConnected);
    return 0;
  }
  // One limit for the whole read, however many receives it takes (a TLS record may bring no data),
  // and never past the read deadline.
  const TIdDeadline end = TIdDeadline::After(TIdDeadline::Clock::now(), ReadLimit(timeout));
  int count = 0;
  for (;;) {
    const TIdTimeout left = end.Left();
    int received = 0;
    if (ReceiveStage() != nullptr) {
      if (!binding->HasSocket()) throw EIdClosedSocket(RSStatusDisconnected);
      count = ReceiveChunk(left, raiseIfDisconnected, received);
      if (received == kReceiveTimedOut) return TimedOut(raiseOnTimeout);
      // The transport has already ended the connection, so this returns before the peer-close
      // bookkeeping.
      if (received == kReceiveFailed) return 0;
    } else {
      if (!left.IsNone() && !WaitReadable(left)) return TimedOut(raiseOnTimeout);
      if (raiseIfDisconnected) throw EIdException(RSNotConnected);
    }
    // Only the transport's own count tells a close; an intercept that swallows bytes does not.
    SetPeerClosed(received == 0);
    DetectPeerClose(raiseIfDisconnected, false);
    // A count of 0 with the socket still there means bytes came in but none reached the buffer, so
    // the loop receives again within the time left.
    if (count != 0 || !binding->HasSocket()) return count;
    // Tested after the receive, so even a zero limit gets one attempt.
    if (end.Passed()) return TimedOut(raiseOnTimeout);
  }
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
  // Unread input holds the exception back so that the caller can still consume it. With 20 bytes
  // left, a closed connection returns quietly when `ignoreBuffer` is false and raises when it is
  // true.
  if (closed && raiseIfDisconnected && PendingInput() != nullptr &&
      (PendingInput()->Size() == 0 || ignoreBuffer)) {
    FailClosedGracefully();
  }
}

void TIdIOHandlerStack::PollInput(TIdTimeout timeout) {
  if (IsConnected()) FillInputBuffer(false, timeout, false);
}

bool TIdIOHandlerStack::WaitReadable(TIdTimeout timeout) {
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
    ApplySendTimeout(*binding);
    // The allowance and the socket may each take less than the rest. Of 1000 bytes, with 400
    // allowed and 300 sent, the offset becomes 300 and the next round asks for 700.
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
  // sendfile would bypass an intercept and overtake bytes still waiting in the write buffer, so
  // those cases take the base path.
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
      ApplySendTimeout(*binding);
      // In slices, so that the bandwidth limits (and a change of them) reach a long transfer; the
      // throttle sizes them to the connection's pace.
      const std::size_t allowed = SendAllowance(
          static_cast<std::size_t>(std::min<std::int64_t>(size, TIdSendThrottle::kMaxUnlimitedSendSize)));
      const std::int64_t sent =
          binding->SendFileBytes(file.Handle(), offset, static_cast<std::int64_t>(allowed));
      SendFinished(allowed, static_cast<std::size_t>(std::max<std::int64_t>(sent, 0)));
      if (sent == 0) throw EIdNoDataToRead(RSNoDataToRead);  // the file ended early: it shrank
      DoWork(TWorkMode::wmWrite, sent);
      size -= sent;
    }
  } catch (...) {
    // Closes the work notice opened by BeginWork before the error travels on.
    EndWork(TWorkMode::wmWrite);
    throw;
  }
  EndWork(TWorkMode::wmWrite);
  // The position is tracked in `offset` during the transfer and written back only after the full
  // size has gone out; an exception leaves this step out.
  file.SetPosition(offset);
}

bool TIdIOHandlerStack::IsConnected() {
  // The test has side effects: it can add input, and on a peer close it closes the transport
  // before the base class answers.
  FillInputBuffer(false, TIdTimeout(std::chrono::milliseconds(0)), false);
  return TIdIOHandlerSocket::IsConnected();
}

void TIdIOHandlerStack::ConnectToPeer() {
  TIdIOHandlerSocket::ConnectToPeer();
  RaiseStatus(TIdStatus::hsConnecting, Host());
  // The binding needs no null test here, because OpenTransport makes it before calling
  // ConnectToPeer.
  Binding()->Connect(Host(), Port());
  RaiseStatus(TIdStatus::hsConnected);
}

}  // namespace httpserver
