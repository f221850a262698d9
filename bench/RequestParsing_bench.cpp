// Reading a request: the request line and header block taken from the connection's input buffer,
// the typed fields parsed from the header lines, and one whole request served by the request cycle.
// The connection is an in-memory IO handler, so no socket or system call is in the numbers.
//
//   build-bench/bench/bench_RequestParsing [--benchmark_filter=Cycle]
#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <string_view>

#include "Protocols/IdHTTPServer.h"
#include "core/IdTCPConnection.h"
#include "support/ScriptedIOHandler.h"

namespace {

using namespace httpserver;
using testing::TScriptedIOHandler;

/// What a current desktop browser sends for a page it has seen before.
constexpr std::string_view kBrowserRequest =
    "GET /docs/guide/index.html?lang=en&q=two%20words HTTP/1.1\r\n"
    "Host: 127.0.0.1:8080\r\n"
    "User-Agent: Mozilla/5.0 (X11; Linux x86_64; rv:120.0) Gecko/20100101 Firefox/120.0\r\n"
    "Accept: text/html,application/xhtml+xml,application/xml;q=0.9,image/avif,image/webp,*/*;q=0.8\r\n"
    "Accept-Language: en-GB,en;q=0.7,de;q=0.3\r\n"
    "Accept-Encoding: gzip, deflate, br\r\n"
    "Referer: http://127.0.0.1:8080/docs/\r\n"
    "Connection: keep-alive\r\n"
    "Cookie: IDHTTPSESSIONID=qwErtz1234uiopa; theme=dark\r\n"
    "Upgrade-Insecure-Requests: 1\r\n"
    "If-Modified-Since: Tue, 16 Dec 2025 11:02:03 GMT\r\n"
    "Sec-Fetch-Dest: document\r\n"
    "Sec-Fetch-Mode: navigate\r\n"
    "\r\n";

/// What a load generator sends: the least a valid HTTP/1.1 request holds.
constexpr std::string_view kMinimalRequest = "GET /1k.bin HTTP/1.1\r\nHost: 127.0.0.1:8080\r\n\r\n";

std::string_view RequestOf(const benchmark::State& state) {
  return state.range(0) == 0 ? kMinimalRequest : kBrowserRequest;
}

void LabelOf(benchmark::State& state) {
  state.SetLabel(state.range(0) == 0 ? "minimal request" : "browser request");
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(RequestOf(state).size()));
}

/// Request line and header block read from the input buffer into a header list, as the request
/// cycle does before it parses them. One handler is reused: only reading and splitting is measured.
void BM_ReadRequestHead(benchmark::State& state) {
  const std::string_view request = RequestOf(state);
  TScriptedIOHandler io;
  io.SetRecvBufferSize(64 * 1024);
  TIdHeaderList lines;
  for (auto _ : state) {
    io.AddData(request);
    std::string requestLine = io.ReadTextLine();
    lines.Clear();
    io.CaptureLines(lines, "", true);
    benchmark::DoNotOptimize(requestLine);
    benchmark::DoNotOptimize(lines.Count());
  }
  LabelOf(state);
}
BENCHMARK(BM_ReadRequestHead)->Arg(0)->Arg(1);

/// The typed request fields (Host, Accept, Connection, Content-Length, dates...) parsed from the
/// header lines.
void BM_ParseHeaderLines(benchmark::State& state) {
  TScriptedIOHandler io;
  io.AddData(RequestOf(state));
  io.ReadTextLine();
  TIdRequestHeaderInfo header;
  io.CaptureLines(header.RawLines, "", true);
  for (auto _ : state) {
    header.ParseHeaderLines();
    benchmark::DoNotOptimize(header.Host);
  }
  LabelOf(state);
}
BENCHMARK(BM_ParseHeaderLines)->Arg(0)->Arg(1);

/// Exposes the request cycle, which the TCP server otherwise runs on a connection thread.
class CycleServer : public TIdHTTPServer {
 public:
  using TIdCustomHTTPServer::ServeConnection;
};

/// Serves `request` on a fresh in-memory connection and answers what was written back.
std::string ServeOnce(CycleServer& server, std::string_view request) {
  TScriptedIOHandler io;
  io.AddData(request);
  {
    auto connection = std::make_unique<TIdTCPConnection>();
    connection->SetIOHandler(&io);
    TIdContext context(std::move(connection), nullptr, nullptr);
    server.ServeConnection(context);
  }
  return io.Written();
}

/// One connection with one request served end to end: read, parse, decode the target and the
/// parameters, collect the cookies, make the response, dispatch to a handler answering a short body,
/// write the response and close. Keep-alive is off, as for a new connection per request.
void BM_RequestCycle(benchmark::State& state) {
  CycleServer server;
  const std::string contentType = "text/plain";
  server.OnCommandGet = [&contentType](TIdContext&, TIdHTTPRequestInfo&, TIdHTTPResponseInfo& response) {
    response.ContentType = contentType;
    response.BodyText = "hello";
  };
  const std::string_view request = RequestOf(state);
  // Measuring an error path by mistake would flatter the numbers.
  if (!ServeOnce(server, request).starts_with("HTTP/1.1 200 OK\r\n")) {
    state.SkipWithError("the request cycle did not answer 200");
    return;
  }
  for (auto _ : state) {
    std::string written = ServeOnce(server, request);
    benchmark::DoNotOptimize(written);
  }
  LabelOf(state);
}
BENCHMARK(BM_RequestCycle)->Arg(0)->Arg(1);

}  // namespace

BENCHMARK_MAIN();
