// The working socket IO handler: reads, writes, readiness waits and peer-close detection on a socket.
#pragma once

#include <cstdint>
#include <span>

#include "core/IdIOHandlerSocket.h"

namespace httpserver {

/// The socket IO handler the server gives every plain connection, and the default IO handler kind.
///
/// A read is one receive that waits by itself: without a time limit it blocks, with a zero limit it
/// does not wait, with another limit the socket's own receive limit bounds it (no readiness poll
/// first). Received bytes go straight into PendingInput unless an intercept has to see them. A
/// transport over the socket (TLS) supplies its receive through `ReceiveFromTransport` and shares
/// the rest of the read.
///
/// Runs on the thread that serves the connection. A `ShutdownTransport()` from another thread makes
/// a blocked read end as a peer close and a blocked write fail with a socket error.
class TIdIOHandlerStack : public TIdIOHandlerSocket {
 public:
  TIdIOHandlerStack() = default;
  ~TIdIOHandlerStack() override = default;

  int FillInputBuffer(bool raiseIfDisconnected, TIdTimeout timeout, bool raiseOnTimeout) override;
  void DetectPeerClose(bool raiseIfDisconnected, bool ignoreBuffer) override;
  void PollInput(TIdTimeout timeout) override;
  /// The binding's CheckReadable: EIdConnClosedGracefully without a socket.
  bool WaitReadable(TIdTimeout timeout) override;
  void SendRaw(std::span<const std::uint8_t> bytes) override;
  /// Sends the file with sendfile when no intercept sees the bytes and nothing is buffered; the bytes
  /// on the wire are the same.
  void WriteFileData(TFileStream& file, std::int64_t size) override;
  /// Takes in whatever has arrived without waiting (noticing a close), then the socket answer.
  bool IsConnected() override;

 protected:
  /// What ReceiveFromTransport answers besides a count.
  static constexpr int kReceiveTimedOut = -1;  // nothing came within the limit
  static constexpr int kReceiveFailed = -2;    // the transport failed and has ended the connection

  /// Makes the outbound socket (see TIdIOHandlerSocket) and connects it to Host and Port.
  void ConnectToPeer() override;
  /// One receive into `space`, waiting at most `timeout` (zero: not at all): the count (0 when the
  /// peer closed), kReceiveTimedOut or kReceiveFailed. Here a socket receive; socket errors raise.
  virtual int ReceiveFromTransport(std::span<std::uint8_t> space, TIdTimeout timeout, bool raiseIfDisconnected);
  /// Puts SendTimeout on the socket before a send.
  void ApplySendTimeout(TIdSocketHandle& binding) { binding.SetSendTimeout(SendTimeout()); }

 private:
  /// One ReceiveFromTransport of up to ReceiveSize bytes into PendingInput; `received` is its
  /// answer. Returns the bytes added to PendingInput.
  int ReceiveChunk(TIdTimeout timeout, bool raiseIfDisconnected, int& received);
};

}  // namespace httpserver
