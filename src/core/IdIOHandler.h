// Buffered reading and writing of one connection over a transport supplied by a subclass.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "core/IdBuffer.h"
#include "core/IdComponent.h"
#include "core/IdException.h"
#include "core/IdGlobal.h"
#include "core/IdTimeout.h"

namespace httpserver {

class TIdConnectionIntercept;
class TIdConnectionStatus;
class TIdSendThrottle;
class TStream;
class TFileStream;
class TStringList;

// Errors of connection reads and writes.
HTTPSERVER_DECLARE_EXCEPTION(EIdReadLnMaxLineLengthExceeded, EIdException);  // "Max line length exceeded."
HTTPSERVER_DECLARE_EXCEPTION(EIdReadTimeout, EIdException);                  // "Read Timeout"
HTTPSERVER_DECLARE_EXCEPTION(EIdSendTimeout, EIdException);                  // "Send Timeout"
HTTPSERVER_DECLARE_EXCEPTION(EIdClosedSocket, EIdException);                 // "Disconnected."
HTTPSERVER_DECLARE_EXCEPTION(EIdConnClosedGracefully, EIdSilentException);  // "Connection Closed Gracefully."
HTTPSERVER_DECLARE_EXCEPTION(EIdMaxCaptureLineExceeded, EIdException);
HTTPSERVER_DECLARE_EXCEPTION(EIdTCPConnectionError, EIdException);
HTTPSERVER_DECLARE_EXCEPTION(EIdObjectTypeNotSupported,
                             EIdTCPConnectionError);                   // "Object type not supported."
HTTPSERVER_DECLARE_EXCEPTION(EIdNoDataToRead, EIdTCPConnectionError);  // "No data to read."
HTTPSERVER_DECLARE_EXCEPTION(EIdFileNotFound, EIdTCPConnectionError);  // "File \"%s\" not found"
HTTPSERVER_DECLARE_EXCEPTION(EIdIoHandler, EIdException);
HTTPSERVER_DECLARE_EXCEPTION(EIdIoHandlerRequiresLargeStream, EIdIoHandler);  // no message

// Fixed messages shared by the IO handler and its transports.
inline constexpr const char* RSMaxLineLengthExceeded = "Max line length exceeded.";
inline constexpr const char* RSMaxCaptureLineExceeded = "Maximum number of line allowed exceeded";
inline constexpr const char* RSObjectTypeNotSupported = "Object type not supported.";
inline constexpr const char* RSReadTimeout = "Read Timeout";
inline constexpr const char* RSSendTimeout = "Send Timeout";
inline constexpr const char* RSConnectionClosedGracefully = "Connection Closed Gracefully.";
inline constexpr const char* RSNoDataToRead = "No data to read.";
inline constexpr const char* RSFileNotFound = "File \"%s\" not found";
inline constexpr const char* RSNotConnected = "Not Connected";
inline constexpr const char* RSStatusDisconnected = "Disconnected.";

/// What ReadTextLine does with a line longer than its limit.
enum class TIdMaxLineAction { maException, maSplit };

/// Buffered IO of one connection. Received bytes collect in `PendingInput`, from which lines, byte
/// counts and stream contents are taken; written bytes go to the transport at once or, while write
/// buffering is on, collect in `PendingOutput` and leave in one piece.
///
/// Subclasses supply the transport by overriding `FillInputBuffer`, `DetectPeerClose`,
/// `PollInput`, `SendRaw` and, as needed, `WaitReadable`, `OpenTransport`, `CloseTransport`,
/// `IsConnected` and `FinishAccept`; overrides of the last four call the base step.
///
/// Runs on the one thread that serves the connection. From another thread, `ShutdownTransport()`
/// wakes it and leaves the close to it; `CloseTransport()` is allowed too (transports make it safe
/// against a read, write or wait in progress) but closes on the calling thread.
/// Destruction runs the base close step only: a transport releases its own resources in its
/// destructor.
class TIdIOHandler : public TIdComponent {
 public:
  static constexpr int kDefaultMaxLineLength = 16384;
  static constexpr int kDefaultBufferSize = 32768;
  /// Most bytes ReadIntoStream asks of one transport read: a long body reaches its stream in pieces
  /// this large, so a fast client costs few receives and few writes downstream.
  static constexpr int kLargeReceiveSize = 256 * 1024;

  TIdIOHandler();
  ~TIdIOHandler() override;

  // ---- Settings -------------------------------------------------------------------------------
  /// Limit of ReadTextLine when the caller gives none (16384).
  int MaxLineLength() const { return maxLineLength_; }
  void SetMaxLineLength(int value) { maxLineLength_ = value; }
  TIdMaxLineAction MaxLineAction() const { return maxLineAction_; }
  void SetMaxLineAction(TIdMaxLineAction value) { maxLineAction_ = value; }
  /// Bytes asked for in one transport read (32768); ReadIntoStream asks for up to
  /// kLargeReceiveSize while that much or more is still to come.
  int RecvBufferSize() const { return recvBufferSize_; }
  void SetRecvBufferSize(int value) { recvBufferSize_ = value > 0 ? value : kDefaultBufferSize; }
  /// Chunk size of WriteStreamData (32768).
  int SendBufferSize() const { return sendBufferSize_; }
  void SetSendBufferSize(int value) { sendBufferSize_ = value > 0 ? value : kDefaultBufferSize; }
  /// How long a read waits when the caller gives no limit of its own (none).
  TIdTimeout ReadTimeout() const { return readTimeout_; }
  void SetReadTimeout(TIdTimeout value) { readTimeout_ = value; }
  /// Every read (and a TLS handshake) ends by this moment, whatever limit it was given (none).
  TIdDeadline ReadDeadline() const { return readDeadline_; }
  void SetReadDeadline(TIdDeadline value) { readDeadline_ = value; }
  /// How long a send may go on without any byte leaving before it fails with EIdSendTimeout
  /// (none). Waiting for the bandwidth limits does not count. Transports apply it.
  TIdTimeout SendTimeout() const { return sendTimeout_; }
  void SetSendTimeout(TIdTimeout value) { sendTimeout_ = value; }
  /// Most lines CaptureLines accepts; 0 or less: no limit.
  int CaptureLineLimit() const { return captureLineLimit_; }
  void SetCaptureLineLimit(int value) { captureLineLimit_ = value; }
  /// Stream sizes on the wire and stream size limits are 64-bit.
  bool UseLargeStreams() const { return useLargeStreams_; }
  void SetUseLargeStreams(bool value) { useLargeStreams_ = value; }
  /// Target of an outbound connection; the server leaves them empty.
  const std::string& Host() const { return host_; }
  void SetHost(std::string value) { host_ = std::move(value); }
  int Port() const { return port_; }
  void SetPort(int value) { port_ = value; }
  /// Optional byte filter; referred to, not owned (forgotten when it is destroyed).
  TIdConnectionIntercept* Intercept() const { return intercept_; }
  void SetIntercept(TIdConnectionIntercept* intercept);

  /// Paces the sends by bandwidth limits; none: sends go out as they come. Referred to, not owned;
  /// set on the connection's thread before its first write.
  TIdSendThrottle* SendThrottle() const { return sendThrottle_; }
  void SetSendThrottle(TIdSendThrottle* throttle) { sendThrottle_ = throttle; }
  /// Counts the bytes sent; none: not counted. Referred to, not owned; set like SendThrottle.
  TIdConnectionStatus* ConnectionStatus() const { return connectionStatus_; }
  void SetConnectionStatus(TIdConnectionStatus* status) { connectionStatus_ = status; }

  // ---- State ----------------------------------------------------------------------------------
  /// Received bytes not yet taken by a read; none until the handler is opened.
  TIdBuffer* PendingInput() const { return pendingInput_.get(); }
  /// Raw bytes a transport may stage; its presence tells that the handler was opened.
  TIdBuffer* ReceiveStage() const { return receiveStage_.get(); }
  /// Bytes held back while write buffering is on; none otherwise.
  TIdBuffer* PendingOutput() const { return pendingOutput_.get(); }
  /// With write buffering on, the PendingOutput size that sends part of it at once; -1: never.
  int WriteThreshold() const { return writeThreshold_; }
  bool WriteBufferingActive() const { return pendingOutput_ != nullptr; }
  /// The transport reported the end of data (or a write of 0 bytes).
  bool PeerClosed() const { return peerClosed_.load(); }
  /// Set by OpenTransport, cleared by CloseTransport.
  bool IsOpen() const { return isOpen_.load(); }
  /// The last ReadTextLine ended by time-out / returned a line cut at the length limit.
  bool LastLineTimedOut() const { return lastLineTimedOut_; }
  bool LastLineSplit() const { return lastLineSplit_; }

  // ---- Transport operations (overridden by transports) ------------------------------------------
  /// Waits up to `timeout` (and not past ReadDeadline) for the transport, reads up to
  /// ReceiveSize bytes, passes them through the intercept and appends them to PendingInput.
  /// Returns the count; -1 when nothing came in time (or raises EIdReadTimeout if
  /// `raiseOnTimeout`); 0 when the peer has closed (PeerClosed then set). A zero `timeout` takes
  /// only what is there already.
  virtual int FillInputBuffer(bool raiseIfDisconnected, TIdTimeout timeout, bool raiseOnTimeout) = 0;
  /// If the peer closed, closes the transport; when the connection counts as closed and
  /// PendingInput is empty (or `ignoreBuffer`) and `raiseIfDisconnected`: FailClosedGracefully().
  virtual void DetectPeerClose(bool raiseIfDisconnected, bool ignoreBuffer) = 0;
  /// Waits for readability and reads pending data if connected.
  virtual void PollInput(TIdTimeout timeout) = 0;
  /// Waits until the transport is readable; the base answers false.
  virtual bool WaitReadable(TIdTimeout timeout);
  /// Sends every byte. Transports begin with BeginSend (closed check and intercept) and send what
  /// it returns, looping over partial sends.
  virtual void SendRaw(std::span<const std::uint8_t> bytes) = 0;
  /// Base: clears IsOpen and PeerClosed, makes fresh empty PendingInput and ReceiveStage, sets
  /// IsOpen. Transports call it first.
  virtual void OpenTransport();
  /// Base: tells the intercept the connection is gone and clears IsOpen. Transports release their
  /// socket first, then call it. May be called from another thread.
  virtual void CloseTransport();
  /// Wakes the connection's thread, from any thread: a read, write or wait in progress there (and
  /// every later one) fails or ends at once, and the connection's thread then closes the transport.
  /// Base: marks the request, which ends a wait for the bandwidth limits; transports shut their
  /// socket down after the base step.
  virtual void ShutdownTransport();
  /// ShutdownTransport was called since the last OpenTransport.
  bool ShutdownRequested() const { return shutdownRequested_.load(); }
  /// Base: DetectPeerClose(false, false); then connected unless not open, or PendingInput is
  /// missing, or PendingInput is empty and PeerClosed.
  virtual bool IsConnected();
  /// Called by the server socket handler right after the accept; nothing here.
  virtual void FinishAccept();

  /// Sets PeerClosed.
  void MarkClosedByPeer() { peerClosed_ = true; }
  /// Raises EIdConnClosedGracefully "Connection Closed Gracefully.".
  [[noreturn]] void FailClosedGracefully();

  // ---- Reading --------------------------------------------------------------------------------
  /// Reads one line ending at `terminator` (empty: LF) within `timeout` for the whole line; a CR
  /// right before an LF terminator is dropped. On a time-out returns "" with LastLineTimedOut set
  /// and the partial line left buffered. `maxLength` < 0: MaxLineLength; 0: no limit.
  std::string ReadTextLine(std::string_view terminator, TIdTimeout timeout, int maxLength = -1);
  /// One line ending at `terminator` within ReadTimeout, with the default length limit.
  std::string ReadTextLine(std::string_view terminator) { return ReadTextLine(terminator, readTimeout_, -1); }
  /// One line ending at LF, with ReadTimeout and the default length limit.
  std::string ReadTextLine() { return ReadTextLine("\n", readTimeout_, -1); }
  /// Reads lines until one is not blank after trimming or `tries` lines were read.
  std::string ReadNonEmptyLine(int tries = 1);
  /// Reads lines into `destination` until one equals `terminator` (not stored). At most
  /// CaptureLineLimit lines (EIdMaxCaptureLineExceeded beyond). With `dotTransparency` a line
  /// beginning ".." loses its first dot. `lineCount` receives the number of lines taken.
  void CaptureLines(TStringList& destination, int& lineCount, std::string_view terminator,
                    bool dotTransparency);
  void CaptureLines(TStringList& destination, std::string_view terminator, bool dotTransparency);
  /// As above, writing each line followed by CR LF to `destination`.
  void CaptureLines(TStream& destination, int& lineCount, std::string_view terminator, bool dotTransparency);
  void CaptureLines(TStream& destination, std::string_view terminator, bool dotTransparency);
  /// Waits until `count` bytes are buffered and takes them into `bytes` (appended, or written from
  /// its start). `count` -1: one fill, then everything buffered.
  void ReadExactBytes(TIdBytes& bytes, int count, bool append = true);
  /// Reads `count` bytes into `stream` (-1 and not `untilClose`: the count comes first from the
  /// connection), or everything until the peer closes with `untilClose`.
  void ReadIntoStream(TStream& stream, std::int64_t count = -1, bool untilClose = false);
  /// Everything the peer sends until it closes (errors end quietly).
  std::string ReadAllData();
  char ReadOneChar();
  std::int32_t ReadNetInt32(bool convert = true);
  std::int64_t ReadNetInt64(bool convert = true);
  /// No unread input.
  bool InputIsEmpty() const { return pendingInput_ == nullptr || pendingInput_->Size() == 0; }
  /// Takes every unread byte as text.
  std::string TakeAllInput();

  // ---- Writing --------------------------------------------------------------------------------
  /// Buffers the bytes while write buffering is on (sending WriteThreshold bytes once that many
  /// are held), else sends them at once.
  void WriteBytes(std::span<const std::uint8_t> bytes);
  void WriteText(std::string_view text);
  /// The text followed by CR LF.
  void WriteTextLine(std::string_view text);
  /// Every line followed by CR LF in one buffered piece; with `writeCount`, the line count first.
  void WriteTextLines(const TStringList& lines, bool writeCount = false);
  /// Sends `size` bytes of `stream` from its position; `size` < 0: the rest; 0: the whole stream
  /// from its start. With `writeSize` the size goes first (4 or 8 bytes, network order).
  void WriteStreamData(TStream& stream, std::int64_t size = 0, bool writeSize = false);
  /// Sends `size` bytes of the open `file` from its position, like WriteStreamData (large streams
  /// allowed). Transports that can send straight from a file override it.
  virtual void WriteFileData(TFileStream& file, std::int64_t size);
  /// Sends a whole file and returns its size; EIdFileNotFound when it is not a file.
  std::int64_t WriteFileContents(const std::string& fileName, bool allowTransfer = true);
  void WriteOneChar(char c);
  void WriteNetInt32(std::int32_t value, bool convert = true);
  void WriteNetInt64(std::int64_t value, bool convert = true);

  /// Starts (or restarts, emptying the buffer) write buffering; `threshold` -1: never send early.
  void BeginWriteBuffering(int threshold = -1);
  /// Sends `count` bytes (-1: all) from the front of PendingOutput.
  void FlushWriteBuffer(int count = -1);
  /// Sends everything held, then ends buffering even if the send failed.
  void EndWriteBuffering();
  /// Empties PendingOutput, if any.
  void DiscardWriteBuffer();
  /// Ends buffering without sending anything.
  void CancelWriteBuffering();

 protected:
  void Notification(TIdBaseComponent& component, TOperation operation) override;

  /// The base step of every SendRaw: DetectPeerClose(true, true) (a closed connection raises even
  /// when unread input remains), then the intercept's send. Returns the bytes to put on the wire:
  /// `bytes` itself without an intercept, else `scratch` holding the intercept's output.
  std::span<const std::uint8_t> BeginSend(std::span<const std::uint8_t> bytes, TIdBytes& scratch);
  /// Passes received bytes through the intercept and appends the result to PendingInput; returns
  /// the number of bytes appended. Without PendingInput nothing is appended.
  int AppendReceived(std::span<const std::uint8_t> bytes);
  /// How many of `wanted` bytes (> 0) the next send of a transport may carry: all of them without a
  /// throttle; with one, what the limits grant, waiting (holding no lock) until they grant some.
  /// Raises EIdClosedSocket when the connection is closed during the wait.
  std::size_t SendAllowance(std::size_t wanted);
  /// After a send of an allowance: gives back what it did not carry and counts what it did.
  void SendFinished(std::size_t allowed, std::size_t sent);
  /// Bytes the next transport read asks for: RecvBufferSize, or what a long ReadIntoStream still
  /// misses of its current piece when that is more.
  int ReceiveSize() const { return std::max(recvBufferSize_, streamPieceMissing_); }
  /// The limit of one read given `timeout`: no later than ReadDeadline.
  TIdTimeout ReadLimit(TIdTimeout timeout) const { return timeout.Within(readDeadline_.Left()); }
  void SetPeerClosed(bool value) { peerClosed_ = value; }

 private:
  std::unique_ptr<TIdBuffer> MakeInputBuffer();
  void CaptureLinesTo(TStringList* list, TStream* stream, int& lineCount, std::string_view terminator,
                      bool dotTransparency);
  std::string ReturnSplitLine(int maxLength);

  int maxLineLength_ = kDefaultMaxLineLength;
  TIdMaxLineAction maxLineAction_ = TIdMaxLineAction::maException;
  int recvBufferSize_ = kDefaultBufferSize;
  int streamPieceMissing_ = 0;  // set by ReadIntoStream while it waits for a piece
  int sendBufferSize_ = kDefaultBufferSize;
  TIdTimeout readTimeout_;
  TIdDeadline readDeadline_;
  TIdTimeout sendTimeout_;
  int captureLineLimit_ = -1;
  bool useLargeStreams_ = false;
  std::string host_;
  int port_ = 0;
  TIdConnectionIntercept* intercept_ = nullptr;
  TIdSendThrottle* sendThrottle_ = nullptr;
  TIdConnectionStatus* connectionStatus_ = nullptr;

  std::unique_ptr<TIdBuffer> pendingInput_;
  std::unique_ptr<TIdBuffer> receiveStage_;
  std::unique_ptr<TIdBuffer> pendingOutput_;
  int writeThreshold_ = -1;
  std::atomic<bool> peerClosed_{false};
  std::atomic<bool> isOpen_{false};
  std::atomic<bool> shutdownRequested_{false};
  bool lastLineTimedOut_ = false;
  bool lastLineSplit_ = false;
};

/// Write buffering for as long as it lives: what is written collects in the handler's write buffer
/// (sending `threshold` bytes at a time once that many are held; -1: never early) and leaves with
/// `Commit()`. Left without a commit (an error on the way), what it still holds is discarded, so a
/// half-built message never reaches the peer. Inside a buffered section already begun by someone
/// else it does nothing: the writes join that section and its owner decides.
class TIdWriteBufferScope {
 public:
  explicit TIdWriteBufferScope(TIdIOHandler& io, int threshold = -1)
      : io_(io), owner_(!io.WriteBufferingActive()) {
    if (owner_) io_.BeginWriteBuffering(threshold);
  }
  ~TIdWriteBufferScope() {
    if (owner_) io_.CancelWriteBuffering();
  }
  TIdWriteBufferScope(const TIdWriteBufferScope&) = delete;
  TIdWriteBufferScope& operator=(const TIdWriteBufferScope&) = delete;

  /// Sends what is held and ends buffering (also when the send fails).
  void Commit() {
    if (!owner_) return;
    owner_ = false;
    io_.EndWriteBuffering();
  }

 private:
  TIdIOHandler& io_;
  bool owner_;
};

}  // namespace httpserver
