/*
 * Gathers written bytes up to a threshold, then sends the header and goes on sending while the
 * body is still being made. Write and Finish share the held bytes and two flags: held bytes go out
 * before newer ones, and started_ decides whether Finish hands the whole body to the response or
 * sends the remainder itself. Finish has to be called, as nothing else here ends the body.
 */
#include "Protocols/IdStreamedBody.h"

#include <charconv>
#include <memory>

#include "Protocols/IdHTTPResponseInfo.h"
#include "core/IdIOHandler.h"

namespace httpserver {

void WriteHttpChunk(TIdIOHandler& io, std::string_view data) {
  if (data.empty()) return;
  // A 64-bit size needs at most 16 hex digits; 26 bytes give "1a".
  char digits[20];
  const std::string_view size(
      digits,
      static_cast<std::size_t>(std::to_chars(digits, digits + sizeof digits, data.size(), 16).ptr - digits));
  std::string chunk;
  chunk.reserve(size.size() + data.size() + 4);
  chunk += size;
  chunk += "\r\n";
  chunk += data;
  chunk += "\r\n";
  io.WriteText(chunk);
}

TIdStreamedBody::TIdStreamedBody(TIdHTTPResponseInfo& response, TIdIOHandler& io, bool chunked,
                                 std::size_t threshold)
    : response_(response), io_(io), chunked_(chunked), threshold_(threshold) {}

std::int64_t TIdStreamedBody::Write(const void* buffer, std::int64_t count) {
  if (finished_) throw EStreamError("The body has ended");
  if (count <= 0) return 0;
  const std::string_view bytes(static_cast<const char*>(buffer), static_cast<std::size_t>(count));
  written_ += count;
  // The shortcut needs held_ to be empty, or these bytes would overtake earlier ones.
  if (started_ && held_.empty() && bytes.size() >= threshold_) {
    Send(bytes);  // a whole piece already: no copy to hold it
    return count;
  }
  held_ += bytes;
  // A body of exactly the threshold already starts here; one byte less stays held.
  if (held_.size() >= threshold_) SendHeld();
  return count;
}

void TIdStreamedBody::SendHeld() {
  if (!started_) {
    // Set before the inner call below, which then goes on to Send instead of repeating this
    // branch.
    started_ = true;
    response_.SetContentLength(-1);
    if (chunked_) {
      response_.ExtraHeaders.Add("Transfer-Encoding: chunked");
    } else {
      response_.SetCloseAfterResponse(true);  // the end of the connection ends the body
    }
    // The header leaves with the first bytes.
    TIdWriteBufferScope together(io_);
    response_.SendHeaderBeforeOwnBody();
    SendHeld();
    together.Commit();
    return;
  }
  Send(held_);
  held_.clear();
}

void TIdStreamedBody::Send(std::string_view bytes) {
  if (!response_.BodyAllowed()) {
    // The header tells what the body would be; the bytes never follow.
  } else if (chunked_) {
    WriteHttpChunk(io_, bytes);
  } else {
    io_.WriteText(bytes);
  }
}

void TIdStreamedBody::Finish() {
  if (finished_) return;
  finished_ = true;
  if (!started_) {
    response_.SetBodyStream(std::make_unique<TMemoryStream>(held_));
    held_.clear();
    return;
  }
  // held_ may be empty here; WriteHttpChunk then writes nothing, so the last chunk is not preceded
  // by another empty one.
  SendHeld();
  if (chunked_ && response_.BodyAllowed()) io_.WriteText(kLastHttpChunk);
}

std::int64_t TIdStreamedBody::Read(void* /*buffer*/, std::int64_t /*count*/) {
  throw EStreamError("A streamed body cannot be read");
}

std::int64_t TIdStreamedBody::Seek(std::int64_t offset, TSeekOrigin origin) {
  // A zero offset from the current place or the end only asks for the position, which is the count
  // written so far.
  if (offset == 0 && origin != TSeekOrigin::soBeginning) return written_;
  throw EStreamError("A streamed body cannot be positioned");
}

void TIdStreamedBody::SetSize(std::int64_t /*size*/) {
  throw EStreamError("A streamed body cannot be resized");
}

}  // namespace httpserver
