// Reading requests from raw bytes alone, one after another on one in-memory connection, without a
// server: the request line, the header block, bodies by length or in chunks, expectations, and the
// decoding of parameters, cookies, path and credentials.
//
// Besides the sanitizers, these properties are checked: a refusal names one of the statuses the
// reader answers with; a body read by its length has that length; no body exceeds the cap.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "Protocols/IdHTTPRequestReader.h"
#include "support/ScriptedIOHandler.h"

namespace {

constexpr std::int64_t kCap = 4096;

bool IsRefusalStatus(int status) {
  switch (status) {
    case 400:
    case 413:
    case 414:
    case 417:
    case 431:
    case 501:
    case 505:
      return true;
    default:
      return false;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace httpserver;
  testing::TScriptedIOHandler io;
  // Small reads, so that lines and bodies arrive in pieces as they do from a socket.
  io.SetLargestArrival(37);
  io.SetMaxLineLength(512);
  // Each FE FF in the input stands for a read that times out.
  io.AddDataWithTimeoutMarks(std::string_view(reinterpret_cast<const char*>(data), size));

  TIdHTTPRequestReadSettings settings;
  settings.MaximumContentLength = kCap;
  settings.MaximumHeaderLineCount = 32;
  settings.RequestReadTimeout = std::chrono::milliseconds(1000);
  for (int requests = 0; requests < 64; ++requests) {
    TIdHTTPRequestInfo request;
    try {
      ReadHTTPRequest(io, request, settings);
    } catch (const EIdHTTPRequestRefused& refusal) {
      if (!IsRefusalStatus(refusal.StatusCode())) {
        std::fprintf(stderr, "refused with status %d\n", refusal.StatusCode());
        std::abort();
      }
      break;
    } catch (const Exception&) {
      // The client closed, the read timed out, or the request line was malformed: the end of
      // the connection. Anything else (a standard library error, a crash) is a finding.
      break;
    }
    const std::int64_t bodySize = request.RequestBody ? request.RequestBody->Size() : 0;
    const bool byLength = request.RawLines.FindName("Transfer-Encoding") < 0 && request.ContentLength() >= 0;
    if (bodySize > kCap || (byLength && bodySize != request.ContentLength())) {
      std::fprintf(stderr, "body of %lld bytes for length %lld\n", static_cast<long long>(bodySize),
                   static_cast<long long>(request.ContentLength()));
      std::abort();
    }
  }
  return 0;
}
