/*
 * Buffered reading and writing over a connection whose actual transport is left to overridable
 * steps. Received bytes go through AppendReceived, which lets an intercept filter them, into
 * pendingInput_; the read methods refill that buffer until it holds what they need and then take
 * it off the front. Written bytes go straight to SendRaw, or gather in pendingOutput_ while write
 * buffering is on. BeginSend, SendAllowance and SendFinished handle the filtering, throttling and
 * counting of a send. OpenTransport has to run before reading, because it makes the input buffer
 * that the read methods check for.
 */
#include "core/IdIOHandler.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <limits>
#include <system_error>

#include "core/IdBandwidthLimits.h"
#include "core/IdConnectionStatus.h"
#include "core/IdIntercept.h"
#include "platform/Classes.h"

namespace httpserver {

namespace {

// The result is a view of the caller's characters, so the text has to outlive its use.
std::span<const std::uint8_t> AsBytes(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// Runs `body` inside a begin/end work pair; the end also runs when `body` raises.
template <typename Body>
void WithWork(TIdComponent& component, TWorkMode mode, std::int64_t countMax, Body&& body) {
  // Stands outside the try, so a BeginWork that raises is not followed by an EndWork.
  component.BeginWork(mode, countMax);
  try {
    body();
  } catch (...) {
    component.EndWork(mode);
    throw;
  }
  component.EndWork(mode);
}

}  // namespace

TIdIOHandler::TIdIOHandler() = default;

TIdIOHandler::~TIdIOHandler() {
  // Named with its class because a destructor cannot reach a subclass's override: that part of the
  // object is already gone. It uses intercept_, so it comes before the notifications are detached.
  TIdIOHandler::CloseTransport();
  DetachFreeNotifications();
}

// ---- Settings ----------------------------------------------------------------------------------

void TIdIOHandler::SetIntercept(TIdConnectionIntercept* intercept) {
  // Setting the same intercept again must not disturb its registration. Otherwise the old one is
  // unregistered before the pointer changes and the new one registered after, so the registration
  // always matches intercept_.
  if (intercept == intercept_) return;
  if (intercept_ != nullptr) intercept_->RemoveFreeNotification(*this);
  intercept_ = intercept;
  if (intercept_ != nullptr) intercept_->FreeNotification(*this);
}

void TIdIOHandler::Notification(TIdBaseComponent& component, TOperation operation) {
  // The intercept is referred to, not owned. Clearing the pointer when it is removed keeps
  // CloseTransport and the send and receive steps from calling a destroyed object.
  if (operation == TOperation::opRemove && &component == intercept_) intercept_ = nullptr;
  TIdComponent::Notification(component, operation);
}

// ---- Transport operations ----------------------------------------------------------------------

bool TIdIOHandler::WaitReadable(TIdTimeout /*timeout*/) {
  return false;
}

// The callback holds a plain pointer to this handler, so the buffer must not outlive it.
std::unique_ptr<TIdBuffer> TIdIOHandler::MakeInputBuffer() {
  // Bytes leaving the input buffer are the read progress of the connection.
  return std::make_unique<TIdBuffer>([this](TIdBuffer&, int count) { DoWork(TWorkMode::wmRead, count); });
}

void TIdIOHandler::OpenTransport() {
  // Open is set last, so if making a buffer raises, the handler stays marked closed. The fresh
  // buffers also drop any input left from an earlier connection.
  isOpen_ = false;
  peerClosed_ = false;
  shutdownRequested_ = false;
  receiveStage_ = std::make_unique<TIdBuffer>();
  pendingInput_ = MakeInputBuffer();
  isOpen_ = true;
}

// Leaves pendingInput_ in place, so TakeAllInput can still return bytes received before the close,
// although IsConnected answers false from here on.
void TIdIOHandler::CloseTransport() {
  if (intercept_ != nullptr) intercept_->Disconnect();
  isOpen_ = false;
}

void TIdIOHandler::ShutdownTransport() {
  // Only raises a flag here; the condition that SendAllowance hands to the throttle reads it, so
  // that a send held back by the rate limit can give up.
  shutdownRequested_ = true;
}

bool TIdIOHandler::IsConnected() {
  DetectPeerClose(false, false);
  if (!isOpen_ || pendingInput_ == nullptr) return false;
  // Unread input keeps the connection alive for readers: with the peer closed and 10 bytes still
  // buffered the answer is true, and it turns false once those are taken.
  return !(pendingInput_->Size() == 0 && peerClosed_);
}

void TIdIOHandler::FinishAccept() {}

void TIdIOHandler::FailClosedGracefully() {
  // ReadIntoStream catches this exception class separately, as the normal end of a read that runs
  // until the close.
  throw EIdConnClosedGracefully(RSConnectionClosedGracefully);
}

// The result refers either to the caller's bytes or to `scratch`, so both must live until the send
// is done. The intercept works on the copy: the caller's data stays unchanged, and the length to
// send is that of the result, which may differ from the input.
std::span<const std::uint8_t> TIdIOHandler::BeginSend(std::span<const std::uint8_t> bytes,
                                                      TIdBytes& scratch) {
  DetectPeerClose(true, true);
  if (intercept_ == nullptr) return bytes;
  scratch.assign(bytes.begin(), bytes.end());
  intercept_->Send(scratch);
  return scratch;
}

// Answers how many bytes may be sent now, which may be fewer than wanted, so the sender has to ask
// again for the rest. Without a throttle the whole amount is granted.
std::size_t TIdIOHandler::SendAllowance(std::size_t wanted) {
  if (sendThrottle_ == nullptr || wanted == 0) return wanted;
  const std::int64_t allowed = sendThrottle_->Acquire(static_cast<std::int64_t>(wanted),
                                                      [this] { return IsOpen() && !ShutdownRequested(); });
  // No allowance for a non-empty send is treated as a closed connection rather than returned as 0,
  // which a sending loop could repeat on forever.
  if (allowed <= 0) throw EIdClosedSocket(RSStatusDisconnected);
  return static_cast<std::size_t>(allowed);
}

// The throttle gets both numbers, the status only what really left: with 4096 allowed and 1000
// sent, the throttle sees 4096 and 1000, and the status counts 1000.
void TIdIOHandler::SendFinished(std::size_t allowed, std::size_t sent) {
  if (sendThrottle_ != nullptr) {
    sendThrottle_->Finished(static_cast<std::int64_t>(allowed), static_cast<std::int64_t>(sent));
  }
  if (connectionStatus_ != nullptr) connectionStatus_->CountSent(static_cast<std::int64_t>(sent));
}

// Returns the number of bytes after filtering, not the number received. An intercept that holds
// back an incomplete piece can therefore make this 0 although data arrived.
int TIdIOHandler::AppendReceived(std::span<const std::uint8_t> bytes) {
  if (intercept_ != nullptr) {
    TIdBytes filtered(bytes.begin(), bytes.end());
    intercept_->Receive(filtered);
    if (pendingInput_ != nullptr) pendingInput_->AppendBytes(filtered);
    return static_cast<int>(filtered.size());
  }
  if (pendingInput_ != nullptr) pendingInput_->AppendBytes(bytes);
  return static_cast<int>(bytes.size());
}

// ---- Reading -----------------------------------------------------------------------------------

std::string TIdIOHandler::ReturnSplitLine(int maxLength) {
  // With maException the input is left untouched. Otherwise the first maxLength bytes are
  // returned, lastLineSplit_ marks them as an unfinished line, and the rest stays buffered for the
  // next read.
  if (maxLineAction_ == TIdMaxLineAction::maException) {
    throw EIdReadLnMaxLineLengthExceeded(RSMaxLineLengthExceeded);
  }
  lastLineSplit_ = true;
  return pendingInput_->ExtractText(maxLength);
}

std::string TIdIOHandler::ReadTextLine(std::string_view terminator, TIdTimeout timeout, int maxLength) {
  // A negative length selects the handler's own limit; a limit of 0 turns the length checks below
  // off.
  if (maxLength < 0) maxLength = maxLineLength_;
  if (terminator.empty()) terminator = "\n";
  const bool lineFeedTerminator = terminator == "\n";
  // Example with the terminator "\r\n", so an overlap of 1: after "abc\r" arrives, 4 bytes are
  // scanned. When "\n" follows, the search resumes at 3 and finds the terminator there; from 4 it
  // would miss it.
  const int overlap = static_cast<int>(terminator.size()) - 1;
  lastLineSplit_ = false;
  lastLineTimedOut_ = false;
  int position = -1;
  int scanned = 0;  // bytes already searched: a line arriving in pieces is searched once
  // One limit for the whole line, however many reads it takes.
  const TIdDeadline lineEnd = TIdDeadline::After(TIdDeadline::Clock::now(), timeout);
  for (;;) {
    const int available = pendingInput_ != nullptr ? pendingInput_->Size() : 0;
    if (available > 0) {
      // A longer terminator may straddle the old end, so the resumed search backs up by its
      // length less one.
      position =
          available > scanned ? pendingInput_->FindText(terminator, std::max(scanned - overlap, 0)) : -1;
      scanned = available;
    }
    if (maxLength > 0 && position > maxLength) return ReturnSplitLine(maxLength);
    if (position >= 0) {
      std::string line = pendingInput_->ExtractText(position + static_cast<int>(terminator.size()));
      line.resize(static_cast<std::size_t>(position));
      // Only for the plain line feed terminator, so that lines ending in CR LF and in LF read
      // alike. One carriage return at most is removed, and the check of position keeps back() off
      // an empty line.
      if (lineFeedTerminator && position > 0 && line.back() == '\r') line.pop_back();
      return line;
    }
    // No terminator yet. The comparison is strict because a line of exactly maxLength bytes is
    // allowed: with a limit of 10 and 10 bytes buffered, the terminator may be what comes next.
    if (maxLength > 0 && scanned > maxLength) return ReturnSplitLine(maxLength);
    DetectPeerClose(true, true);
    // Each read gets only the time left, so a peer that sends a byte now and then cannot stretch
    // the limit.
    const bool timedOut = FillInputBuffer(true, lineEnd.Left(), false) == -1 || lineEnd.Passed();
    if (timedOut) {
      // An empty result alone could be an empty line; this flag tells the two apart. The partial
      // line stays in the input buffer, and a later call searches it from its start.
      lastLineTimedOut_ = true;
      return {};
    }
  }
}

std::string TIdIOHandler::ReadNonEmptyLine(int tries) {
  std::string line;
  // At least one line is read, even for zero or negative tries. If each line read is blank, the
  // result is empty.
  for (int i = 0; i < std::max(tries, 1); ++i) {
    line = Trim(ReadTextLine());
    if (!line.empty()) break;
  }
  return line;
}

void TIdIOHandler::CaptureLinesTo(TStringList* list, TStream* stream, int& lineCount,
                                  std::string_view terminator, bool dotTransparency) {
  if (list == nullptr && stream == nullptr) throw EIdObjectTypeNotSupported(RSObjectTypeNotSupported);
  lineCount = 0;
  WithWork(*this, TWorkMode::wmRead, 0, [&] {
    for (;;) {
      std::string line = ReadTextLine();
      // Compared before the dot is removed: with "." as the terminator, a line sent as ".." is
      // content and becomes ".", rather than ending the capture.
      if (line == terminator) break;
      // Checked after the terminator, so a limit of 3 accepts three lines followed by the
      // terminator and raises on a fourth line. lineCount then still tells how many were
      // delivered.
      if (captureLineLimit_ > 0 && lineCount >= captureLineLimit_) {
        throw EIdMaxCaptureLineExceeded(RSMaxCaptureLineExceeded);
      }
      if (dotTransparency && line.starts_with("..")) line.erase(0, 1);
      ++lineCount;
      if (list != nullptr) {
        list->Add(std::move(line));
      } else {
        line += "\r\n";
        stream->WriteString(line);
      }
    }
  });
}

void TIdIOHandler::CaptureLines(TStringList& destination, int& lineCount, std::string_view terminator,
                                bool dotTransparency) {
  CaptureLinesTo(&destination, nullptr, lineCount, terminator, dotTransparency);
}

void TIdIOHandler::CaptureLines(TStringList& destination, std::string_view terminator, bool dotTransparency) {
  int lineCount = 0;
  CaptureLinesTo(&destination, nullptr, lineCount, terminator, dotTransparency);
}

void TIdIOHandler::CaptureLines(TStream& destination, int& lineCount, std::string_view terminator,
                                bool dotTransparency) {
  CaptureLinesTo(nullptr, &destination, lineCount, terminator, dotTransparency);
}

void TIdIOHandler::CaptureLines(TStream& destination, std::string_view terminator, bool dotTransparency) {
  int lineCount = 0;
  CaptureLinesTo(nullptr, &destination, lineCount, terminator, dotTransparency);
}

void TIdIOHandler::ReadExactBytes(TIdBytes& bytes, int count, bool append) {
  // A count of -1 means whatever is there after one fill. Zero and other negative counts return at
  // once and leave `bytes` as it was, even when not appending.
  if (count != -1 && count < 1) return;
  if (pendingInput_ == nullptr) throw EIdException(RSNotConnected);
  if (count > 0) {
    while (pendingInput_->Size() < count) {
      // Each wait gets the full readTimeout_, so the limit applies to a pause of the peer, not to
      // the whole block.
      FillInputBuffer(false, readTimeout_, true);
      DetectPeerClose(true, true);
      // Checked again after each fill because the buffer may be gone by then, and both the loop
      // condition and the extraction use it.
      if (pendingInput_ == nullptr) throw EIdException(RSNotConnected);
    }
  } else {
    FillInputBuffer(false, readTimeout_, false);
    DetectPeerClose(true, true);
    if (pendingInput_ == nullptr) throw EIdException(RSNotConnected);
  }
  pendingInput_->ExtractBytes(bytes, count, -1, append);
}

void TIdIOHandler::ReadIntoStream(TStream& stream, std::int64_t count, bool untilClose) {
  // Without a count the length is read first, as 8 or 4 bytes in network order. useLargeStreams_
  // must match the sender's setting, as WriteStreamData chooses the width of its prefix the same
  // way.
  if (count == -1 && !untilClose) count = useLargeStreams_ ? ReadNetInt64() : ReadNetInt32();
  if (count >= 0) {
    const std::int64_t position = stream.Position();
    // Gives the stream its final size up front, then returns to the starting position, as resizing
    // may move it. The surplus is cut off at the end if less arrives.
    stream.SetSize(position + count);
    stream.SetPosition(position);
  }
  std::int64_t remaining = untilClose ? std::numeric_limits<std::int64_t>::max() : count;

  // Moves `n` bytes from the front of the input straight into the stream.
  auto moveToStream = [&](std::int64_t n) {
    if (n <= 0) return;
    // Written before it is dropped, so a failing stream write leaves the bytes in the input
    // buffer.
    stream.WriteBuffer(pendingInput_->Bytes().data(), n);
    pendingInput_->DropHead(static_cast<int>(n));
    remaining -= n;
  };

  // Pieces of up to kLargeReceiveSize, each received in as few reads as the peer's pace allows
  // (every read asks for what the piece still misses) and handed to the stream in one write.
  const std::int64_t pieceSize = std::max(recvBufferSize_, kLargeReceiveSize);
  BeginWork(TWorkMode::wmRead, untilClose ? 0 : count);
  try {
    if (pendingInput_ != nullptr) moveToStream(std::min<std::int64_t>(remaining, pendingInput_->Size()));
    while (remaining > 0 && IsConnected()) {
      const int chunk = static_cast<int>(std::min(remaining, pieceSize));
      std::exception_ptr error;
      bool closedQuietly = false;
      // Wait as ReadExactBytes does, then move the bytes without an intermediate copy. If the wait
      // fails, what did arrive still goes to the stream before the error goes on.
      try {
        if (pendingInput_ == nullptr) throw EIdException(RSNotConnected);
        while (pendingInput_->Size() < chunk) {
          streamPieceMissing_ = chunk - pendingInput_->Size();
          FillInputBuffer(false, readTimeout_, true);
          DetectPeerClose(true, true);
        }
      } catch (const EIdConnClosedGracefully&) {
        // When reading until the close, the peer's close is the expected end. With a known count
        // it is an error, kept until the bytes that did arrive are stored.
        if (untilClose) {
          closedQuietly = true;
        } else {
          error = std::current_exception();
        }
      } catch (...) {
        error = std::current_exception();
      }
      // Reset on each way out of the wait, so that later reads do not take over this piece's size.
      streamPieceMissing_ = 0;
      // The buffer may hold more than this piece; the excess belongs to the next piece or to
      // whatever follows the data, and stays.
      if (pendingInput_ != nullptr) moveToStream(std::min(chunk, pendingInput_->Size()));
      if (error) std::rethrow_exception(error);
      if (closedQuietly) break;
    }
  } catch (...) {
    EndWork(TWorkMode::wmRead);
    // Cuts the space reserved above but not filled: with 1000 bytes announced at position 0 and
    // 600 stored, the stream ends at 600.
    if (stream.Size() > stream.Position()) stream.SetSize(stream.Position());
    throw;
  }
  EndWork(TWorkMode::wmRead);
  if (stream.Size() > stream.Position()) stream.SetSize(stream.Position());
}

std::string TIdIOHandler::ReadAllData() {
  try {
    if (IsConnected()) {
      // Only a result of 0 or an exception ends the loop. The -1 that ReadTextLine takes as a
      // timeout does not, so a pause of 250 ms is no end of data.
      while (FillInputBuffer(false, std::chrono::milliseconds(250), false) != 0) {
      }
    }
  } catch (const std::exception&) {
    // The peer's close (or any failure) ends the read with what was received.
  }
  return TakeAllInput();
}

char TIdIOHandler::ReadOneChar() {
  TIdBytes bytes;
  ReadExactBytes(bytes, 1, false);
  return static_cast<char>(bytes[0]);
}

std::int32_t TIdIOHandler::ReadNetInt32(bool convert) {
  TIdBytes bytes;
  ReadExactBytes(bytes, 4, false);
  std::uint32_t value = 0;
  if (convert) {
    // The first byte is the most significant: 00 00 01 02 gives 258. The unsigned accumulator
    // keeps the shifts clear of the sign bit. Without conversion the bytes are taken in the
    // machine's own order.
    for (int i = 0; i < 4; ++i) value = (value << 8) | bytes[static_cast<std::size_t>(i)];
  } else {
    std::memcpy(&value, bytes.data(), 4);
  }
  return static_cast<std::int32_t>(value);
}

std::int64_t TIdIOHandler::ReadNetInt64(bool convert) {
  TIdBytes bytes;
  ReadExactBytes(bytes, 8, false);
  std::uint64_t value = 0;
  if (convert) {
    for (int i = 0; i < 8; ++i) value = (value << 8) | bytes[static_cast<std::size_t>(i)];
  } else {
    std::memcpy(&value, bytes.data(), 8);
  }
  return static_cast<std::int64_t>(value);
}

std::string TIdIOHandler::TakeAllInput() {
  return pendingInput_ != nullptr ? pendingInput_->ExtractText(-1) : "";
}

// ---- Writing -----------------------------------------------------------------------------------

void TIdIOHandler::WriteBytes(std::span<const std::uint8_t> bytes) {
  if (bytes.empty()) return;
  if (pendingOutput_ != nullptr) {
    pendingOutput_->AppendBytes(bytes);
    // A threshold of 0 or less never flushes here; the bytes then wait for an explicit flush or
    // the end of buffering.
    if (writeThreshold_ > 0 && pendingOutput_->Size() >= writeThreshold_) FlushWriteBuffer(writeThreshold_);
  } else {
    SendRaw(bytes);
  }
}

void TIdIOHandler::WriteText(std::string_view text) {
  if (text.empty()) return;
  WriteBytes(AsBytes(text));
}

void TIdIOHandler::WriteTextLine(std::string_view text) {
  // While buffering, the two parts meet in the write buffer anyway, so no joined copy is needed.
  if (pendingOutput_ != nullptr) {
    WriteText(text);
    WriteText("\r\n");
    return;
  }
  // One piece, so that an unbuffered line leaves in one send.
  std::string line;
  line.reserve(text.size() + 2);
  line.append(text);
  line.append("\r\n");
  WriteBytes(AsBytes(line));
}

void TIdIOHandler::WriteTextLines(const TStringList& lines, bool writeCount) {
  TIdWriteBufferScope buffer(*this);
  if (writeCount) WriteNetInt32(lines.Count());
  for (const std::string& line : lines) WriteTextLine(line);
  // Reached only when every line was written; an exception on the way leaves the scope without it.
  buffer.Commit();
}

void TIdIOHandler::WriteFileData(TFileStream& file, std::int64_t size) {
  // Lifts the 32-bit size limit of WriteStreamData for this call; the previous setting is put back
  // on both ways out.
  const bool large = useLargeStreams_;
  useLargeStreams_ = true;
  try {
    WriteStreamData(file, size < 0 ? -1 : size);
  } catch (...) {
    useLargeStreams_ = large;
    throw;
  }
  useLargeStreams_ = large;
}

void TIdIOHandler::WriteStreamData(TStream& stream, std::int64_t size, bool writeSize) {
  // A negative size means the rest of the stream, 0 the whole stream from its start. For 100 bytes
  // at position 40, -1 sends 60 and 0 sends 100.
  if (size < 0) {
    size = stream.Size() - stream.Position();
  } else if (size == 0) {
    stream.SetPosition(0);
    size = stream.Size();
  }
  // Tested before anything is written, so a refused stream leaves no size prefix behind on the
  // connection.
  if (size > std::numeric_limits<std::int32_t>::max() && !useLargeStreams_) {
    throw EIdIoHandlerRequiresLargeStream("");
  }
  if (writeSize) {
    if (useLargeStreams_) {
      WriteNetInt64(size);
    } else {
      WriteNetInt32(static_cast<std::int32_t>(size));
    }
  }
  if (pendingOutput_ != nullptr && size > 0) {
    // The buffer grows by a fixed spare amount, so make room for what it will hold at once
    // instead of growing (and copying) once per chunk.
    std::int64_t held = size;
    if (writeThreshold_ > 0) held = std::min<std::int64_t>(held, writeThreshold_);
    pendingOutput_->BeginAppend(static_cast<int>(std::min<std::int64_t>(held, TIdBuffer::kMaxSize)));
    // Ending the append with 0 bytes keeps the reserved room without adding content.
    pendingOutput_->EndAppend(0);
  }
  WithWork(*this, TWorkMode::wmWrite, size, [&] {
    TIdBytes chunk;
    while (size > 0) {
      const int wanted = static_cast<int>(std::min<std::int64_t>(size, sendBufferSize_));
      std::int64_t got;
      if (pendingOutput_ != nullptr) {
        // Buffered: read straight into the write buffer.
        std::span<std::uint8_t> room = pendingOutput_->BeginAppend(wanted);
        got = stream.Read(room.data(), wanted);
        // The append is closed even when nothing was read, so the buffer is consistent before the
        // exception below leaves.
        pendingOutput_->EndAppend(got > 0 ? static_cast<int>(got) : 0);
        // The stream ended before the promised size. Raising matters because a prefix may already
        // have announced the full size to the peer.
        if (got <= 0) throw EIdNoDataToRead(RSNoDataToRead);
        if (writeThreshold_ > 0 && pendingOutput_->Size() >= writeThreshold_)
          FlushWriteBuffer(writeThreshold_);
      } else {
        if (chunk.size() < static_cast<std::size_t>(wanted)) chunk.resize(static_cast<std::size_t>(wanted));
        got = stream.Read(chunk.data(), wanted);
        if (got <= 0) throw EIdNoDataToRead(RSNoDataToRead);
        WriteBytes(std::span<const std::uint8_t>(chunk.data(), static_cast<std::size_t>(got)));
      }
      size -= got;
    }
  });
}

std::int64_t TIdIOHandler::WriteFileContents(const std::string& fileName, bool /*allowTransfer*/) {
  std::error_code error;
  // The error_code form does not raise, so a missing file, a directory and an unreadable path all
  // end in the same EIdFileNotFound.
  if (!std::filesystem::is_regular_file(fileName, error)) {
    throw EIdFileNotFound(Format(RSFileNotFound, fileName.c_str()));
  }
  TFileStream stream(fileName, TFileStream::Mode::ReadDenyWrite);
  WriteStreamData(stream, 0, false);
  return stream.Size();
}

void TIdIOHandler::WriteOneChar(char c) {
  const std::uint8_t byte = static_cast<std::uint8_t>(c);
  WriteBytes(std::span<const std::uint8_t>(&byte, 1));
}

void TIdIOHandler::WriteNetInt32(std::int32_t value, bool convert) {
  std::uint8_t bytes[4];
  const auto bits = static_cast<std::uint32_t>(value);
  if (convert) {
    // Most significant byte first: the shifts are 24, 16, 8 and 0, so 258 leaves as 00 00 01 02,
    // the order ReadNetInt32 expects.
    for (int i = 0; i < 4; ++i) bytes[i] = static_cast<std::uint8_t>(bits >> (8 * (3 - i)));
  } else {
    std::memcpy(bytes, &bits, 4);
  }
  WriteBytes(bytes);
}

void TIdIOHandler::WriteNetInt64(std::int64_t value, bool convert) {
  std::uint8_t bytes[8];
  const auto bits = static_cast<std::uint64_t>(value);
  if (convert) {
    for (int i = 0; i < 8; ++i) bytes[i] = static_cast<std::uint8_t>(bits >> (8 * (7 - i)));
  } else {
    std::memcpy(bytes, &bits, 8);
  }
  WriteBytes(bytes);
}

void TIdIOHandler::BeginWriteBuffering(int threshold) {
  if (pendingOutput_ != nullptr) {
    // Starting again while buffering drops what was not sent yet; flush first if those bytes
    // matter.
    pendingOutput_->EmptyBuffer();
  } else {
    pendingOutput_ = std::make_unique<TIdBuffer>();
  }
  writeThreshold_ = threshold;
}

void TIdIOHandler::FlushWriteBuffer(int count) {
  if (pendingOutput_ == nullptr || pendingOutput_->Size() == 0) return;
  if (count < 0 || count >= pendingOutput_->Size()) {
    // Everything: take the whole store out of the buffer and send from it, without a copy.
    TIdBuffer taken;
    // The bytes leave the buffer before they are sent, so if SendRaw raises, a later flush does
    // not send them a second time.
    taken.Swap(*pendingOutput_);
    SendRaw(taken.Bytes());
    return;
  }
  // Only the first `count` bytes go out: with 2500 held and a count of 1000, 1500 stay buffered.
  TIdBytes taken;
  pendingOutput_->ExtractBytes(taken, count);
  SendRaw(taken);
}

void TIdIOHandler::EndWriteBuffering() {
  try {
    FlushWriteBuffer(-1);
  } catch (...) {
    // Buffering ends even when the last flush fails, so that later writes go directly to SendRaw.
    pendingOutput_.reset();
    throw;
  }
  pendingOutput_.reset();
}

void TIdIOHandler::DiscardWriteBuffer() {
  if (pendingOutput_ != nullptr) pendingOutput_->EmptyBuffer();
}

void TIdIOHandler::CancelWriteBuffering() {
  // Emptying the buffer first leaves the flush in EndWriteBuffering nothing to send.
  DiscardWriteBuffer();
  EndWriteBuffering();
}

}  // namespace httpserver
