// The request cycle's silence limits (RequestReadTimeout for the head, BodyTimeout for the body)
// over a scripted connection: which reads each governs, and that a time-out anywhere before the
// header block is complete answers nothing.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "Protocols/IdHTTPServer.h"
#include "support/ScriptedIOHandler.h"

namespace httpserver {
namespace {

using testing::TScriptedIOHandler;
using namespace std::chrono_literals;

class CycleServer : public TIdHTTPServer {
 public:
  using TIdCustomHTTPServer::ServeConnection;
};

/// Remembers the limit of every transport read in milliseconds (0: none), rounded up to tens: a
/// line's reads get what is left of the line's limit.
class RecordingIOHandler : public TScriptedIOHandler {
 public:
  int FillInputBuffer(bool raiseIfDisconnected, TIdTimeout timeout, bool raiseOnTimeout) override {
    timeouts.push_back((timeout.SettingMilliseconds() + 9) / 10 * 10);
    return TScriptedIOHandler::FillInputBuffer(raiseIfDisconnected, timeout, raiseOnTimeout);
  }
  std::vector<std::int64_t> timeouts;
};

class RequestReadTimeoutTest : public ::testing::Test {
 protected:
  RequestReadTimeoutTest() {
    server_.OnCommandGet = [this](TIdContext&, TIdHTTPRequestInfo& request, TIdHTTPResponseInfo& response) {
      ++requests_;
      const auto& body = dynamic_cast<TMemoryStream&>(*request.RequestBody).DataString();
      response.BodyText = body.empty() ? "ok" : body;
    };
  }

  /// Runs the cycle over `io`; answers the class of the error that ended it ("" for none).
  std::string Serve(RecordingIOHandler& io) {
    auto connection = std::make_unique<TIdTCPConnection>();
    connection->SetIOHandler(&io);
    TIdContext context(std::move(connection), nullptr, nullptr);
    try {
      server_.ServeConnection(context);
    } catch (const Exception& error) {
      EXPECT_FALSE(io.TransportOpen());
      return error.ClassName();
    }
    EXPECT_FALSE(io.TransportOpen());
    return "";
  }

  CycleServer server_;
  int requests_ = 0;
};

TEST_F(RequestReadTimeoutTest, SilenceBeforeTheHeaderBlockEndsClosesWithoutAnAnswer) {
  server_.SetRequestReadTimeout(250ms);
  // Silence before the request line, inside it, and after a complete header line: the last case
  // once read as the end of the header block and was answered.
  for (const char* before : {"", "GET / HT", "GET / HTTP/1.1\r\nHost: x\r\n"}) {
    RecordingIOHandler io;
    if (*before != '\0') io.AddData(before);
    io.AddTimeout();
    io.AddData("\r\n\r\n");
    EXPECT_EQ(Serve(io), "EIdReadTimeout") << before;
    EXPECT_EQ(io.Written(), "") << before;
  }
  EXPECT_EQ(requests_, 0);
}

TEST_F(RequestReadTimeoutTest, GovernsRequestLinesAndHeadersWhileTheBodyHasItsOwn) {
  server_.SetRequestReadTimeout(250ms);
  server_.SetBodyTimeout(2000ms);
  server_.SetKeepAlive(true);
  RecordingIOHandler io;
  io.SetReadTimeout(7000ms);  // the handler's own limit comes back afterwards
  io.AddData("POST / HTTP/1.1\r\nHost: x\r\n");
  io.AddData("Content-Length: 4\r\n\r\n");
  io.AddData("bo");
  io.AddData("dy");
  io.AddData("GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(Serve(io), "");
  EXPECT_EQ(requests_, 2);
  EXPECT_NE(io.Written().find("\r\n\r\nbody"), std::string::npos);
  // Two reads for the first header block, two for the body, one for the second request.
  EXPECT_EQ(io.timeouts, (std::vector<std::int64_t>{250, 250, 2000, 2000, 250}));
  EXPECT_EQ(io.ReadTimeout(), TIdTimeout(7000ms));
}

TEST_F(RequestReadTimeoutTest, OffByDefaultLeavingTheHandlersOwnSetting) {
  EXPECT_TRUE(server_.RequestReadTimeout().IsNone());
  RecordingIOHandler io;
  io.AddData("GET / HTTP/1.1\r\nHost: x\r\n");
  io.AddData("\r\n");
  EXPECT_EQ(Serve(io), "");
  EXPECT_EQ(requests_, 1);
  EXPECT_EQ(io.timeouts, (std::vector<std::int64_t>{0, 0}));
}

}  // namespace
}  // namespace httpserver
