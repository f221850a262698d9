// A response body whose length is not known before it is made (a long generated document): what is
// written gathers up to a threshold; a body that ends within it goes out whole with its length, a
// longer one goes out while it is written, the header first, in HTTP/1.1 chunks (or, to an HTTP/1.0
// client, until the connection closes).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/Classes.h"

namespace httpserver {

class TIdHTTPResponseInfo;
class TIdIOHandler;

/// Writes `data` as one HTTP/1.1 chunk (its size in hex, the bytes, CRLF) in one send; nothing for
/// no bytes, as an empty chunk would end the body.
void WriteHttpChunk(TIdIOHandler& io, std::string_view data);

/// The terminating chunk of a chunked body (no trailer fields).
inline constexpr std::string_view kLastHttpChunk = "0\r\n\r\n";

class TIdStreamedBody : public TStream {
 public:
  /// Bytes gathered before the body starts to go out, and the size of each chunk after that.
  static constexpr std::size_t kDefaultThreshold = 64 * 1024;

  /// `response` has its status and header fields set and its header not sent; `io` is its
  /// connection. `chunked`: the client takes chunks (HTTP/1.1); otherwise a long body ends with
  /// the connection.
  TIdStreamedBody(TIdHTTPResponseInfo& response, TIdIOHandler& io, bool chunked,
                  std::size_t threshold = kDefaultThreshold);
  TIdStreamedBody(const TIdStreamedBody&) = delete;
  TIdStreamedBody& operator=(const TIdStreamedBody&) = delete;

  /// Appends; past the threshold the header (with the first bytes) and then each full piece is sent.
  std::int64_t Write(const void* buffer, std::int64_t count) override;
  /// Ends the body. A body within the threshold becomes the response's body stream, which the
  /// request cycle sends with its Content-Length; a longer one gets its last bytes and the last chunk.
  void Finish();
  /// Whether the header is out (the body went past the threshold).
  bool Started() const { return started_; }

  /// The body is written once, forwards: reading, seeking and resizing raise EStreamError.
  std::int64_t Read(void* buffer, std::int64_t count) override;
  std::int64_t Seek(std::int64_t offset, TSeekOrigin origin) override;
  std::int64_t Size() override { return written_; }
  void SetSize(std::int64_t size) override;

 private:
  /// Sends what is held: the header first when it has not gone yet.
  void SendHeld();
  /// Sends body bytes after the header.
  void Send(std::string_view bytes);

  TIdHTTPResponseInfo& response_;
  TIdIOHandler& io_;
  const bool chunked_;
  const std::size_t threshold_;
  std::string held_;
  std::int64_t written_ = 0;
  bool started_ = false;
  bool finished_ = false;
};

}  // namespace httpserver
