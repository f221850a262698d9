// The first step of the request cycle: reading one request from a connection into a request record.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "Protocols/IdHTTPRequestInfo.h"
#include "Protocols/IdHTTPServerErrors.h"

namespace httpserver {

class TIdIOHandler;
class TStream;

/// The limits and switches that reading a request obeys; the server passes its settings.
struct TIdHTTPRequestReadSettings {
  /// Most header lines (and trailer lines of a chunked body); 0 or less: no limit.
  int MaximumHeaderLineCount = 1024;
  /// Largest body; 0 or less: no limit.
  std::int64_t MaximumContentLength = 64LL * 1024 * 1024;
  /// Decode query and form parameters into DecodedParams.
  bool ParseParams = true;
  /// Milliseconds the request line and the header block may be silent; 0 or less: no limit.
  int RequestReadTimeout = 0;
};

/// May supply the stream that receives the body; the request owns it from then on.
using TIdBodyStreamProvider = std::function<void(std::unique_ptr<TStream>& stream)>;

/// Reads the next request of the connection into `request`: the request line (one empty line
/// before it is skipped), the header block, the body (by Content-Length or chunked, under the
/// size cap; "100 Continue" is sent first when the client waits for it), then the parameters,
/// cookies, document path and Basic credentials. `request` is fresh, with PeerAddress set.
///
/// A request that cannot be served raises EIdHTTPRequestRefused with the status to answer (400
/// malformed, 413 too large, 414 request line too long, 417 expectation, 431 header block too
/// large, 501 transfer coding, 505 a version other than HTTP/1.x) or EIdHTTPErrorParsingCommand
/// (answered 400); a later HTTP/1 minor version is read as HTTP/1.1. The
/// connection's own errors go on unchanged: EIdConnClosedGracefully when the client closes, a
/// socket error, EIdReadTimeout when the request line or header block stays silent too long.
///
/// Runs on the connection's thread.
void ReadHTTPRequest(TIdIOHandler& io, TIdHTTPRequestInfo& request,
                     const TIdHTTPRequestReadSettings& settings,
                     const TIdBodyStreamProvider& provideBodyStream = {});

/// Whether the connection may carry another request after answering `request`, with keep-alive
/// allowed: HTTP/1.1 (and a later HTTP/1 minor version) unless "close" is among the Connection
/// tokens, HTTP/1.0 only with "keep-alive" among them (tokens compared without regard to case).
bool RequestAllowsPersistence(const TIdHTTPRequestInfo& request);

}  // namespace httpserver
