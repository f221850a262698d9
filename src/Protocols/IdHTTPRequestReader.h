// The first step of the request cycle: reading one request from a connection into a request record.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "Protocols/IdHTTPRequestInfo.h"
#include "Protocols/IdHTTPServerErrors.h"
#include "core/IdTimeout.h"
#include "platform/Classes.h"

namespace httpserver {

class TIdIOHandler;

/// The limits and switches that reading a request obeys; the server passes its settings.
struct TIdHTTPRequestReadSettings {
  /// Most header lines (and trailer lines of a chunked body); 0 or less: no limit.
  int MaximumHeaderLineCount = 1024;
  /// Most bytes of the request line and the header lines together (and of a trailer block); past
  /// it the request is refused with 431. 0 or less: no limit.
  int MaximumHeaderBlockSize = 64 * 1024;
  /// Largest body held in memory (and the default cap of any body); 0 or less: no limit.
  std::int64_t MaximumContentLength = 64LL * 1024 * 1024;
  /// Decode query and form parameters into DecodedParams.
  bool ParseParams = true;
  /// Longest silence while the request line and the header block arrive (none: the IO handler's
  /// own ReadTimeout). The whole head must also come before the IO handler's ReadDeadline.
  TIdTimeout RequestReadTimeout;
  /// Longest silence while a body arrives (none: the IO handler's own ReadTimeout).
  TIdTimeout BodyTimeout;
};

/// How the body of a request is delimited, known once its head is read.
struct TIdRequestBodyFraming {
  enum class TKind { None, Length, Chunked };
  TKind Kind = TKind::None;
  /// The announced length, for TKind::Length.
  std::int64_t Length = 0;
  /// The client waits for "100 Continue" before it sends the body.
  bool ContinueExpected = false;

  /// Bytes of a body follow the head (or may: a chunked body can be empty).
  bool HasBody() const { return Kind == TKind::Chunked || (Kind == TKind::Length && Length > 0); }
};

/// What the handler of a request takes of its body, stated before a byte of it is read.
struct TIdBodyReception {
  enum class TMode {
    Discard,  ///< none: a body sent anyway is thrown away (or the connection closed after the answer)
    Memory,   ///< the whole body in a memory stream, up to Limit
    Stream,   ///< read in pieces into Sink, up to Limit
  };
  TMode Mode = TMode::Discard;
  /// Largest body taken; a longer one is refused with 413. 0 or less: no limit.
  std::int64_t Limit = 0;
  /// Where a Stream body goes; owned by the request once read. Destroyed without the request being
  /// served when the body fails to arrive whole, so a sink drops what it holds unless it is told
  /// otherwise by the handler.
  std::unique_ptr<TStream> Sink;

  static TIdBodyReception Discard() { return {}; }
  static TIdBodyReception Memory(std::int64_t limit) { return {TMode::Memory, limit, nullptr}; }
  static TIdBodyReception Stream(std::unique_ptr<TStream> sink, std::int64_t limit = 0) {
    return {TMode::Stream, limit, std::move(sink)};
  }
};

/// May supply the stream that receives the body; the request owns it from then on.
using TIdBodyStreamProvider = std::function<void(std::unique_ptr<TStream>& stream)>;

/// Reads the head of the next request of the connection into `request`: the request line (one
/// empty line before it is skipped), the header block, then the cookies, document path, query
/// parameters and Basic credentials. Answers how the body that follows is framed; not a byte of it
/// is read. `request` is fresh, with PeerAddress set.
///
/// A request that cannot be served raises EIdHTTPRequestRefused with the status to answer (400
/// malformed, 414 request line too long, 417 expectation, 431 header block too large, 501
/// transfer coding, 505 a version other than HTTP/1.x) or EIdHTTPErrorParsingCommand (answered
/// 400); a later HTTP/1 minor version is read as HTTP/1.1. The connection's own errors go on
/// unchanged: EIdConnClosedGracefully when the client closes, a socket error, EIdReadTimeout when
/// the head stays silent too long or its deadline passes.
///
/// Runs on the connection's thread.
TIdRequestBodyFraming ReadHTTPRequestHead(TIdIOHandler& io, TIdHTTPRequestInfo& request,
                                          const TIdHTTPRequestReadSettings& settings);

/// Reads the body that `framing` announces as `reception` says, each wait within BodyTimeout:
/// into the request's RequestBody (Memory, Stream), or thrown away (Discard; a body that
/// BodyIsDiscardable rejects is left unread, for the connection to end after the answer). "100 Continue" is
/// sent first when the client waits for it and the body is taken. A body beyond the reception's
/// limit raises EIdHTTPRequestRefused(413), before any of it is read when its length is known. A
/// form body (application/x-www-form-urlencoded, taken in memory) also fills FormText and, with
/// ParseParams, the parameters. A body cut short raises (EIdReadTimeout, EIdConnClosedGracefully):
/// it is never taken as whole.
void ReadHTTPRequestBody(TIdIOHandler& io, TIdHTTPRequestInfo& request, const TIdRequestBodyFraming& framing,
                         TIdBodyReception reception, const TIdHTTPRequestReadSettings& settings);

/// Most bytes of a body nobody takes that are read and thrown away to keep the connection; a
/// longer one (or a chunked one, or one the client waits to be invited to send) ends the
/// connection after the answer instead.
inline constexpr std::int64_t kDiscardableBodySize = 64 * 1024;

/// Whether an unwanted body can be read and thrown away so that the connection can carry another
/// request (see kDiscardableBodySize).
bool BodyIsDiscardable(const TIdRequestBodyFraming& framing);

/// The head, then the whole body in memory under MaximumContentLength (or in the stream
/// `provideBodyStream` supplies): the request as one record.
void ReadHTTPRequest(TIdIOHandler& io, TIdHTTPRequestInfo& request,
                     const TIdHTTPRequestReadSettings& settings,
                     const TIdBodyStreamProvider& provideBodyStream = {});

/// Whether the connection may carry another request after answering `request`, with keep-alive
/// allowed: HTTP/1.1 (and a later HTTP/1 minor version) unless "close" is among the Connection
/// tokens, HTTP/1.0 only with "keep-alive" among them (tokens compared without regard to case).
bool RequestAllowsPersistence(const TIdHTTPRequestInfo& request);

}  // namespace httpserver
