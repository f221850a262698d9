// A small program that serves HTTP with the engine alone, for tests that drive it with real
// clients. It listens on 127.0.0.1 on a port the system chooses, prints "PORT <n>" on standard
// output, and serves until its standard input closes.
//
//   engine_test_server [--sessions MS] [--keep-alive] [--max-body BYTES] [--file PATH]
//
// Paths: /auth asks for Basic credentials ann / se:cret; /fail raises an error; /file sends the
// file given with --file; /end ends the request's session; anything else echoes what the engine
// made of the request, one "name: value" line each.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>

#include "Protocols/IdHTTPServer.h"

using namespace httpserver;

namespace {

std::string Describe(TIdHTTPRequestInfo& request) {
  std::string text;
  text += "command: " + request.CommandText + "\n";
  text += "path: " + request.DocumentPath + "\n";
  text += "version: " + request.ProtocolVersion + "\n";
  text += "peer: " + request.PeerAddress + "\n";
  for (const std::string& line : request.DecodedParams) text += "param: " + line + "\n";
  for (int i = 0; i < request.Cookies.Count(); ++i) {
    text +=
        "cookie: " + request.Cookies.Items(i).CookieName + "=" + request.Cookies.Items(i).CookieValue + "\n";
  }
  if (request.HasAuthorization)
    text += "user: " + request.AuthUsername + "\npassword: " + request.AuthPassword + "\n";
  if (request.Session) text += "session: " + request.Session->SessionID() + "\n";
  text += "body-bytes: " + std::to_string(request.RequestBody ? request.RequestBody->Size() : 0) + "\n";
  return text;
}

}  // namespace

int main(int argc, char** argv) {
  int sessionTimeOut = 0;
  bool keepAlive = false;
  long long maxBody = -1;
  std::string file;
  for (int i = 1; i < argc; ++i) {
    const std::string argument = argv[i];
    if (argument == "--sessions" && i + 1 < argc) {
      sessionTimeOut = std::atoi(argv[++i]);
    } else if (argument == "--keep-alive") {
      keepAlive = true;
    } else if (argument == "--max-body" && i + 1 < argc) {
      maxBody = std::atoll(argv[++i]);
    } else if (argument == "--file" && i + 1 < argc) {
      file = argv[++i];
    } else {
      std::fprintf(stderr, "unknown argument: %s\n", argument.c_str());
      return 2;
    }
  }

  try {
    TIdHTTPServer server;
    TIdSocketHandle& binding = server.Bindings().Add();
    binding.SetIP("127.0.0.1");
    binding.SetPort(0);
    server.SetKeepAlive(keepAlive);
    if (maxBody >= 0) server.SetMaximumContentLength(maxBody);
    if (sessionTimeOut > 0) {
      server.SetSessionState(true);
      server.SetSessionTimeOut(sessionTimeOut);
      server.SetAutoStartSession(true);
    }
    server.OnCommandGet = [&server, &file](TIdContext& context, TIdHTTPRequestInfo& request,
                                           TIdHTTPResponseInfo& response) {
      if (request.DocumentPath == "/auth" &&
          (request.AuthUsername != "ann" || request.AuthPassword != "se:cret")) {
        response.BasicRealm = "engine test";
        return;
      }
      if (request.DocumentPath == "/fail") throw EIdException("handler failed on purpose");
      if (request.DocumentPath == "/file") {
        response.ContentType.clear();
        response.SendFileResponse(&context, file);
        return;
      }
      if (request.DocumentPath == "/end" && request.Session) {
        server.SessionStore().FinishSession(*request.Session);
        request.Session.reset();
        response.Session.reset();
      }
      response.ContentType = "text/plain";
      response.BodyText = Describe(request);
    };
    server.OnCommandOther = server.OnCommandGet;
    server.SetActive(true);
    std::cout << "PORT " << server.Bindings()[0].Port() << std::endl;
    char buffer[256];
    while (::read(STDIN_FILENO, buffer, sizeof buffer) > 0) {
    }
    server.SetActive(false);
  } catch (const Exception& error) {
    std::fprintf(stderr, "%s: %s\n", error.ClassName(), error.what());
    return 1;
  }
  return 0;
}
