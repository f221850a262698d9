// A minimal program on the engine alone, with keep-alive on: every GET answers the same 1 KB body
// from memory. It measures the request cycle that library users get on a kept-alive connection,
// without the application's file serving and log.
//
//   engine_keepalive PORT [BODY_BYTES]
//
// Listens on 127.0.0.1:PORT (0 lets the system choose), prints "PORT <n>" once it accepts
// connections, and serves until SIGINT or SIGTERM. Clients must ask for keep-alive
// ("Connection: keep-alive"), as the server's keep-alive rule wants.
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "Protocols/IdHTTPServer.h"

using namespace httpserver;

namespace {

/// Blocks the stop signals in this thread and in every thread started after it, so that sigwait
/// below is the only place that receives them.
sigset_t BlockStopSignals() {
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  return signals;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2 || argc > 3) {
    std::fprintf(stderr, "usage: %s PORT [BODY_BYTES]\n", argv[0]);
    return 2;
  }
  const int port = std::atoi(argv[1]);
  const long bodyBytes = argc == 3 ? std::atol(argv[2]) : 1024;
  if (port < 0 || port > 65535 || bodyBytes < 0) {
    std::fprintf(stderr, "%s: bad port or body size\n", argv[0]);
    return 2;
  }

  const sigset_t stopSignals = BlockStopSignals();
  // Printable bytes, so that a look at the answer with curl shows something sensible.
  std::string body(static_cast<std::size_t>(bodyBytes), 'x');
  for (std::size_t i = 63; i < body.size(); i += 64) body[i] = '\n';

  try {
    TIdHTTPServer server;
    TIdSocketHandle& binding = server.Bindings().Add();
    binding.SetIP("127.0.0.1");
    binding.SetPort(port);
    server.SetKeepAlive(true);
    const std::string contentType = "text/plain";
    server.OnCommandGet = [&body, &contentType](TIdContext&, TIdHTTPRequestInfo&,
                                                TIdHTTPResponseInfo& response) {
      response.ContentType = contentType;
      response.BodyText = body;
    };
    server.SetActive(true);
    std::printf("PORT %d\n", server.Bindings()[0].Port());
    std::fflush(stdout);

    int signal = 0;
    sigwait(&stopSignals, &signal);
    server.SetActive(false);
  } catch (const Exception& error) {
    std::fprintf(stderr, "%s: %s\n", error.ClassName(), error.what());
    return 1;
  }
  return 0;
}
