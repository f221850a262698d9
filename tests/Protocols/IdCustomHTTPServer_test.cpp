// The request cycle over a scripted in-memory connection.
#include "Protocols/IdCustomHTTPServer.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <regex>
#include <stdexcept>
#include <string>
#include <vector>

#include "Protocols/IdCoderMIME.h"
#include "Protocols/IdHTTPServer.h"
#include "core/IdSSL.h"
#include "core/IdStack.h"
#include "platform/Socket.h"
#include "support/ScriptedIOHandler.h"

namespace httpserver {
namespace {

using testing::TScriptedIOHandler;

/// What a command handler saw of one request.
struct Seen {
  std::string event;  // "get" or "other"
  std::string commandText;
  // Starts at -1 because 0 is a real result, the one an unknown verb such as BREW gets.
  int commandKind = -1;
  std::string documentPath;
  std::string protocolVersion;
  std::string queryText;
  std::string formText;
  std::string body;  // the request body as received
  std::string combinedParams;
  std::vector<std::string> params;
  std::vector<std::string> cookies;  // name=value
  std::string host;
  bool hasAuthorization = false;
  std::string user;
  std::string password;
  // Stays empty when the request had no session, so tests read an empty text as "none".
  std::string sessionID;
};

// Opens the two steps of a connection to the tests, which can then run them on a connection built
// by hand, with no listener or thread.
class CycleServer : public TIdHTTPServer {
 public:
  using TIdCustomHTTPServer::PrepareConnection;
  using TIdCustomHTTPServer::ServeConnection;
};

/// A TLS-capable handler that records the pass-through switches instead of running a handshake.
class FakeTlsHandler : public TIdSSLIOHandlerSocketBase {
 public:
  // Notes the value and still passes it to the base class, so the handler's state really changes.
  // Calls by the test itself are noted as well as those by the server.
  void SetPassThrough(bool value) override {
    switches.push_back(value);
    TIdSSLIOHandlerSocketBase::SetPassThrough(value);
  }
  // A clone is a new handler with an empty record, not a copy of this one.
  std::unique_ptr<TIdSSLIOHandlerSocketBase> Clone() override { return std::make_unique<FakeTlsHandler>(); }
  void StartTls() override {}
  std::vector<bool> switches;
};

// Fixture for the request cycle: Serve plays client bytes to the server, the two command events
// record the request in seen_ and then run handler_, and the written bytes come back for
// comparison. Tests change server_ and handler_ before they call Serve.
class RequestCycleTest : public ::testing::Test {
 protected:
  RequestCycleTest() {
    // Recording comes before handler_, so a request is counted even when the handler throws. With
    // no handler_ the response stays as the server prepared it.
    server_.OnCommandGet = [this](TIdContext& context, TIdHTTPRequestInfo& request,
                                  TIdHTTPResponseInfo& response) {
      Record("get", request);
      if (handler_) handler_(context, request, response);
    };
    server_.OnCommandOther = [this](TIdContext& context, TIdHTTPRequestInfo& request,
                                    TIdHTTPResponseInfo& response) {
      Record("other", request);
      if (handler_) handler_(context, request, response);
    };
  }

  void Record(const char* event, TIdHTTPRequestInfo& request) {
    Seen seen;
    seen.event = event;
    seen.commandText = request.CommandText;
    seen.commandKind = request.CommandKind;
    seen.documentPath = request.DocumentPath;
    seen.protocolVersion = request.ProtocolVersion;
    seen.queryText = request.QueryText;
    seen.formText = request.FormText;
    if (request.RequestBody) {
      // The stream is read from its start and then set back to 0, because handler_ receives the
      // same request next and may read the body itself.
      request.RequestBody->SetPosition(0);
      seen.body.resize(static_cast<std::size_t>(request.RequestBody->Size()));
      request.RequestBody->Read(seen.body.data(), request.RequestBody->Size());
      request.RequestBody->SetPosition(0);
    }
    seen.combinedParams = request.CombinedParams;
    seen.params = request.DecodedParams.Lines();
    for (int i = 0; i < request.Cookies.Count(); ++i) {
      seen.cookies.push_back(request.Cookies.Items(i).CookieName + "=" +
                             request.Cookies.Items(i).CookieValue);
    }
    seen.host = request.Host;
    seen.hasAuthorization = request.HasAuthorization;
    seen.user = request.AuthUsername;
    seen.password = request.AuthPassword;
    // There may be no session at all, for instance with session state off, hence the check before
    // the id is read.
    if (request.Session) seen.sessionID = request.Session->SessionID();
    seen_.push_back(seen);
  }

  /// Plays `bytes` to the cycle (then the client closes); answers what was written back, each
  /// response's Date line taken out (the lines go to `dates_`, the untouched bytes to `raw_`). The
  /// class of an error that left the cycle goes to `error_`.
  std::string Serve(const std::string& bytes) {
    TScriptedIOHandler io;
    io.AddData(bytes);
    return Serve(io);
  }

  /// The same with a script of its own.
  std::string Serve(TScriptedIOHandler& io) {
    {
      // The context owns the connection and both end with this inner block. The I/O handler
      // belongs to the caller and outlives them, so its record of written bytes can still be read
      // below.
      auto connection = std::make_unique<TIdTCPConnection>();
      connection->SetIOHandler(&io);
      TIdContext context(std::move(connection), nullptr, nullptr);
      // Cleared for each run, so an error from an earlier Serve in the same test is not mistaken
      // for one of this run.
      error_.clear();
      try {
        // When an error leaves the cycle, this expectation is skipped and the class name goes to
        // error_ instead. An exception not derived from Exception would pass on and fail the test.
        EXPECT_FALSE(server_.ServeConnection(context));
      } catch (const Exception& error) {
        error_ = error.ClassName();
      }
      EXPECT_FALSE(io.TransportOpen());  // every way out closes the connection
      sends_ = io.Sends();
    }
    raw_ = io.Written();
    return WithoutDates(raw_);
  }

  std::string WithoutDates(const std::string& written) {
    // The date changes from run to run and would spoil exact comparisons. The pattern takes the
    // line end with it, so no blank line is left behind in the header.
    static const std::regex dateLine("Date: [^\r]*\r\n");
    dates_.clear();
    for (auto it = std::sregex_iterator(written.begin(), written.end(), dateLine);
         it != std::sregex_iterator(); ++it)
      dates_.push_back(it->str());
    // dates_ is filled from the untouched text first; the copy returned here no longer has the
    // lines.
    return std::regex_replace(written, dateLine, "");
  }

  CycleServer server_;
  // What a test wants done after the request was recorded; empty means nothing.
  std::function<void(TIdContext&, TIdHTTPRequestInfo&, TIdHTTPResponseInfo&)> handler_;
  // Grows over all Serve calls of a test, unlike error_, dates_ and sends_, which each run
  // replaces. Tests count on from the earlier requests or clear it.
  std::vector<Seen> seen_;
  std::vector<std::string> sends_;
  std::vector<std::string> dates_;
  std::string raw_;
  std::string error_;
};

// The answer when nothing fills in the response and the connection is not kept. It has no
// Content-Length, since the close marks the end, and no Date line, since Serve removes it.
constexpr const char* kEmptyOk =
    "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Type: text/html\r\nServer: HTTPServer/10.1.5\r\n\r\n";

struct LineCase {
  const char* line;
  const char* event;
  const char* commandText;
  // Compared as a plain number: 0 is an unknown verb, HEAD 1, GET 2, POST 3, DELETE 4 and OPTIONS
  // 7.
  int commandKind;
  const char* documentPath;
  const char* protocolVersion;
};

class RequestLineTest : public RequestCycleTest, public ::testing::WithParamInterface<LineCase> {};

// The verb is reported in capitals however it was sent, and GET, HEAD and POST reach one event
// while the others reach the second. The path is cut at "?", "%20" is decoded and a backslash
// becomes a slash: "/a\b" arrives as "/a/b".
TEST_P(RequestLineTest, SplitsTheRequestLine) {
  const LineCase& c = GetParam();
  // The Host line goes with every case because HTTP/1.1 requires one; for the HTTP/1.0 case it
  // does no harm.
  Serve(std::string(c.line) + "\r\nHost: x\r\n\r\n");
  ASSERT_EQ(seen_.size(), 1u);
  EXPECT_EQ(seen_[0].event, c.event);
  EXPECT_EQ(seen_[0].commandText, c.commandText);
  EXPECT_EQ(seen_[0].commandKind, c.commandKind);
  EXPECT_EQ(seen_[0].documentPath, c.documentPath);
  EXPECT_EQ(seen_[0].protocolVersion, c.protocolVersion);
}

INSTANTIATE_TEST_SUITE_P(
    Lines, RequestLineTest,
    ::testing::Values(LineCase{"GET /a/b.html HTTP/1.1", "get", "GET", 2, "/a/b.html", "HTTP/1.1"},
                      LineCase{"get / HTTP/1.0", "get", "GET", 2, "/", "HTTP/1.0"},
                      LineCase{"HEAD /h HTTP/1.1", "get", "HEAD", 1, "/h", "HTTP/1.1"},
                      LineCase{"POST /p HTTP/1.1", "get", "POST", 3, "/p", "HTTP/1.1"},
                      LineCase{"BREW /pot HTTP/1.1", "other", "BREW", 0, "/pot", "HTTP/1.1"},
                      LineCase{"delete /d HTTP/1.1", "other", "DELETE", 4, "/d", "HTTP/1.1"},
                      LineCase{"OPTIONS * HTTP/1.1", "other", "OPTIONS", 7, "*", "HTTP/1.1"},
                      LineCase{"GET /a%20b.txt HTTP/1.1", "get", "GET", 2, "/a b.txt", "HTTP/1.1"},
                      LineCase{"GET /a\\b HTTP/1.1", "get", "GET", 2, "/a/b", "HTTP/1.1"},
                      LineCase{"GET /q?x=1 HTTP/1.1", "get", "GET", 2, "/q", "HTTP/1.1"}));

TEST_F(RequestCycleTest, MalformedRequestsAreAnsweredThenClosed) {
  // Keep-alive is on so that the close seen below comes from the refusal and not from the setting.
  server_.SetKeepAlive(true);
  const std::string next = "GET /next HTTP/1.1\r\nHost: x\r\n\r\n";
  // Just one answer comes back although a complete request follows the bad line. The length 48 is
  // 33 characters of markup plus the 15 of "400 Bad Request"; the 505 page works out as 33 + 30 =
  // 63 in the same way.
  EXPECT_EQ(
      Serve("GARBAGE\r\n\r\n" + next),
      "HTTP/1.1 400 Bad Request\r\nConnection: close\r\nContent-Type: text/html\r\nContent-Length: 48\r\n"
      "Server: HTTPServer/10.1.5\r\n\r\n<HTML><BODY><B>400 Bad Request</B></BODY></HTML>");
  EXPECT_EQ(error_, "");
  // A HEAD is refused without a body, and a version beyond 1.1 gets its own status.
  EXPECT_EQ(Serve("HEAD / HTTP/3.0\r\nHost: x\r\n\r\n"),
            "HTTP/1.1 505 HTTP version not supported\r\nConnection: close\r\nContent-Type: text/html\r\n"
            "Content-Length: 63\r\nServer: HTTPServer/10.1.5\r\n\r\n");
  // Only an empty line before the client leaves: nothing to answer.
  EXPECT_EQ(Serve("\r\n"), "");
  // With no request begun, the client's leaving comes out of the cycle as this exception instead
  // of an answer.
  EXPECT_EQ(error_, "EIdConnClosedGracefully");
  EXPECT_TRUE(seen_.empty());
}

// One request with its framing headers and the status line expected for it. The name becomes part
// of the test's name, where Google Test accepts letters, digits and underscores.
struct SmugglingCase {
  const char* name;
  std::string request;
  const char* statusLine;
};

class SmugglingTest : public RequestCycleTest, public ::testing::WithParamInterface<SmugglingCase> {};

// A request whose end is ambiguous is refused and the connection closed, so the bytes after it
// are never taken for a request of their own; a well-framed one lets the next request through.
TEST_P(SmugglingTest, TheNextRequestStartsWhereTheFramingSays) {
  const SmugglingCase& c = GetParam();
  server_.SetKeepAlive(true);
  // A complete second request follows directly on the first, so any mistake about where the body
  // ends changes what the server reads next.
  const std::string written = Serve(c.request + "GET /next HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(written.substr(0, written.find("\r\n")), c.statusLine);
  // One side is made a std::string so that the texts are compared and not two pointers.
  const bool refused = std::string(c.statusLine) != "HTTP/1.1 200 OK";
  // Either both requests reach the handler or neither does; a count of 1 would mean that the
  // second was lost or the first wrongly refused.
  EXPECT_EQ(seen_.size(), refused ? 0u : 2u);
  if (!refused) {
    ASSERT_EQ(seen_.size(), 2u);
    // Both well-framed cases carry the same five bytes, one by length and one as a chunk, so one
    // expectation serves for both.
    EXPECT_EQ(seen_[0].body, "hello");
    EXPECT_EQ(seen_[1].documentPath, "/next");
  }
}

// Each header passed in has to end with its own line end; the extra one added here makes the blank
// line before the body. PostWith("Content-Length: 5\r\n", "hello") thus ends in "5\r\n\r\nhello".
std::string PostWith(const std::string& headers, const std::string& body) {
  return "POST / HTTP/1.1\r\nHost: x\r\n" + headers + "\r\n" + body;
}

// Conflicting or malformed framing gets 400, a coding other than plain chunked gets 501. In
// ChunkLongerThanItsSize the size 3 covers "hel", and "lo" then stands where a line end must come.
// In FoldedLength the line starts with a blank and would continue the X line, so it is refused and
// not read as a length.
INSTANTIATE_TEST_SUITE_P(
    Framing, SmugglingTest,
    ::testing::Values(
        SmugglingCase{"Length", PostWith("Content-Length: 5\r\n", "hello"), "HTTP/1.1 200 OK"},
        SmugglingCase{"Chunked", PostWith("Transfer-Encoding: chunked\r\n", "5\r\nhello\r\n0\r\n\r\n"),
                      "HTTP/1.1 200 OK"},
        SmugglingCase{"DuplicateLengths", PostWith("Content-Length: 5\r\nContent-Length: 0\r\n", "hello"),
                      "HTTP/1.1 400 Bad Request"},
        SmugglingCase{"LengthList", PostWith("Content-Length: 0, 5\r\n", "hello"),
                      "HTTP/1.1 400 Bad Request"},
        SmugglingCase{"SignedLength", PostWith("Content-Length: +5\r\n", "hello"),
                      "HTTP/1.1 400 Bad Request"},
        SmugglingCase{"LengthAndChunked",
                      PostWith("Content-Length: 5\r\nTransfer-Encoding: chunked\r\n", "0\r\n\r\nhello"),
                      "HTTP/1.1 400 Bad Request"},
        SmugglingCase{"ChunkedAndLength",
                      PostWith("Transfer-Encoding: chunked\r\nContent-Length: 5\r\n", "hello"),
                      "HTTP/1.1 400 Bad Request"},
        SmugglingCase{"ChunkedNotLast", PostWith("Transfer-Encoding: chunked, identity\r\n", "0\r\n\r\n"),
                      "HTTP/1.1 501 Not Implemented"},
        SmugglingCase{"OtherCodingFirst", PostWith("Transfer-Encoding: gzip, chunked\r\n", "0\r\n\r\n"),
                      "HTTP/1.1 501 Not Implemented"},
        SmugglingCase{"ChunkedWithBlankInName", PostWith("Transfer-Encoding : chunked\r\n", "0\r\n\r\n"),
                      "HTTP/1.1 400 Bad Request"},
        SmugglingCase{"BadChunkSize", PostWith("Transfer-Encoding: chunked\r\n", "5x\r\nhello\r\n0\r\n\r\n"),
                      "HTTP/1.1 400 Bad Request"},
        SmugglingCase{"ChunkLongerThanItsSize",
                      PostWith("Transfer-Encoding: chunked\r\n", "3\r\nhello\r\n0\r\n\r\n"),
                      "HTTP/1.1 400 Bad Request"},
        SmugglingCase{"FoldedLength", PostWith("X: 1\r\n Content-Length: 5\r\n", "hello"),
                      "HTTP/1.1 400 Bad Request"}),
    [](const ::testing::TestParamInfo<SmugglingCase>& info) { return std::string(info.param.name); });

TEST_F(RequestCycleTest, NoHandlerGivesAnEmptyOkWithoutLength) {
  // The event itself is removed here, not just handler_, so nothing is recorded and the server
  // answers alone.
  server_.OnCommandGet = nullptr;
  EXPECT_EQ(Serve("GET / HTTP/1.1\r\nHost: x\r\n\r\n"), kEmptyOk);
  EXPECT_EQ(error_, "");
}

TEST_F(RequestCycleTest, HeaderAndSmallBodyLeaveInOneSend) {
  handler_ = [](TIdContext&, TIdHTTPRequestInfo&, TIdHTTPResponseInfo& response) {
    response.BodyText = "abc";
  };
  const std::string written = Serve("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(written,
            "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Type: text/html\r\nContent-Length: 3\r\n"
            "Server: HTTPServer/10.1.5\r\n\r\nabc");
  // sends_ holds one entry for each write to the connection; a header and a body written apart
  // would give two.
  EXPECT_EQ(sends_.size(), 1u);
}

TEST_F(RequestCycleTest, HandlerErrorBecomesTheFixed500PageAndItsTextGoesToOnExceptionOnly) {
  std::vector<std::string> reported;
  // The class name and text are copied into strings, since the exception is gone once the event
  // returns.
  server_.OnException = [&reported](TIdContext&, const Exception& error) {
    reported.push_back(std::string(error.ClassName()) + ": " + error.Message());
  };
  // What the handler set for its own answer (a type, a length, ranges, a place) goes with it.
  const std::vector<std::function<void(TIdHTTPResponseInfo&)>> failures = {
      [](TIdHTTPResponseInfo& response) {
        response.BodyText = "partial";
        throw EIdException("boom at /srv/www/secret.txt");
      },
      [](TIdHTTPResponseInfo& response) {
        response.ContentType = "video/webm";
        response.SetContentLength(1000);
        response.Location = "/elsewhere";
        response.ExtraHeaders.Add("Content-Range: bytes 0-999/5000");
        response.SetBodyStream(std::make_unique<TMemoryStream>());
        throw EIdException("boom at /srv/www/secret.txt");
      },
      [](TIdHTTPResponseInfo&) { throw std::out_of_range("boom at /srv/www/secret.txt"); },
  };
  // The three failures leave different things behind: a body text, then a full set of headers with
  // a stream, then nothing but an exception from the standard library. The same page with length
  // 58 has to come out each time.
  for (std::size_t i = 0; i < failures.size(); ++i) {
    reported.clear();
    handler_ = [&](TIdContext&, TIdHTTPRequestInfo&, TIdHTTPResponseInfo& response) {
      failures[i](response);
    };
    EXPECT_EQ(Serve("GET / HTTP/1.1\r\nHost: x\r\n\r\n"),
              "HTTP/1.1 500 Internal Server Error\r\nConnection: close\r\nContent-Type: text/html\r\n"
              "Content-Length: 58\r\nServer: HTTPServer/10.1.5\r\n\r\n"
              "<HTML><BODY><B>500 Internal Server Error</B></BODY></HTML>")
        << i;
    ASSERT_EQ(reported.size(), 1u) << i;
    // Just the message part is compared. The class name is left open because the third failure is
    // a standard exception that reaches the event wrapped as an Exception.
    EXPECT_NE(reported[0].find(": boom at /srv/www/secret.txt"), std::string::npos) << reported[0];
  }
}

TEST_F(RequestCycleTest, HandlerErrorAfterTheHeaderClosesWithNothingAppended) {
  server_.SetKeepAlive(true);
  std::vector<std::string> reported;
  server_.OnException = [&reported](TIdContext&, const Exception& error) {
    reported.push_back(std::string(error.ClassName()) + ": " + error.Message());
  };
  handler_ = [](TIdContext&, TIdHTTPRequestInfo&, TIdHTTPResponseInfo& response) {
    // The header promises 10 bytes and is already out when the error comes. An error page now
    // would be taken for those bytes, so closing is the one way left to tell the client.
    response.SetContentLength(10);
    response.SendHeader();
    throw EIdException("late");
  };
  const std::string written = Serve("GET / HTTP/1.1\r\nHost: x\r\n\r\nGET /2 HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(written,
            "HTTP/1.1 200 OK\r\nConnection: keep-alive\r\nContent-Type: text/html\r\nContent-Length: 10\r\n"
            "Server: HTTPServer/10.1.5\r\n\r\n");
  EXPECT_EQ(seen_.size(), 1u);  // the connection ended there
  EXPECT_EQ(reported, (std::vector<std::string>{"EIdException: late"}));
}

TEST_F(RequestCycleTest, SocketErrorsOfTheHandlerAreNotAnswered) {
  handler_ = [](TIdContext&, TIdHTTPRequestInfo&, TIdHTTPResponseInfo&) {
    // A socket error with a code other than the reset leaves the cycle as an exception. In both
    // cases nothing is written, as the connection itself has failed.
    throw EIdSocketError(10053, "aborted");
  };
  EXPECT_EQ(Serve("GET / HTTP/1.1\r\nHost: x\r\n\r\n"), "");
  EXPECT_EQ(error_, "EIdSocketError");
  handler_ = [](TIdContext&, TIdHTTPRequestInfo&, TIdHTTPResponseInfo&) {
    throw EIdSocketError(Id_WSAECONNRESET, "reset");
  };
  EXPECT_EQ(Serve("GET / HTTP/1.1\r\nHost: x\r\n\r\n"), "");
  EXPECT_EQ(error_, "");  // a reset ends the connection quietly
}

TEST_F(RequestCycleTest, HeaderSentByTheHandlerIsNotSentAgain) {
  handler_ = [](TIdContext&, TIdHTTPRequestInfo&, TIdHTTPResponseInfo& response) { response.SendHeader(); };
  // The text equals that of an untouched response, so the header went out once and nothing came
  // after it.
  EXPECT_EQ(Serve("GET / HTTP/1.1\r\nHost: x\r\n\r\n"), kEmptyOk);
}

TEST_F(RequestCycleTest, HeadNeverCarriesABody) {
  // Each path fills the response in another way: text, text with an error status, a stream, a
  // direct SendBody and a file. The rule about HEAD has to hold on all of these routes.
  handler_ = [](TIdContext& context, TIdHTTPRequestInfo& request, TIdHTTPResponseInfo& response) {
    if (request.DocumentPath == "/text") response.BodyText = "abc";
    if (request.DocumentPath == "/missing") {
      response.SetStatusCode(404);
      response.BodyText = "<p>not here</p>";
    }
    if (request.DocumentPath == "/stream") response.SetBodyStream(std::make_unique<TMemoryStream>());
    if (request.DocumentPath == "/sent") response.SendBody();
    if (request.DocumentPath == "/file") response.SendFileResponse(&context, "/etc/hostname");
  };
  EXPECT_EQ(Serve("HEAD /text HTTP/1.1\r\nHost: x\r\n\r\n"),
            "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Type: text/html\r\nContent-Length: 3\r\n"
            "Server: HTTPServer/10.1.5\r\n\r\n");
  // The same path with GET does deliver the text, so its absence above is due to the verb.
  const std::string get = Serve("GET /text HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(get.substr(get.size() - 3), "abc");
  for (const char* path : {"/missing", "/stream", "/sent", "/file"}) {
    const std::string written = Serve(std::string("HEAD ") + path + " HTTP/1.1\r\nHost: x\r\n\r\n");
    // The output has to end with the blank line that closes the header; any body byte would come
    // after it.
    EXPECT_EQ(written.substr(written.size() - 4), "\r\n\r\n") << path;
  }
  // The length still describes the body a GET would get: "<p>not here</p>" has 15 characters.
  EXPECT_NE(Serve("HEAD /missing HTTP/1.1\r\nHost: x\r\n\r\n").find("Content-Length: 15\r\n"),
            std::string::npos);
}

TEST_F(RequestCycleTest, EveryResponseCarriesADateInGmtAfterTheOtherLines) {
  // Sessions are switched on to put a cookie line into the header, against which the place of the
  // Date line is checked.
  server_.SetSessionState(true);
  server_.SetAutoStartSession(true);
  server_.SessionStore().SetSessionTimeout(60000);
  // The returned text is ignored because its Date line has been removed; the checks read dates_
  // and raw_.
  Serve("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_EQ(dates_.size(), 1u);
  EXPECT_TRUE(
      std::regex_match(dates_[0], std::regex("Date: (Mon|Tue|Wed|Thu|Fri|Sat|Sun), [0-3][0-9] "
                                             "[A-Z][a-z][a-z] 20[0-9][0-9] [0-2][0-9]:[0-5][0-9]:[0-6][0-9] "
                                             "GMT\r\n")))
      << dates_[0];
  // Last of the header block: after the cookies.
  EXPECT_NE(raw_.find("; path=/; HttpOnly; SameSite=Lax\r\n" + dates_[0] + "\r\n"), std::string::npos)
      << raw_;
  // Refusals carry one too.
  Serve("BAD\r\n\r\n");
  // dates_ is emptied by each Serve, so the one entry belongs to the refusal.
  EXPECT_EQ(dates_.size(), 1u);
}

struct SecurityLinesCase {
  const char* request;
  bool policy;  // the page is made as text, so the policy applies
};

TEST_F(RequestCycleTest, NoSniffOnEveryResponseAndThePolicyOnGeneratedPagesOnly) {
  server_.SetNoSniff(true);
  server_.SetGeneratedPagePolicy("default-src 'none'");
  handler_ = [](TIdContext& context, TIdHTTPRequestInfo& request, TIdHTTPResponseInfo& response) {
    const std::string& path = request.DocumentPath;
    if (path == "/text") response.BodyText = "<p>made here</p>";
    // A status without a text makes the server write its standard page, which counts as generated,
    // unlike the stream and the file below.
    if (path == "/missing") response.SetStatusCode(404);  // the standard page follows
    if (path == "/own") {
      response.BodyText = "<p>own policy</p>";
      response.CustomHeaders().Add("Content-Security-Policy: sandbox");
    }
    if (path == "/stream") {
      auto stream = std::make_unique<TMemoryStream>();
      stream->WriteBuffer("data", 4);
      response.SetBodyStream(std::move(stream));
    }
    if (path == "/file") response.SendFileResponse(&context, "/etc/hostname");
    if (path == "/none") response.SetStatusCode(204);
  };
  const SecurityLinesCase cases[] = {
      {"GET /text HTTP/1.1\r\nHost: x\r\n\r\n", true},
      {"HEAD /text HTTP/1.1\r\nHost: x\r\n\r\n", true},
      {"GET /missing HTTP/1.1\r\nHost: x\r\n\r\n", true},
      {"BAD\r\n\r\n", true},  // refused by the engine with its page
      {"GET /stream HTTP/1.1\r\nHost: x\r\n\r\n", false},
      {"GET /file HTTP/1.1\r\nHost: x\r\n\r\n", false},
      {"GET /none HTTP/1.1\r\nHost: x\r\n\r\n", false},
  };
  // Counts all places where the line occurs, so a header written twice fails too; a plain find
  // would not notice it.
  const auto count = [](const std::string& text, const std::string& line) {
    std::size_t n = 0;
    for (std::size_t at = text.find(line); at != std::string::npos; at = text.find(line, at + 1)) ++n;
    return n;
  };
  for (const SecurityLinesCase& c : cases) {
    const std::string written = Serve(c.request);
    // The 2 keeps the line end of the last header. The patterns below begin and end with a line
    // end, so without it the last line could not match.
    const std::string header = written.substr(0, written.find("\r\n\r\n") + 2);
    EXPECT_EQ(count(header, "\r\nX-Content-Type-Options: nosniff\r\n"), 1u) << c.request << header;
    EXPECT_EQ(count(header, "\r\nContent-Security-Policy: default-src 'none'\r\n"), c.policy ? 1u : 0u)
        << c.request << header;
  }
  // A response that names its own policy keeps it, alone.
  const std::string own = Serve("GET /own HTTP/1.1\r\nHost: x\r\n\r\n");
  // Counting the bare header name shows that the server's policy was not added beside the
  // handler's.
  EXPECT_EQ(count(own, "Content-Security-Policy:"), 1u) << own;
  EXPECT_EQ(count(own, "Content-Security-Policy: sandbox\r\n"), 1u) << own;
  // Both lines come after the lines of the response itself, with only the date after them.
  EXPECT_NE(raw_.find("\r\nX-Content-Type-Options: nosniff\r\nDate: "), std::string::npos) << raw_;
}

TEST_F(RequestCycleTest, HeaderValuesThatWouldBreakTheHeaderAreRefusedWith500) {
  // Four ways for a value to reach the header: a custom line, the location, the content type and a
  // cookie. The content type is built with the explicit length 11 because a plain literal would
  // end at the null character after "text/html".
  const std::vector<std::function<void(TIdHTTPResponseInfo&)>> injections = {
      [](TIdHTTPResponseInfo& r) { r.CustomHeaders().Add("X-A: 1\r\nSet-Cookie: evil=1"); },
      [](TIdHTTPResponseInfo& r) { r.Location = "/a\r\nX-Evil: 1"; },
      [](TIdHTTPResponseInfo& r) { r.ContentType = std::string("text/html\0x", 11); },
      [](TIdHTTPResponseInfo& r) {
        TIdServerCookie& cookie = r.Cookies.AddServerCookie();
        cookie.CookieName = "c";
        cookie.CookieValue = "1\nX-Evil: 1";
      },
  };
  for (std::size_t i = 0; i < injections.size(); ++i) {
    handler_ = [&](TIdContext&, TIdHTTPRequestInfo&, TIdHTTPResponseInfo& response) {
      // The value is set first and a normal body after it, so the handler itself ends without an
      // error and the refusal comes when the server writes the header.
      injections[i](response);
      response.BodyText = "fine";
    };
    const std::string written = Serve("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
    // 36 is the length of this status line with its line end. The content type case has neither
    // "Evil" nor "evil" in it, so there this line and the one for "fine" are what count.
    EXPECT_EQ(written.substr(0, 36), "HTTP/1.1 500 Internal Server Error\r\n") << i;
    EXPECT_EQ(written.find("Evil"), std::string::npos) << i;
    EXPECT_EQ(written.find("evil"), std::string::npos) << i;
    EXPECT_EQ(written.find("fine"), std::string::npos) << i;
  }
  // Raised inside the handler by a header it sends itself: the same 500, nothing of the header out.
  handler_ = [](TIdContext&, TIdHTTPRequestInfo&, TIdHTTPResponseInfo& response) {
    response.CustomHeaders().Add("X-A: 1\nX-Evil: 1");
    // The error arises before any byte has been written, so a 500 can still be sent, unlike an
    // error that comes after a finished header.
    response.SendHeader();
  };
  const std::string written = Serve("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(written.substr(0, 36), "HTTP/1.1 500 Internal Server Error\r\n");
  EXPECT_EQ(written.find("Evil"), std::string::npos);
}

TEST_F(RequestCycleTest, QueryAndFormParametersInOrder) {
  Serve(
      "GET /f?x=1&y=2 HTTP/1.1\r\nHost: x\r\nContent-Type: "
      "application/x-www-form-urlencoded\r\nContent-Length: "
      "3\r\n\r\na=3");
  ASSERT_EQ(seen_.size(), 1u);
  // The form's pairs come before the query's, in the list as well as in the combined text.
  EXPECT_EQ(seen_[0].params, (std::vector<std::string>{"a=3", "x=1", "y=2"}));
  EXPECT_EQ(seen_[0].formText, "a=3");
  EXPECT_EQ(seen_[0].queryText, "x=1&y=2");
  EXPECT_EQ(seen_[0].combinedParams, "a=3&x=1&y=2");

  Serve(
      "GET /f?x=1&y=2 HTTP/1.1\r\nHost: x\r\nContent-Type: application/x-www-form-urlencoded; "
      "charset=UTF-8\r\n"
      "Content-Length: 3\r\n\r\na=3");
  ASSERT_EQ(seen_.size(), 2u);
  // With a charset after the media type the body is not taken as a form, so just the pairs of the
  // query are listed.
  EXPECT_EQ(seen_[1].params, (std::vector<std::string>{"x=1", "y=2"}));

  server_.SetParseParams(false);
  Serve("GET /f?x=1 HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_EQ(seen_.size(), 3u);
  // Switching the parsing off leaves the parameter list empty, but the query text is still handed
  // over raw.
  EXPECT_TRUE(seen_[2].params.empty());
  EXPECT_EQ(seen_[2].queryText, "x=1");
}

TEST_F(RequestCycleTest, NeitherQueryNorBodyLeavesEverythingEmpty) {
  Serve("GET /plain HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_EQ(seen_.size(), 1u);
  EXPECT_TRUE(seen_[0].params.empty());
  EXPECT_EQ(seen_[0].combinedParams, "");
  EXPECT_EQ(seen_[0].queryText, "");
  EXPECT_EQ(seen_[0].formText, "");
}

TEST_F(RequestCycleTest, PostBodies) {
  // Content-Length 0 reads nothing and does not wait: the second request on the line is not body.
  Serve("POST /z HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n");
  ASSERT_EQ(seen_.size(), 1u);
  EXPECT_EQ(seen_[0].formText, "");
  // Without a length or chunks there is no body, and the answer does not wait for the client.
  Serve("POST /c HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_EQ(seen_.size(), 2u);
  EXPECT_EQ(seen_[1].formText, "");
  // A client that closes before the announced length arrived gets no answer.
  Serve("POST /s HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\nshort");
  // Five of the ten announced bytes came, so the handler is not called and the count stays at 2.
  EXPECT_EQ(seen_.size(), 2u);
  EXPECT_EQ(error_, "EIdConnClosedGracefully");
}

TEST_F(RequestCycleTest, BodiesBeyondTheLimitAreRefusedWith413AndClose) {
  server_.SetMaximumContentLength(10);
  server_.SetKeepAlive(true);
  const std::string refusal =
      "HTTP/1.1 413 Request Entity To Long\r\nConnection: close\r\nContent-Type: text/html\r\n"
      "Content-Length: 59\r\nServer: HTTPServer/10.1.5\r\n\r\n"
      "<HTML><BODY><B>413 Request Entity To Long</B></BODY></HTML>";
  // Not one byte of the body is in the script, so the refusal has to come from the announced
  // length 11 alone; waiting for the body would end in an error without an answer.
  EXPECT_EQ(Serve("POST /big HTTP/1.1\r\nHost: x\r\nConnection: keep-alive\r\nContent-Length: 11\r\n\r\n"),
            refusal);
  // Neither chunk is too large by itself: 6 + 5 = 11 passes the limit of 10, so the sum over the
  // chunks is what counts.
  EXPECT_EQ(Serve("POST /big HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n6\r\n012345\r\n"
                  "5\r\n6789A\r\n0\r\n\r\n"),
            refusal);
  EXPECT_TRUE(seen_.empty());
  // At the limit the body is taken.
  Serve("POST /ok HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\n0123456789");
  ASSERT_EQ(seen_.size(), 1u);
  EXPECT_EQ(seen_[0].body, "0123456789");
  // No limit.
  server_.SetMaximumContentLength(0);
  // With the limit at 0, 20 bytes pass where 11 were refused before.
  Serve("POST /ok HTTP/1.1\r\nHost: x\r\nContent-Length: 20\r\n\r\n01234567890123456789");
  ASSERT_EQ(seen_.size(), 2u);
  EXPECT_EQ(seen_[1].body.size(), 20u);
}

TEST_F(RequestCycleTest, CookiesFromEveryCookieLine) {
  Serve("GET / HTTP/1.1\r\nHost: x\r\nCookie: a=1; b=2\r\nX: y\r\ncookie: c=3\r\n\r\n");
  ASSERT_EQ(seen_.size(), 1u);
  // Both lines are read although another header stands between them and the second name is in
  // lower case; the order is that of arrival.
  EXPECT_EQ(seen_[0].cookies, (std::vector<std::string>{"a=1", "b=2", "c=3"}));
}

TEST_F(RequestCycleTest, BasicCredentialsKeepColonsInThePassword) {
  const std::string token = TIdEncoderMIME::EncodeString("user:pa:ss");
  // The scheme name is accepted in lower case. "user:pa:ss" is split at its first colon, which
  // gives "user" and "pa:ss".
  Serve("GET / HTTP/1.1\r\nHost: x\r\nAuthorization: basic " + token + "\r\n\r\n");
  ASSERT_EQ(seen_.size(), 1u);
  EXPECT_TRUE(seen_[0].hasAuthorization);
  EXPECT_EQ(seen_[0].user, "user");
  EXPECT_EQ(seen_[0].password, "pa:ss");

  Serve("GET / HTTP/1.1\r\nHost: x\r\nAuthorization: Basic " + TIdEncoderMIME::EncodeString("nobody") +
        "\r\n\r\n");
  ASSERT_EQ(seen_.size(), 2u);
  // Without a colon the whole decoded text is the user name and the password stays empty.
  EXPECT_EQ(seen_[1].user, "nobody");
  EXPECT_EQ(seen_[1].password, "");
}

TEST_F(RequestCycleTest, OtherAuthorizationSchemesAreServedWithoutCredentials) {
  EXPECT_EQ(Serve("GET / HTTP/1.1\r\nHost: x\r\nAuthorization: Digest username=\"a\"\r\n\r\n"), kEmptyOk);
  ASSERT_EQ(seen_.size(), 1u);
  // The header was there, but the flag is set just for credentials that could be read, so a
  // handler can rely on it and need not look at the scheme.
  EXPECT_FALSE(seen_[0].hasAuthorization);
  EXPECT_EQ(seen_[0].user, "");
}

TEST_F(RequestCycleTest, TooManyHeaderLinesAreAnswered431) {
  // The request has four header lines against a limit of 2. The limit 0 further down switches the
  // check off, and the same request is served.
  server_.SetMaximumHeaderLineCount(2);
  EXPECT_EQ(Serve("GET / HTTP/1.1\r\nHost: x\r\nA: 1\r\nB: 2\r\nC: 3\r\n\r\n").substr(0, 46),
            "HTTP/1.1 431 Request Header Fields Too Large\r\n");
  EXPECT_TRUE(seen_.empty());
  server_.SetMaximumHeaderLineCount(0);
  Serve("GET / HTTP/1.1\r\nHost: x\r\nA: 1\r\nB: 2\r\nC: 3\r\n\r\n");
  EXPECT_EQ(seen_.size(), 1u);
}

TEST_F(RequestCycleTest, AnAbsoluteTargetsAuthorityReplacesTheHostAndIsCheckedLikeIt) {
  Serve("GET http://example.com/a/b HTTP/1.0\r\n\r\n");
  // The Host line says "given", but the authority in the target wins, port included, and the path
  // is what remains after it.
  Serve("GET http://example.com:8080/a/b?q=1 HTTP/1.1\r\nHost: given\r\n\r\n");
  ASSERT_EQ(seen_.size(), 2u);
  EXPECT_EQ(seen_[0].host, "example.com");
  EXPECT_EQ(seen_[0].documentPath, "/a/b");
  EXPECT_EQ(seen_[1].host, "example.com:8080");
  EXPECT_EQ(seen_[1].documentPath, "/a/b");
  // Refused are characters that do not belong in a host, an empty authority, user data before "@"
  // and a quotation mark. The last two of these have a good Host line, which does not help them.
  for (const char* request : {"GET http://a<b>/ HTTP/1.0\r\n\r\n", "GET http:///x HTTP/1.0\r\n\r\n",
                              "GET http://user:pw@example.com/ HTTP/1.1\r\nHost: example.com\r\n\r\n",
                              "GET http://a\"b/ HTTP/1.1\r\nHost: x\r\n\r\n"}) {
    EXPECT_EQ(Serve(request).substr(0, 12), "HTTP/1.1 400") << request;
  }
  EXPECT_EQ(seen_.size(), 2u);
}

TEST_F(RequestCycleTest, KeepAliveFollowsTheVersionAndTheConnectionTokens) {
  server_.SetKeepAlive(true);
  // A kept connection needs "Content-Length: 0", since the client has no close to tell it that the
  // empty body has ended; kEmptyOk can do without.
  const std::string keptOk =
      "HTTP/1.1 200 OK\r\nConnection: keep-alive\r\nContent-Type: text/html\r\nContent-Length: 0\r\n"
      "Server: HTTPServer/10.1.5\r\n\r\n";
  // HTTP/1.1 persists unless told to close; HTTP/1.0 only when asked.
  EXPECT_EQ(
      Serve("GET /1 HTTP/1.1\r\nHost: x\r\n\r\nGET /2 HTTP/1.0\r\nConnection: Upgrade, KEEP-alive\r\n\r\n"
            "GET /3 HTTP/1.0\r\n\r\nGET /never HTTP/1.1\r\nHost: x\r\n\r\n"),
      keptOk + keptOk + kEmptyOk);
  // The first is kept by its version, the second by "KEEP-alive" in a list of tokens. The third is
  // HTTP/1.0 without the token, so it closes and the fourth is not read.
  EXPECT_EQ(seen_.size(), 3u);
  EXPECT_EQ(error_, "");
  // The client's close while a kept connection waits for the next request is the ordinary end.
  EXPECT_EQ(Serve("GET /4 HTTP/1.1\r\nHost: x\r\n\r\n"), keptOk);
  EXPECT_EQ(error_, "EIdConnClosedGracefully");

  seen_.clear();
  // When both tokens are in one Connection line, Close wins over Keep-Alive.
  EXPECT_EQ(
      Serve("GET /1 HTTP/1.1\r\nHost: x\r\nConnection: Keep-Alive, Close\r\n\r\nGET /2 HTTP/1.1\r\n\r\n"),
      kEmptyOk);
  EXPECT_EQ(seen_.size(), 1u);

  seen_.clear();
  // With the server's setting off, the client's keep-alive token has no effect.
  server_.SetKeepAlive(false);
  EXPECT_EQ(Serve("GET /1 HTTP/1.1\r\nHost: x\r\nConnection: keep-alive\r\n\r\nGET /2 HTTP/1.1\r\n\r\n"),
            kEmptyOk);
  EXPECT_EQ(seen_.size(), 1u);
}

TEST_F(RequestCycleTest, AKeptConnectionIdleLongerThanTheKeepAliveTimeoutIsClosed) {
  server_.SetKeepAlive(true);
  server_.SetKeepAliveTimeout(std::chrono::milliseconds(500));
  const std::string request = "GET /1 HTTP/1.1\r\nHost: x\r\n\r\n";
  TScriptedIOHandler idle;
  // The timeout is a step of the script, so the test does not really wait. The request after it
  // must stay unserved.
  idle.AddData(request).AddTimeout().AddData(request);
  Serve(idle);
  EXPECT_EQ(seen_.size(), 1u);
  EXPECT_EQ(error_, "");  // an ordinary end, without an answer
  // Shows that the configured 500 milliseconds were really handed to the read that waited.
  EXPECT_EQ(idle.LastReadTimeout(), TIdTimeout(std::chrono::milliseconds(500)));

  // The next request in time is served; so is one already waiting in the input.
  TScriptedIOHandler busy;
  // The second piece holds two requests, so the last one is already in the input when the server
  // looks for it. With the one from before that makes 1 + 3 = 4.
  busy.AddData(request).AddData(request + request);
  Serve(busy);
  EXPECT_EQ(seen_.size(), 4u);
}

TEST_F(RequestCycleTest, HandlerDecidesTheCloseAndNotFoundForcesIt) {
  server_.SetKeepAlive(true);
  handler_ = [](TIdContext&, TIdHTTPRequestInfo& request, TIdHTTPResponseInfo& response) {
    if (request.DocumentPath == "/missing") response.SetStatusCode(404);
  };
  const std::string written = Serve(
      "GET /1 HTTP/1.1\r\nHost: x\r\nConnection: keep-alive\r\n\r\nGET /missing HTTP/1.1\r\nHost: "
      "x\r\nConnection: "
      "keep-alive\r\n\r\n"
      "GET /3 HTTP/1.1\r\nHost: x\r\n\r\n");
  // The third request stays unread although the second asked for keep-alive: setting status 404 is
  // enough to close, and the handler did nothing else for it.
  EXPECT_EQ(seen_.size(), 2u);
  EXPECT_NE(written.find("HTTP/1.1 404 Not Found\r\nConnection: close\r\n"), std::string::npos);
}

TEST_F(RequestCycleTest, ServerSoftwareReplacesTheServerTextUnlessBlank) {
  // Three blanks count as no name, so the default text stays. Any other text is used untrimmed,
  // which is why two blanks follow the colon for " Mine ".
  server_.SetServerSoftware("   ");
  EXPECT_NE(Serve("GET / HTTP/1.1\r\nHost: x\r\n\r\n").find("\r\nServer: HTTPServer/10.1.5\r\n"),
            std::string::npos);
  server_.SetServerSoftware(" Mine ");
  EXPECT_NE(Serve("GET / HTTP/1.1\r\nHost: x\r\n\r\n").find("\r\nServer:  Mine \r\n"), std::string::npos);
}

TEST_F(RequestCycleTest, PostStreamFromTheEventReceivesTheBody) {
  TMemoryStream* supplied = nullptr;
  server_.OnCreatePostStream = [&supplied](TIdContext&, std::unique_ptr<TStream>& stream) {
    auto own = std::make_unique<TMemoryStream>();
    // The raw pointer is kept for comparing alone; the stream belongs to the request from the next
    // line on and must not be used after it ends.
    supplied = own.get();
    stream = std::move(own);
  };
  handler_ = [&supplied](TIdContext&, TIdHTTPRequestInfo& request, TIdHTTPResponseInfo&) {
    // The request holds the very object the event supplied, not a copy of its content.
    EXPECT_EQ(request.RequestBody.get(), supplied);
    EXPECT_EQ(request.RequestBody->Position(), 0);
  };
  Serve("POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 4\r\n\r\nbody");
  ASSERT_EQ(seen_.size(), 1u);
  EXPECT_EQ(seen_[0].body, "body");
}

TEST_F(RequestCycleTest, ARefusalAtTheHeadIsAnsweredBeforeAnyOfTheBody) {
  int decisions = 0;
  server_.OnHeadersAvailable = [&decisions](TIdContext&, TIdHTTPRequestInfo&, TIdHTTPResponseInfo& response,
                                            TIdBodyReception&, bool& continueProcessing) {
    ++decisions;
    response.SetStatusCode(401);
    // Setting this to false ends the request with the status chosen here; no command event
    // follows, as the empty seen_ shows at the end.
    continueProcessing = false;
  };
  server_.SetKeepAlive(true);
  // The client waits to be invited: it never is, and the body is never read.
  TScriptedIOHandler waiting;
  waiting.AddData("PUT /f HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 60000000\r\n\r\n")
      .AddData(std::string(1000, 'x'));
  const std::string written = Serve(waiting);
  EXPECT_EQ(written.substr(0, 12), "HTTP/1.1 401");
  EXPECT_EQ(written.find("100 Continue"), std::string::npos);
  EXPECT_NE(written.find("Connection: close"), std::string::npos);
  // The script has two steps, the head and 1000 bytes of body. One is left, so the server did not
  // even start to read the body.
  EXPECT_EQ(waiting.StepsLeft(), 1u);
  // A small body sent at once is read and thrown away, and the connection goes on.
  const std::string small = "POST /f HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\nhello";
  // The second 401 proves that the five bytes of the first body were taken off the input;
  // otherwise "hello" would stand in front of the next request line.
  const std::string both = Serve(small + small);
  EXPECT_EQ(both.find("HTTP/1.1 401"), 0u);
  EXPECT_NE(both.find("HTTP/1.1 401", 12), std::string::npos);
  // One decision for the waiting client and two for the pair of small requests.
  EXPECT_EQ(decisions, 3);
  EXPECT_TRUE(seen_.empty());
}

TEST_F(RequestCycleTest, TheHandlerStatesWhatItTakesOfTheBody) {
  using TMode = TIdBodyReception::TMode;
  // The event below captures these three by reference, so changing them between calls to Serve
  // changes what the next request is told.
  TMode mode = TMode::Discard;
  std::int64_t limit = 0;
  TMemoryStream* sink = nullptr;
  server_.OnHeadersAvailable = [&](TIdContext&, TIdHTTPRequestInfo&, TIdHTTPResponseInfo&,
                                   TIdBodyReception& body, bool&) {
    if (mode == TMode::Stream) {
      auto own = std::make_unique<TMemoryStream>();
      // The request takes over the stream in the next line; this pointer just lets the handler
      // recognise it.
      sink = own.get();
      body = TIdBodyReception::Stream(std::move(own), limit);
    } else {
      body = mode == TMode::Memory ? TIdBodyReception::Memory(limit) : TIdBodyReception::Discard();
    }
  };
  server_.SetKeepAlive(true);
  const std::string next = "GET /next HTTP/1.1\r\nHost: x\r\n\r\n";
  const std::string form =
      "POST /f?q=1 HTTP/1.1\r\nHost: x\r\nContent-Type: application/x-www-form-urlencoded\r\n"
      "Content-Length: 3\r\n\r\na=1";

  // Discarded: nothing kept, no form, and the next request on the connection is served.
  Serve(form + next);
  ASSERT_EQ(seen_.size(), 2u);
  EXPECT_EQ(seen_[0].body, "");
  EXPECT_EQ(seen_[0].formText, "");
  // The query is still parsed although the form in the body was thrown away.
  EXPECT_EQ(seen_[0].params, (std::vector<std::string>{"q=1"}));
  EXPECT_EQ(seen_[1].documentPath, "/next");

  // A body too large to throw away cheaply (or chunked) closes the connection after the answer.
  seen_.clear();
  const std::string large = "POST /f HTTP/1.1\r\nHost: x\r\nContent-Length: 70000\r\n\r\n";
  EXPECT_NE(Serve(large + std::string(70000, 'x') + next).find("Connection: close"), std::string::npos);
  // The 70000 bytes are left where they are and the connection closes, so the GET behind them is
  // not served.
  EXPECT_EQ(seen_.size(), 1u);

  // In memory: a form fills the form text and the parameters; over the limit is 413 unread.
  seen_.clear();
  mode = TMode::Memory;
  // The form "a=1" is exactly 3 bytes long, so it just fits; with the limit 2 below, the same form
  // is refused.
  limit = 3;
  Serve(form);
  ASSERT_EQ(seen_.size(), 1u);
  EXPECT_EQ(seen_[0].formText, "a=1");
  EXPECT_EQ(seen_[0].combinedParams, "a=1&q=1");
  limit = 2;
  EXPECT_EQ(Serve(form).substr(0, 12), "HTTP/1.1 413");
  EXPECT_EQ(seen_.size(), 1u);

  // Streamed into the handler's sink, which the request then holds; no form text is made.
  seen_.clear();
  mode = TMode::Stream;
  // With 0 the sink has no limit, so the three bytes of the chunk go through.
  limit = 0;
  bool bodyIsTheSink = false;
  handler_ = [&](TIdContext&, TIdHTTPRequestInfo& request, TIdHTTPResponseInfo&) {
    // Compared inside the handler, while the request and so the sink still exist.
    bodyIsTheSink = sink != nullptr && request.RequestBody.get() == sink;
  };
  Serve("POST /up HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n");
  ASSERT_EQ(seen_.size(), 1u);
  EXPECT_TRUE(bodyIsTheSink);
  EXPECT_EQ(seen_[0].body, "abc");
}

TEST_F(RequestCycleTest, ASinkThatRefusesMidBodyIsAnsweredWithItsStatusAndReason) {
  // A sink that stores nothing past its room, as a file system that fills up.
  class TFullSink : public TMemoryStream {
   public:
    std::int64_t Write(const void* buffer, std::int64_t count) override {
      // The check runs before anything is stored, so the sink does not grow past 4 bytes. The
      // exception carries the status, the reason phrase and the text for the client.
      if (Size() + count > 4) throw EIdHTTPRequestRefused(507, "Insufficient Storage", "The disk is full.");
      return TMemoryStream::Write(buffer, count);
    }
  };
  server_.OnHeadersAvailable = [](TIdContext&, TIdHTTPRequestInfo&, TIdHTTPResponseInfo&, TIdBodyReception& body,
                                  bool&) { body = TIdBodyReception::Stream(std::make_unique<TFullSink>()); };
  const std::string written = Serve("PUT /f HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\n0123456789");
  EXPECT_EQ(written.substr(0, 12), "HTTP/1.1 507");
  // The answer is plain text made from the exception's message with a line end added, not the HTML
  // page of the server's other refusals.
  EXPECT_NE(written.find("Content-Type: text/plain; charset=utf-8\r\n"), std::string::npos);
  EXPECT_NE(written.find("Connection: close"), std::string::npos);
  EXPECT_TRUE(written.ends_with("\r\n\r\nThe disk is full.\n")) << written;
  EXPECT_TRUE(seen_.empty());
}

TEST_F(RequestCycleTest, TheHeaderBlockIsCappedInBytesAndKeptAsSent) {
  server_.SetMaximumHeaderBlockSize(4096);
  std::string lines;
  // Each line has 12 characters of name and separator, 1000 of value and 2 of line end: 5 x 1014 =
  // 5070 bytes, which is above the cap of 4096 although no single line is.
  for (int i = 0; i < 5; ++i)
    lines += "X-Filler-" + std::to_string(i) + ": " + std::string(1000, 'a') + "\r\n";
  EXPECT_EQ(Serve("GET / HTTP/1.1\r\nHost: x\r\n" + lines + "\r\n").substr(0, 46),
            "HTTP/1.1 431 Request Header Fields Too Large\r\n");
  EXPECT_TRUE(seen_.empty());
  // Under the cap; a line that begins with dots keeps them.
  server_.SetMaximumHeaderBlockSize(64 * 1024);
  std::string dotted;
  handler_ = [&dotted](TIdContext&, TIdHTTPRequestInfo& request, TIdHTTPResponseInfo&) {
    // The name is looked up with both dots, so a reader that strips leading dots, as mail
    // protocols do, would find nothing.
    dotted = request.RawLines.ValueByName("..x");
  };
  Serve("GET / HTTP/1.1\r\nHost: x\r\n..x: 1\r\n" + lines + "\r\n");
  EXPECT_EQ(seen_.size(), 1u);
  EXPECT_EQ(dotted, "1");
}

TEST_F(RequestCycleTest, ConnectStepTurnsPassThroughOffForTlsHandlersThenFiresOnConnect) {
  int connects = 0;
  server_.OnConnect = [&connects](TIdContext&) { ++connects; };
  // Declared outside the block, because the connection uses the handler until the block ends and
  // the switches are read afterwards.
  FakeTlsHandler tls;
  tls.SetPassThrough(true);
  {
    auto connection = std::make_unique<TIdTCPConnection>();
    connection->SetIOHandler(&tls);
    TIdContext context(std::move(connection), nullptr, nullptr);
    server_.PrepareConnection(context);
  }
  // The true comes from the test's own call above; the false is what PrepareConnection did.
  EXPECT_EQ(tls.switches, (std::vector<bool>{true, false}));
  EXPECT_EQ(connects, 1);

  TScriptedIOHandler plain;
  {
    auto connection = std::make_unique<TIdTCPConnection>();
    connection->SetIOHandler(&plain);
    TIdContext context(std::move(connection), nullptr, nullptr);
    server_.PrepareConnection(context);
  }
  // A handler without TLS has no switch to turn, but the event still fires, once for each
  // connection.
  EXPECT_EQ(connects, 2);
}

// ---- Sessions through the cycle -----------------------------------------------------------------

class SessionCycleTest : public RequestCycleTest {
 protected:
  // Session state and automatic start are both needed for a cookie to be issued without the
  // handler's help; tests turn one of them off again. The long timeout keeps sessions from
  // expiring during a test.
  SessionCycleTest() {
    server_.SetSessionState(true);
    server_.SetAutoStartSession(true);
    server_.SessionStore().SetSessionTimeout(60000);
  }

  // Cuts the session id out of the answer, from the marker to the next semicolon: "Set-Cookie:
  // IDHTTPSESSIONID=abc; path=/" gives "abc". Empty means that no cookie was issued.
  static std::string CookieIn(const std::string& written) {
    const std::string marker = "Set-Cookie: IDHTTPSESSIONID=";
    const std::size_t at = written.find(marker);
    if (at == std::string::npos) return {};
    const std::size_t end = written.find(';', at);
    return written.substr(at + marker.size(), end - at - marker.size());
  }
};

TEST_F(SessionCycleTest, CookieIssuedOnceAndFoundAgain) {
  const std::string first = Serve("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
  const std::string id = CookieIn(first);
  ASSERT_EQ(id.size(), 15u);
  EXPECT_NE(first.find("Server: HTTPServer/10.1.5\r\nSet-Cookie: IDHTTPSESSIONID=" + id +
                       "; path=/; HttpOnly; SameSite=Lax\r\n\r\n"),
            std::string::npos);

  const std::string second = Serve("GET / HTTP/1.1\r\nHost: x\r\nCookie: IDHTTPSESSIONID=" + id + "\r\n\r\n");
  // A cookie that leads to a live session is not sent a second time, and the store still holds a
  // single session.
  EXPECT_EQ(second.find("Set-Cookie"), std::string::npos);
  ASSERT_EQ(seen_.size(), 2u);
  EXPECT_EQ(seen_[1].sessionID, id);
  EXPECT_EQ(server_.SessionStore().Count(), 1);
}

TEST_F(SessionCycleTest, InvalidCookiesAreReportedAndAValidOneStillFound) {
  auto other = server_.SessionStore().AddNewSession("10.9.9.9", "elsewhere");
  // Created with an empty address, which matches the scripted connection; the one above is tied to
  // an address and is not asked for here.
  auto valid = server_.SessionStore().AddNewSession("", "validsession");
  std::vector<std::string> reported;
  server_.OnInvalidSession = [&reported](TIdContext&, TIdHTTPRequestInfo&, TIdHTTPResponseInfo&, bool&,
                                         const std::string& id) { reported.push_back(id); };
  // The scripted connection has no peer address, so the other client's session is made invalid by
  // a lookup with an address; here a stale id comes before a valid one.
  const std::string written = Serve(
      "GET / HTTP/1.1\r\nHost: x\r\nCookie: IDHTTPSESSIONID=stale; IDHTTPSESSIONID=VALIDSESSION\r\n\r\n");
  EXPECT_EQ(reported, (std::vector<std::string>{"stale"}));
  ASSERT_EQ(seen_.size(), 1u);
  // The search goes on after the stale id, and the capitals in the cookie still find the session
  // stored in small letters.
  EXPECT_EQ(seen_[0].sessionID, "validsession");
  EXPECT_EQ(written.find("Set-Cookie"), std::string::npos);
}

TEST_F(SessionCycleTest, InvalidSessionHandlerCanStopProcessing) {
  server_.OnInvalidSession = [](TIdContext&, TIdHTTPRequestInfo&, TIdHTTPResponseInfo&,
                                bool& continueProcessing, const std::string&) { continueProcessing = false; };
  // The client gets the prepared answer as it stands. No session is started in place of the
  // invalid one, as the count of 0 shows.
  EXPECT_EQ(Serve("GET / HTTP/1.1\r\nHost: x\r\nCookie: IDHTTPSESSIONID=gone\r\n\r\n"), kEmptyOk);
  EXPECT_TRUE(seen_.empty());
  EXPECT_EQ(server_.SessionStore().Count(), 0);
}

TEST_F(SessionCycleTest, PastTheCapRequestsAreServedWithoutASession) {
  server_.SetMaxSessions(1);
  const std::string first = Serve("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_FALSE(CookieIn(first).empty());
  const std::string second = Serve("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
  // The full store is not an error for the client: the second request reaches the handler, just
  // without a session or a cookie.
  EXPECT_EQ(second.find("Set-Cookie"), std::string::npos);
  ASSERT_EQ(seen_.size(), 2u);
  EXPECT_EQ(seen_[1].sessionID, "");
  EXPECT_EQ(server_.SessionStore().Count(), 1);
}

TEST_F(SessionCycleTest, SessionsOffIssueNoCookie) {
  server_.SetSessionState(false);
  EXPECT_EQ(Serve("GET / HTTP/1.1\r\nHost: x\r\nCookie: IDHTTPSESSIONID=x\r\n\r\n"), kEmptyOk);
  ASSERT_EQ(seen_.size(), 1u);
  EXPECT_EQ(seen_[0].sessionID, "");
}

TEST_F(SessionCycleTest, SessionSuppliedByOnCreateSessionIsAdopted) {
  // With automatic start off the request arrives without a session, so the one seen later can come
  // from OpenSession alone.
  server_.SetAutoStartSession(false);
  server_.OnCreateSession = [this](TIdContext&, TIdHTTPSessionPtr& session) {
    // The event builds a session with an id of its own choice instead of leaving that to the
    // store.
    session = std::make_shared<TIdHTTPSession>(&server_.SessionStore(), "handmade", "");
  };
  TIdHTTPSessionPtr opened;
  handler_ = [this, &opened](TIdContext& context, TIdHTTPRequestInfo& request,
                             TIdHTTPResponseInfo& response) {
    EXPECT_EQ(request.Session, nullptr);
    opened = server_.OpenSession(context, response, request);
    // OpenSession sets the same session on the request and on the response, and also returns it.
    EXPECT_EQ(request.Session, opened);
    EXPECT_EQ(response.Session, opened);
  };
  const std::string written = Serve("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_TRUE(opened);
  EXPECT_EQ(opened->SessionID(), "handmade");
  EXPECT_NE(written.find("Set-Cookie: IDHTTPSESSIONID=handmade; path=/; HttpOnly; SameSite=Lax\r\n"),
            std::string::npos);
  // The session was built outside the store, so the count shows that OpenSession put it in.
  EXPECT_EQ(server_.SessionStore().Count(), 1);
}

TEST_F(SessionCycleTest, TheSessionCookieIsHttpOnlyAndLaxAndSecureOnlyOverTls) {
  struct Case {
    const char* name;
    bool tls;
    // True stands for a TLS handler that does not encrypt yet. Having such a handler is not enough
    // for the secure attribute; pass-through must be off as well.
    bool passThrough;
    const char* attributes;
  };
  const Case cases[] = {
      {"plain", false, false, "; path=/; HttpOnly; SameSite=Lax"},
      {"TLS handler before its handshake", true, true, "; path=/; HttpOnly; SameSite=Lax"},
      {"TLS", true, false, "; path=/; secure; HttpOnly; SameSite=Lax"},
  };
  for (const Case& c : cases) {
    FakeTlsHandler tls;
    tls.SetPassThrough(c.passThrough);
    TScriptedIOHandler plain;
    auto connection = std::make_unique<TIdTCPConnection>();
    // The cast gives both branches of the conditional a common pointer type, which the compiler
    // would not find from the two handler classes.
    connection->SetIOHandler(c.tls ? static_cast<TIdIOHandler*>(&tls) : &plain);
    TIdContext context(std::move(connection), nullptr, nullptr);
    TIdHTTPRequestInfo request;
    TIdHTTPResponseInfo response(nullptr, &server_);
    // OpenSession is called directly, because the fake handler has no data to play through a whole
    // request.
    const TIdHTTPSessionPtr session = server_.OpenSession(context, response, request);
    ASSERT_TRUE(session) << c.name;
    ASSERT_EQ(response.Cookies.Count(), 1) << c.name;
    EXPECT_EQ(response.Cookies.Items(0).ServerCookieText(),
              "IDHTTPSESSIONID=" + session->SessionID() + c.attributes)
        << c.name;
  }
}

TEST_F(SessionCycleTest, SessionEndedDuringTheRequestStaysUsable) {
  handler_ = [this](TIdContext&, TIdHTTPRequestInfo& request, TIdHTTPResponseInfo& response) {
    ASSERT_TRUE(request.Session);
    // The first call removes the session from the store, so the second finds nothing. The
    // request's shared pointer keeps the object itself alive.
    EXPECT_TRUE(server_.TerminateSession(request.Session->SessionID()));
    EXPECT_FALSE(server_.TerminateSession(request.Session->SessionID()));
    // The lock is held to the end of the handler, so both the write and the read of the session
    // data below happen under it.
    auto guard = request.Session->LockData();
    request.Session->SessionData.SetValues("after", "end");
    response.BodyText = request.Session->SessionData.Values("after");
  };
  const std::string written = Serve("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
  // The value written after the session had ended comes back as the body, while the store is
  // empty.
  EXPECT_EQ(written.substr(written.size() - 3), "end");
  EXPECT_EQ(server_.SessionStore().Count(), 0);
}

}  // namespace
}  // namespace httpserver
