// Building and writing a response header: the header lines built from the response record's
// fields, then the status line, lines and cookies written to the connection in one piece. The
// connection is an in-memory IO handler, so no system call is in the numbers.
//
//   build-bench/bench/bench_ResponseHeader
#include <benchmark/benchmark.h>

#include <memory>
#include <string>

#include "Protocols/IdHTTPServer.h"
#include "core/IdTCPConnection.h"
#include "platform/DateTime.h"
#include "support/ScriptedIOHandler.h"

namespace {

using namespace httpserver;
using testing::TScriptedIOHandler;

/// A server and an in-memory connection that responses are written to.
struct Writer {
  TIdHTTPServer server;
  TScriptedIOHandler io;
  TIdTCPConnection connection;

  Writer() { connection.SetIOHandler(&io); }
};

// Texts assigned in the loops. (Kept as strings: g++ 12 warns falsely about assigning some literals.)
const std::string kContentType = "text/html";
const std::string kSessionID = "qwErtz1234uiopa";
const std::string kRootPath = "/";

/// A static file's answer: 200 with content type, length and modification date.
void FillFileAnswer(TIdHTTPResponseInfo& response) {
  response.ContentType = kContentType;
  response.SetContentLength(1024);
  response.LastModified = 46007.459756944;  // a fixed date: the text does not depend on the clock
}

/// The header lines alone, built from the fields of a static file's answer.
void BM_BuildHeaderLines(benchmark::State& state) {
  Writer writer;
  TIdHTTPResponseInfo response(&writer.connection, &writer.server);
  FillFileAnswer(response);
  for (auto _ : state) {
    response.BuildHeaderLines();
    benchmark::DoNotOptimize(response.RawLines.Count());
  }
}
BENCHMARK(BM_BuildHeaderLines);

/// A fresh response record per request, as the request cycle makes it, filled and its header sent.
/// Arg 1 adds the session cookie a request gets when a session starts.
void BM_SendHeader(benchmark::State& state) {
  Writer writer;
  const bool withCookie = state.range(0) != 0;
  std::int64_t bytes = 0;
  for (auto _ : state) {
    TIdHTTPResponseInfo response(&writer.connection, &writer.server);
    response.SetCloseAfterResponse(true);
    FillFileAnswer(response);
    if (withCookie) {
      TIdServerCookie& cookie = response.Cookies.AddServerCookie();
      cookie.CookieName = GSessionIDCookie;
      cookie.CookieValue = kSessionID;
      cookie.PathAttr = kRootPath;
    }
    response.SendHeader();
    bytes += static_cast<std::int64_t>(writer.io.Sends().back().size());
    writer.io.ClearWritten();
  }
  state.SetBytesProcessed(bytes);
  state.SetLabel(withCookie ? "with session cookie" : "static file");
}
BENCHMARK(BM_SendHeader)->Arg(0)->Arg(1);

}  // namespace

BENCHMARK_MAIN();
