// The working socket IO handler: reads, writes, readiness waits and peer-close detection on a socket.
#pragma once

#include <cstdint>
#include <span>

#include "core/IdIOHandlerSocket.h"

namespace httpserver {

/// The socket IO handler the server gives every plain connection, and the default IO handler kind.
///
/// A read with no time-limit is one blocking receive (no readiness poll first); a read with a zero
/// time-limit is a receive that does not block; other limits wait with a poll. Received bytes go
/// straight into PendingInput unless an intercept has to see them.
///
/// Runs on the thread that serves the connection. A `CloseTransport()` from another thread makes a
/// blocked read end as a peer close and a blocked write fail with a socket error.
class TIdIOHandlerStack : public TIdIOHandlerSocket {
 public:
  TIdIOHandlerStack() = default;
  ~TIdIOHandlerStack() override = default;

  int FillInputBuffer(bool raiseIfDisconnected, int timeout, bool raiseOnTimeout) override;
  void DetectPeerClose(bool raiseIfDisconnected, bool ignoreBuffer) override;
  void PollInput(int timeout) override;
  /// The binding's CheckReadable: EIdConnClosedGracefully without a socket.
  bool WaitReadable(int timeout) override;
  void SendRaw(std::span<const std::uint8_t> bytes) override;
  /// Sends the file with sendfile when no intercept sees the bytes and nothing is buffered; the bytes
  /// on the wire are the same.
  void WriteFileData(TFileStream& file, std::int64_t size) override;
  /// Takes in whatever has arrived without waiting (noticing a close), then the socket answer.
  bool IsConnected() override;

 protected:
  /// Makes the outbound socket (see TIdIOHandlerSocket) and connects it to Host and Port.
  void ConnectToPeer() override;

 private:
  /// One receive of up to RecvBufferSize bytes into PendingInput, waiting at most `timeout` ms (0:
  /// not at all, negative: without limit); `received` is the socket's count (-1 when nothing came
  /// in time). Returns the bytes added to PendingInput.
  int ReceiveChunk(TIdSocketHandle& binding, int timeout, int& received);
};

}  // namespace httpserver
