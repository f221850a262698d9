// The HTTP server on a loopback port, spoken to in raw HTTP.
#include "Protocols/IdHTTPServer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "Protocols/IdCoderMIME.h"
#include "support/RawHTTPClient.h"
#include "support/WaitUntil.h"

namespace httpserver {
namespace {

using namespace std::chrono_literals;
using testing::RawHTTPClient;
using testing::WaitUntil;

/// Session events with the ids and threads that fired them.
struct SessionEvents {
  // The fixture's callbacks append on whichever thread fires the event while the test polls the
  // counts from its own thread, so both sides take this lock.
  std::mutex mutex;
  std::vector<std::string> started;
  std::vector<std::string> ended;
  // The fixture adds one id here for each id added to ended, under the same lock, so the two lists
  // stay parallel and equally long.
  std::vector<std::thread::id> endThreads;

  std::size_t EndCount() {
    std::lock_guard<std::mutex> guard(mutex);
    return ended.size();
  }
  std::size_t StartCount() {
    std::lock_guard<std::mutex> guard(mutex);
    return started.size();
  }
};

// The fixture prepares an inactive server; a test adjusts settings and handler, calls Start, then
// talks to port_ through Exchange or its own RawHTTPClient. Settings made before Start matter:
// session state is refused and session events are ignored if they change later.
class LoopbackServerTest : public ::testing::Test {
 protected:
  LoopbackServerTest() {
    TIdSocketHandle& binding = server_.Bindings().Add();
    binding.SetIP("127.0.0.1");
    // Port 0 lets the system choose a free port, so runs side by side do not collide. Start reads
    // back the number that was really bound.
    binding.SetPort(0);
    // The handler echoes what the cycle made of the request, unless a test replaces it.
    server_.OnCommandGet = [this](TIdContext& context, TIdHTTPRequestInfo& request,
                                  TIdHTTPResponseInfo& response) { Handle(context, request, response); };
    // Sharing one callback means that unusual methods such as BREW or OPTIONS get the same echo as
    // GET and POST, whichever event the server fires for them.
    server_.OnCommandOther = server_.OnCommandGet;
    server_.OnSessionStart = [this](TIdHTTPSession& session) {
      std::lock_guard<std::mutex> guard(events_.mutex);
      events_.started.push_back(session.SessionID());
    };
    server_.OnSessionEnd = [this](TIdHTTPSession& session) {
      std::lock_guard<std::mutex> guard(events_.mutex);
      events_.ended.push_back(session.SessionID());
      events_.endThreads.push_back(std::this_thread::get_id());
    };
  }
  // The server has to stop here, in the destructor body: handler_, mutex_ and events_ are declared
  // after server_ and so are destroyed before it, yet the callbacks use them until deactivation is
  // complete.
  ~LoopbackServerTest() override { server_.SetActive(false); }

  void Handle(TIdContext& context, TIdHTTPRequestInfo& request, TIdHTTPResponseInfo& response) {
    std::function<void(TIdContext&, TIdHTTPRequestInfo&, TIdHTTPResponseInfo&)> handler;
    {
      // The handler is copied under the lock but called outside it, so a slow handler, such as the
      // throttled download, does not hold up requests on other connections.
      std::lock_guard<std::mutex> guard(mutex_);
      handler = handler_;
    }
    if (handler) {
      handler(context, request, response);
      return;
    }
    std::string text = request.CommandText + "|" + std::to_string(request.CommandKind) + "|" +
                       request.DocumentPath + "|" + request.ProtocolVersion + "|" + request.PeerAddress;
    for (const std::string& line : request.DecodedParams) text += "|p:" + line;
    for (int i = 0; i < request.Cookies.Count(); ++i) {
      text += "|c:" + request.Cookies.Items(i).CookieName + "=" + request.Cookies.Items(i).CookieValue;
    }
    if (request.HasAuthorization) text += "|u:" + request.AuthUsername + "|w:" + request.AuthPassword;
    if (request.Session) text += "|s:" + request.Session->SessionID();
    response.BodyText = text;
  }

  // Takes effect from the next request, since a running one keeps the copy it made in Handle. An
  // empty function brings the echo back.
  void SetHandler(std::function<void(TIdContext&, TIdHTTPRequestInfo&, TIdHTTPResponseInfo&)> handler) {
    std::lock_guard<std::mutex> guard(mutex_);
    handler_ = std::move(handler);
  }

  void Start() {
    server_.SetActive(true);
    // Read again at each start, because the configured port 0 says nothing about the one in use.
    port_ = server_.Bindings()[0].Port();
    // A failed ASSERT leaves only this helper, not the calling test.
    ASSERT_GT(port_, 0);
  }

  /// One request on its own connection; answers everything the server sent until it closed.
  std::string Exchange(const std::string& request, bool* closed = nullptr) {
    RawHTTPClient client;
    // EXPECT rather than ASSERT, because ASSERT returns without a value and cannot be used in a
    // function that returns a string.
    EXPECT_TRUE(client.Connect(port_));
    client.Send(request);
    // Reading goes on until the server closes, so the request must be one after which it does:
    // keep-alive is off by default, and tests that switch it on send Connection: close or provoke
    // an error.
    return WithoutDate(client.ReadUntilClose(closed));
  }

  /// The response without its Date line, which changes every second.
  static std::string WithoutDate(const std::string& response) {
    // Every match in the text is removed, body included, so a body under test should not contain
    // such a line itself.
    return std::regex_replace(response, std::regex("Date: [^\r]*\r\n"), "");
  }

  static std::string Body(const std::string& response) {
    // The first blank line ends the headers; adding 4 skips its two CRLF pairs. Without a blank
    // line the result is empty, the same as for an empty body.
    const std::size_t at = response.find("\r\n\r\n");
    return at == std::string::npos ? std::string() : response.substr(at + 4);
  }

  static std::string SessionCookieOf(const std::string& response) {
    // The pattern spells out the full attribute list, so a cookie with other attributes or another
    // order counts as no cookie. Callers read the empty result as "no new session was issued".
    static const std::regex pattern(
        "Set-Cookie: IDHTTPSESSIONID=([A-Za-z0-9]+); path=/; HttpOnly; SameSite=Lax\r\n");
    std::smatch match;
    return std::regex_search(response, match, pattern) ? match[1].str() : std::string();
  }

  // Call this before Start, because SetSessionState throws on an active server. The timeout is in
  // milliseconds; the default of 1200000 is 20 minutes, long enough that no session expires in the
  // middle of a test.
  void EnableSessions(int timeOut = 1200000) {
    server_.SetSessionState(true);
    server_.SetSessionTimeOut(timeOut);
    server_.SetAutoStartSession(true);
  }

  TIdHTTPServer server_;
  int port_ = 0;
  std::mutex mutex_;
  std::function<void(TIdContext&, TIdHTTPRequestInfo&, TIdHTTPResponseInfo&)> handler_;
  SessionEvents events_;
};

TEST_F(LoopbackServerTest, DefaultsOfANewServer) {
  // A separate server is needed because the fixture's own already has a binding and callbacks. It
  // is never activated, so there is no expiry thread either.
  TIdHTTPServer fresh;
  EXPECT_EQ(fresh.DefaultPort(), 80);
  EXPECT_TRUE(fresh.ParseParams());
  EXPECT_FALSE(fresh.KeepAlive());
  EXPECT_EQ(fresh.ServerSoftware(), "");
  EXPECT_EQ(fresh.MaximumHeaderLineCount(), 1024);
  EXPECT_EQ(fresh.MaximumContentLength(), 64 * 1024 * 1024);
  EXPECT_FALSE(fresh.SessionState());
  EXPECT_EQ(fresh.SessionTimeOut(), 0);
  EXPECT_FALSE(fresh.AutoStartSession());
  EXPECT_EQ(fresh.MaxSessions(), 100000);
  EXPECT_EQ(fresh.ExpiryThread(), nullptr);
  EXPECT_EQ(fresh.ContentTypeTable().TypeOfFile("x.unknownextension"), "application/octet-stream");
}

TEST_F(LoopbackServerTest, ExactResponseBytesWithHeaderOrderAndCookie) {
  EnableSessions();
  SetHandler(
      [](TIdContext&, TIdHTTPRequestInfo&, TIdHTTPResponseInfo& response) { response.BodyText = "hello"; });
  Start();
  const std::string response = Exchange("GET /index.html HTTP/1.1\r\nHost: localhost\r\n\r\n");
  const std::string id = SessionCookieOf(response);
  // The expected text below is built from this id, so its length and, through the pattern, its
  // alphabet are checked on their own first.
  ASSERT_EQ(id.size(), 15u);
  EXPECT_EQ(response,
            "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Type: text/html\r\nContent-Length: 5\r\n"
            "Server: HTTPServer/10.1.5\r\nSet-Cookie: IDHTTPSESSIONID=" +
                id + "; path=/; HttpOnly; SameSite=Lax\r\n\r\nhello");
}

TEST_F(LoopbackServerTest, RequestLineSplitAndPeerAddress) {
  Start();
  // The number after the first bar is CommandKind: 2 for GET, 7 for OPTIONS, 0 for the unknown
  // BREW. The rows also show that a lower-case method is raised, %20 is decoded and a backslash in
  // the path becomes a slash.
  const std::pair<const char*, const char*> cases[] = {
      {"GET /a/b.html HTTP/1.1", "GET|2|/a/b.html|HTTP/1.1|127.0.0.1"},
      {"get / HTTP/1.0", "GET|2|/|HTTP/1.0|127.0.0.1"},
      {"BREW /pot HTTP/1.1", "BREW|0|/pot|HTTP/1.1|127.0.0.1"},
      {"OPTIONS * HTTP/1.1", "OPTIONS|7|*|HTTP/1.1|127.0.0.1"},
      {"GET /a%20b.txt HTTP/1.1", "GET|2|/a b.txt|HTTP/1.1|127.0.0.1"},
      {"GET /a\\b HTTP/1.1", "GET|2|/a/b|HTTP/1.1|127.0.0.1"},
  };
  for (const auto& [line, expected] : cases) {
    EXPECT_EQ(Body(Exchange(std::string(line) + "\r\nHost: x\r\n\r\n")), expected) << line;
  }
}

TEST_F(LoopbackServerTest, QueryAndFormParametersInOrder) {
  Start();
  // With the exact form content type the body's a=3 comes first, followed by the query's x=1 and
  // y=2.
  EXPECT_EQ(Body(Exchange(
                "POST /f?x=1&y=2 HTTP/1.1\r\nHost: x\r\nContent-Type: application/x-www-form-urlencoded\r\n"
                "Content-Length: 3\r\n\r\na=3")),
            "POST|3|/f|HTTP/1.1|127.0.0.1|p:a=3|p:x=1|p:y=2");
  // The same request with a charset after the content type yields only the query parameters; the
  // body is not parsed into DecodedParams.
  EXPECT_EQ(
      Body(Exchange("POST /f?x=1&y=2 HTTP/1.1\r\nHost: x\r\nContent-Type: application/x-www-form-urlencoded; "
                    "charset=UTF-8\r\nContent-Length: 3\r\n\r\na=3")),
      "POST|3|/f|HTTP/1.1|127.0.0.1|p:x=1|p:y=2");
}

TEST_F(LoopbackServerTest, CookiesAndBasicCredentials) {
  Start();
  // Cookies from several Cookie headers end up in one list, in the order they were sent.
  EXPECT_EQ(Body(Exchange("GET / HTTP/1.1\r\nHost: x\r\nCookie: a=1; b=2\r\nCookie: c=3\r\n\r\n")),
            "GET|2|/|HTTP/1.1|127.0.0.1|c:a=1|c:b=2|c:c=3");
  // Only the first colon separates name from password, so "ann:se:cret" gives the user ann and the
  // password se:cret.
  EXPECT_EQ(Body(Exchange("GET / HTTP/1.1\r\nHost: x\r\nAuthorization: Basic " +
                          TIdEncoderMIME::EncodeString("ann:se:cret") + "\r\n\r\n")),
            "GET|2|/|HTTP/1.1|127.0.0.1|u:ann|w:se:cret");
}

TEST_F(LoopbackServerTest, MalformedRequestsAreAnsweredThenClosed) {
  Start();
  bool closed = false;
  // The request line has no space to split at, which is enough for a 400. The length is 33
  // characters of markup plus 15 for "400 Bad Request", 48 in all; the other error pages are built
  // the same way.
  EXPECT_EQ(
      Exchange("NOBLANK\r\n\r\n", &closed),
      "HTTP/1.1 400 Bad Request\r\nConnection: close\r\nContent-Type: text/html\r\nContent-Length: 48\r\n"
      "Server: HTTPServer/10.1.5\r\n\r\n<HTML><BODY><B>400 Bad Request</B></BODY></HTML>");
  EXPECT_TRUE(closed);
}

TEST_F(LoopbackServerTest, HandlerErrorGivesTheFixed500Page) {
  // The exception text must not reach the client: the exact comparison below would fail if "it
  // broke" appeared anywhere.
  SetHandler([](TIdContext&, TIdHTTPRequestInfo&, TIdHTTPResponseInfo&) { throw EIdException("it broke"); });
  Start();
  EXPECT_EQ(Exchange("GET / HTTP/1.1\r\nHost: x\r\n\r\n"),
            "HTTP/1.1 500 Internal Server Error\r\nConnection: close\r\nContent-Type: text/html\r\n"
            "Content-Length: 58\r\nServer: HTTPServer/10.1.5\r\n\r\n"
            "<HTML><BODY><B>500 Internal Server Error</B></BODY></HTML>");
}

TEST_F(LoopbackServerTest, BasicChallengeHas49CharacterBody) {
  // The handler sets just the realm; status 401, the challenge header and the page all follow from
  // that.
  SetHandler(
      [](TIdContext&, TIdHTTPRequestInfo&, TIdHTTPResponseInfo& response) { response.BasicRealm = "test"; });
  Start();
  EXPECT_EQ(
      Exchange("GET / HTTP/1.1\r\nHost: x\r\n\r\n"),
      "HTTP/1.1 401 Unauthorized\r\nConnection: close\r\nContent-Type: text/html\r\nContent-Length: 49\r\n"
      "Server: HTTPServer/10.1.5\r\nWWW-Authenticate: Basic realm=\"test\"\r\n\r\n"
      "<HTML><BODY><B>401 Unauthorized</B></BODY></HTML>");
}

TEST_F(LoopbackServerTest, KeepAliveUnlessTheClientAsksToClose) {
  server_.SetKeepAlive(true);
  Start();
  RawHTTPClient client;
  ASSERT_TRUE(client.Connect(port_));
  // All three go over one connection, so each answer also proves that the previous one left it
  // open. HTTP/1.1 persists by default, HTTP/1.0 only on request and in any letter case, and an
  // unrelated Connection value does not end it.
  for (const char* request :
       {"GET /k HTTP/1.1\r\nHost: x\r\n\r\n", "GET /k HTTP/1.0\r\nConnection: KEEP-ALIVE\r\n\r\n",
        "GET /k HTTP/1.1\r\nHost: x\r\nConnection: Upgrade\r\n\r\n"}) {
    client.Send(request);
    const std::string response = client.ReadResponse();
    // Searching backwards from position 0 can match only at the start, so this is a prefix test.
    EXPECT_EQ(response.rfind("HTTP/1.1 200 OK\r\nConnection: keep-alive\r\n", 0), 0u) << request;
  }
  // Close wins although Keep-Alive stands before it in the list. The second request is already on
  // the wire, and its path would show up in the echoed body if the server still served it.
  client.Send(
      "GET /k HTTP/1.1\r\nHost: x\r\nConnection: Keep-Alive, Close\r\n\r\nGET /never HTTP/1.1\r\nHost: "
      "x\r\n\r\n");
  bool closed = false;
  const std::string rest = client.ReadUntilClose(&closed);
  EXPECT_TRUE(closed);
  EXPECT_EQ(rest.rfind("HTTP/1.1 200 OK\r\nConnection: close\r\n", 0), 0u);
  EXPECT_EQ(rest.find("/never"), std::string::npos);
}

TEST_F(LoopbackServerTest, NotFoundForcesConnectionClose) {
  server_.SetKeepAlive(true);
  SetHandler(
      [](TIdContext&, TIdHTTPRequestInfo&, TIdHTTPResponseInfo& response) { response.SetStatusCode(404); });
  Start();
  RawHTTPClient client;
  ASSERT_TRUE(client.Connect(port_));
  client.Send("GET /missing HTTP/1.1\r\nHost: x\r\nConnection: keep-alive\r\n\r\n");
  bool closed = false;
  // There is no Content-Length here, so closing the connection is what tells the client where the
  // response ends, even though it asked for keep-alive.
  EXPECT_EQ(WithoutDate(client.ReadUntilClose(&closed)),
            "HTTP/1.1 404 Not Found\r\nConnection: close\r\nContent-Type: text/html\r\n"
            "Server: HTTPServer/10.1.5\r\n\r\n");
  EXPECT_TRUE(closed);
}

TEST_F(LoopbackServerTest, BodyCapAnswers413AndCloses) {
  server_.SetMaximumContentLength(1000);
  server_.SetKeepAlive(true);
  // Counts handler runs, to prove that refused requests never get that far. It is atomic because
  // the handler runs on the server's threads.
  std::atomic<int> handled{0};
  SetHandler([&handled](TIdContext&, TIdHTTPRequestInfo&, TIdHTTPResponseInfo&) { handled.fetch_add(1); });
  Start();
  const std::string refusal =
      "HTTP/1.1 413 Request Entity To Long\r\nConnection: close\r\nContent-Type: text/html\r\n"
      "Content-Length: 59\r\nServer: HTTPServer/10.1.5\r\n\r\n"
      "<HTML><BODY><B>413 Request Entity To Long</B></BODY></HTML>";
  bool closed = false;
  // Announced too large: answered at once, before any body byte.
  EXPECT_EQ(
      Exchange("POST /up HTTP/1.1\r\nHost: x\r\nConnection: keep-alive\r\nContent-Length: 1073741824\r\n\r\n",
               &closed),
      refusal);
  EXPECT_TRUE(closed);
  // Chunked: refused as soon as the chunks grow past the limit.
  RawHTTPClient client;
  ASSERT_TRUE(client.Connect(port_));
  // The first chunk is hex 3e8, 1000 bytes, exactly the limit; the single byte of the second chunk
  // makes 1001 and triggers the refusal.
  client.Send("POST /up HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n3e8\r\n" +
              std::string(1000, 'x') + "\r\n1\r\nx\r\n0\r\n\r\n");
  EXPECT_EQ(WithoutDate(client.ReadResponse()), refusal);
  EXPECT_EQ(handled.load(), 0);
  // At the limit the request is served.
  EXPECT_EQ(Exchange("POST /up HTTP/1.1\r\nHost: x\r\nConnection: close\r\nContent-Length: 1000\r\n\r\n" +
                     std::string(1000, 'x'))
                .rfind("HTTP/1.1 200 OK\r\n", 0),
            0u);
  // The limit is inclusive: exactly 1000 bytes pass, and this is the only one of the three
  // requests that was handled.
  EXPECT_EQ(handled.load(), 1);
}

// ---- Sessions ------------------------------------------------------------------------------------

TEST_F(LoopbackServerTest, SessionCookieIssuedOnceFoundAgainInAnyCase) {
  EnableSessions();
  Start();
  const std::string first = Exchange("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
  const std::string id = SessionCookieOf(first);
  ASSERT_EQ(id.size(), 15u);
  // The id is matched without regard to case, but the body shows the session's own spelling, not
  // the one the client sent.
  for (const std::string& sent : {id, UpperCase(id), LowerCase(id)}) {
    const std::string again =
        Exchange("GET / HTTP/1.1\r\nHost: x\r\nCookie: IDHTTPSESSIONID=" + sent + "\r\n\r\n");
    EXPECT_EQ(SessionCookieOf(again), "");
    EXPECT_NE(Body(again).find("|s:" + id), std::string::npos);
  }
  // Four requests, one session: the three repeats neither created another nor fired the start
  // event again.
  EXPECT_EQ(server_.SessionStore().Count(), 1);
  EXPECT_EQ(events_.StartCount(), 1u);
}

TEST_F(LoopbackServerTest, CookieOfAnotherClientAddressIsInvalid) {
  EnableSessions();
  std::vector<std::string> reported;
  std::mutex reportedMutex;
  server_.OnInvalidSession = [&](TIdContext&, TIdHTTPRequestInfo&, TIdHTTPResponseInfo&, bool&,
                                 const std::string& id) {
    std::lock_guard<std::mutex> guard(reportedMutex);
    reported.push_back(id);
  };
  Start();
  // This session is bound to an address other than loopback, so its id exists in the store but
  // does not fit the client that presents it.
  TIdHTTPSessionPtr foreign = server_.SessionStore().StartNewSession("192.0.2.7");
  const std::string response =
      Exchange("GET / HTTP/1.1\r\nHost: x\r\nCookie: IDHTTPSESSIONID=" + foreign->SessionID() + "\r\n\r\n");
  const std::string issued = SessionCookieOf(response);
  EXPECT_EQ(issued.size(), 15u);
  EXPECT_NE(issued, foreign->SessionID());
  // The callback fills the list on a server thread, so the comparison takes the same lock.
  std::lock_guard<std::mutex> guard(reportedMutex);
  EXPECT_EQ(reported, std::vector<std::string>{foreign->SessionID()});
}

TEST_F(LoopbackServerTest, IdleSessionEndsWithinTimeoutPlusAboutOneSecond) {
  EnableSessions(400);
  Start();
  // Taken before the request, so the measured time includes the whole idle period and cannot fall
  // below 400 ms for a session that ended on time.
  const auto before = std::chrono::steady_clock::now();
  const std::string id = SessionCookieOf(Exchange("GET / HTTP/1.1\r\nHost: x\r\n\r\n"));
  ASSERT_FALSE(id.empty());
  // The wait is longer than the 3900 ms bound checked below, so a late end is reported as too slow
  // rather than as missing.
  ASSERT_TRUE(WaitUntil([&] { return events_.EndCount() == 1; }, 10s));
  const auto elapsed = std::chrono::steady_clock::now() - before;
  EXPECT_GE(elapsed, 400ms);
  EXPECT_LT(elapsed,
            400ms + 1000ms + 2500ms);  // one pause of the expiry thread, plus slack for a loaded machine
  EXPECT_EQ(events_.ended[0], id);
  // The ended session's cookie is now invalid: a new session is issued.
  EXPECT_NE(
      SessionCookieOf(Exchange("GET / HTTP/1.1\r\nHost: x\r\nCookie: IDHTTPSESSIONID=" + id + "\r\n\r\n")),
      "");
}

TEST_F(LoopbackServerTest, DeactivationEndsEverySessionOnTheExpiryThread) {
  EnableSessions();
  Start();
  // No cookie is sent back, so each exchange starts a session of its own.
  for (int i = 0; i < 3; ++i)
    ASSERT_FALSE(SessionCookieOf(Exchange("GET / HTTP/1.1\r\nHost: x\r\n\r\n")).empty());
  ASSERT_NE(server_.ExpiryThread(), nullptr);
  server_.SetActive(false);
  EXPECT_EQ(server_.ExpiryThread(), nullptr);
  EXPECT_EQ(server_.SessionStore().Count(), 0);
  ASSERT_EQ(events_.EndCount(), 3u);
  for (const auto& thread : events_.endThreads) {
    // The test thread called SetActive, yet the end events ran elsewhere, and all on one thread.
    // Session end callbacks therefore must not rely on the deactivating thread's state.
    EXPECT_NE(thread, std::this_thread::get_id());
    EXPECT_EQ(thread, events_.endThreads[0]);
  }
}

TEST_F(LoopbackServerTest, TerminateSessionTrueThenFalse) {
  EnableSessions();
  Start();
  const std::string id = SessionCookieOf(Exchange("GET / HTTP/1.1\r\nHost: x\r\n\r\n"));
  ASSERT_FALSE(id.empty());
  EXPECT_TRUE(server_.TerminateSession(id));
  // Checked without waiting: the end event has already fired when TerminateSession returns. The
  // second call finds nothing, returns false and fires no further event.
  EXPECT_EQ(events_.EndCount(), 1u);
  EXPECT_FALSE(server_.TerminateSession(id));
  EXPECT_EQ(events_.EndCount(), 1u);
}

TEST_F(LoopbackServerTest, ConcurrentRequestsAndEndsKeepSessionsConsistent) {
  EnableSessions();
  SetHandler([this](TIdContext&, TIdHTTPRequestInfo& request, TIdHTTPResponseInfo& response) {
    if (!request.Session) return;
    // Ends its own session while using it, as the session page does.
    server_.SessionStore().FinishSession(*request.Session);
    // The session is no longer in the store here, but the request still holds it, so its data can
    // be locked, written and read until the handler returns.
    auto guard = request.Session->LockData();
    request.Session->SessionData.SetValues("k", "v");
    response.BodyText = request.Session->SessionData.Values("k");
  });
  Start();
  std::vector<std::thread> clients;
  std::atomic<int> ok{0};
  for (int t = 0; t < 4; ++t) {
    clients.emplace_back([&] {
      for (int i = 0; i < 10; ++i) {
        RawHTTPClient client;
        // A failed connection is skipped, not retried, and shows up as a count below 40.
        if (!client.Connect(port_)) continue;
        client.Send("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
        if (Body(client.ReadUntilClose()) == "v") ok.fetch_add(1);
      }
    });
  }
  for (auto& client : clients) client.join();
  // Four threads with ten requests each, none sending a cookie, make 40 sessions; each must be
  // usable after its end, be gone from the store and have ended exactly once.
  EXPECT_EQ(ok.load(), 40);
  EXPECT_EQ(server_.SessionStore().Count(), 0);
  EXPECT_EQ(events_.EndCount(), 40u);
}

// ---- Activation ----------------------------------------------------------------------------------

TEST_F(LoopbackServerTest, SessionStateWithZeroTimeoutIsSwitchedOffAtActivation) {
  server_.SetSessionState(true);
  server_.SetAutoStartSession(true);
  // The timeout is still the default 0, so activation clears SessionState itself and starts no
  // expiry thread; AutoStartSession then has no effect.
  Start();
  EXPECT_FALSE(server_.SessionState());
  EXPECT_EQ(server_.ExpiryThread(), nullptr);
  EXPECT_EQ(SessionCookieOf(Exchange("GET / HTTP/1.1\r\nHost: x\r\n\r\n")), "");
}

TEST_F(LoopbackServerTest, SessionStateCannotChangeWhileActiveEvenToItsValue) {
  EnableSessions();
  Start();
  // A try block instead of EXPECT_THROW, because the message is checked too.
  try {
    server_.SetSessionState(true);
    FAIL() << "no exception";
  } catch (const EIdHTTPCannotSwitchSessionStateWhenActive& error) {
    EXPECT_STREQ(error.what(), "Cannot change session state when the server is active.");
  }
  EXPECT_THROW(server_.SetSessionState(false), EIdHTTPCannotSwitchSessionStateWhenActive);
  EXPECT_TRUE(server_.SessionState());
  server_.SetActive(false);
  server_.SetSessionState(false);
  EXPECT_FALSE(server_.SessionState());
}

TEST_F(LoopbackServerTest, SessionEventsAreTakenOverAtActivationOnly) {
  EnableSessions();
  // Removes the callback set by the fixture, so the server starts with none.
  server_.OnSessionStart = nullptr;
  Start();
  std::atomic<int> late{0};
  server_.OnSessionStart = [&late](TIdHTTPSession&) { late.fetch_add(1); };
  ASSERT_FALSE(SessionCookieOf(Exchange("GET / HTTP/1.1\r\nHost: x\r\n\r\n")).empty());
  EXPECT_EQ(late.load(), 0);
  server_.SetActive(false);
  Start();
  ASSERT_FALSE(SessionCookieOf(Exchange("GET / HTTP/1.1\r\nHost: x\r\n\r\n")).empty());
  // Only the session begun after the restart is counted; the callback assigned while the server
  // was running was not used until then.
  EXPECT_EQ(late.load(), 1);
}

TEST_F(LoopbackServerTest, FailedStartLeavesNoExpiryThreadAndALaterStartWorks) {
  EnableSessions();
  Start();
  const int taken = port_;
  TIdHTTPServer second;
  second.SetSessionState(true);
  second.SetSessionTimeOut(1000);
  TIdSocketHandle& binding = second.Bindings().Add();
  binding.SetIP("127.0.0.1");
  binding.SetPort(taken);
  // The port is held by the first server, so binding fails. The attempt must leave nothing half
  // started: not active and no expiry thread.
  EXPECT_THROW(second.SetActive(true), Exception);
  EXPECT_FALSE(second.Active());
  EXPECT_EQ(second.ExpiryThread(), nullptr);
  // Frees the port, so the same second object can now start with its settings unchanged.
  server_.SetActive(false);
  second.SetActive(true);
  EXPECT_TRUE(second.Active());
  EXPECT_NE(second.ExpiryThread(), nullptr);
  second.SetActive(false);
  EXPECT_EQ(second.ExpiryThread(), nullptr);
}

TEST_F(LoopbackServerTest, DestroyingAnActiveServerEndsEverySession) {
  // Declared outside the block because the server's destructor still fires OnSessionEnd, which
  // writes here.
  SessionEvents events;
  int port = 0;
  {
    TIdHTTPServer server;
    server.SetSessionState(true);
    server.SetSessionTimeOut(60000);
    server.SetAutoStartSession(true);
    server.OnSessionEnd = [&events](TIdHTTPSession& session) {
      std::lock_guard<std::mutex> guard(events.mutex);
      events.ended.push_back(session.SessionID());
    };
    TIdSocketHandle& binding = server.Bindings().Add();
    binding.SetIP("127.0.0.1");
    binding.SetPort(0);
    server.SetActive(true);
    port = server.Bindings()[0].Port();
    for (int i = 0; i < 2; ++i) {
      RawHTTPClient client;
      ASSERT_TRUE(client.Connect(port));
      client.Send("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
      ASSERT_FALSE(SessionCookieOf(client.ReadUntilClose()).empty());
    }
  }
  // Nothing deactivated the server explicitly; both end events came from its destructor.
  EXPECT_EQ(events.EndCount(), 2u);
}

}  // namespace
}  // namespace httpserver

namespace httpserver {
namespace {

/// The snapshot entry whose request line is `line`, if a live connection shows it.
std::optional<TIdConnectionInfo> ConnectionShowing(TIdHTTPServer& server, const std::string& line) {
  for (const TIdConnectionInfo& info : server.ConnectionSnapshot()) {
    // The entry is returned by value, since the snapshot is gone once the function returns. If
    // several connections show the same line, the first one is taken.
    if (info.RequestLine == line) return info;
  }
  return std::nullopt;
}

TEST_F(LoopbackServerTest, ThrottledDownloadShowsItsProgressAndEndsWhenClosedById) {
  // The process id in the name keeps test runs at the same time from sharing the file.
  const std::filesystem::path file =
      std::filesystem::temp_directory_path() / ("IdHTTPServer_test_big_" + std::to_string(::getpid()));
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before anything is served from it.
  std::ofstream(file, std::ios::binary) << std::string(1024 * 1024, 'x');
  SetHandler([&file](TIdContext& context, TIdHTTPRequestInfo& request, TIdHTTPResponseInfo& response) {
    if (request.DocumentPath == "/big") {
      response.SendFileResponse(&context, file.string());
    } else {
      response.BodyText = "small";
    }
  });
  server_.SetMaxRatePerConnection(256 * 1024);  // four seconds for the file
  Start();

  RawHTTPClient download;
  ASSERT_TRUE(download.Connect(port_));
  download.Send("GET /big HTTP/1.1\r\nHost: x\r\n\r\n");
  std::optional<TIdConnectionInfo> first;
  ASSERT_TRUE(WaitUntil([&] {
    // Assigned inside the predicate so that the entry which met the condition is kept for the
    // checks below.
    first = ConnectionShowing(server_, "GET /big HTTP/1.1");
    return first && first->ResponseSent > 0;
  }));
  EXPECT_EQ(first->ResponseTotal, 1024 * 1024);
  EXPECT_EQ(first->PeerIP, "127.0.0.1");
  EXPECT_FALSE(first->Secure);
  ASSERT_TRUE(WaitUntil([&] {
    const auto later = ConnectionShowing(server_, "GET /big HTTP/1.1");
    // Another 64 KiB takes about a quarter of a second at this rate, so the download is seen
    // moving while most of the file is still to come.
    return later && later->ResponseSent > first->ResponseSent + 64 * 1024;
  }));
  const auto later = ConnectionShowing(server_, "GET /big HTTP/1.1");
  ASSERT_TRUE(later);
  EXPECT_LT(later->ResponseSent, later->ResponseTotal);
  EXPECT_GT(later->BytesPerSecond, 0);
  // Twice the configured rate leaves room for bursts in the measurement while still showing that
  // the throttle works.
  EXPECT_LT(later->BytesPerSecond, 2 * 256 * 1024);

  // The limit is each connection's own: another client is answered at once meanwhile.
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(Body(Exchange("GET /small HTTP/1.0\r\n\r\n")), "small");
  EXPECT_LT(std::chrono::steady_clock::now() - started, 1s);

  EXPECT_TRUE(server_.CloseConnectionById(later->Id));
  bool closed = false;
  const std::string received = download.ReadUntilClose(&closed, 5s);
  EXPECT_TRUE(closed);
  // The received text includes the headers and is still shorter than the file, so the transfer was
  // cut off.
  EXPECT_LT(received.size(), 1024u * 1024u);
  // The entry may outlast the client's view of the close for a moment, hence the wait. After that
  // the id is unknown and closing it again returns false.
  EXPECT_TRUE(WaitUntil([&] { return server_.ConnectionSnapshot().empty(); }));
  EXPECT_FALSE(server_.CloseConnectionById(later->Id));
  std::filesystem::remove(file);
}

}  // namespace
}  // namespace httpserver
