// The real executable with "Manage user sessions": counting, the session page and the session commands.
#include <gtest/gtest.h>

#include "support/HeadlessServer.h"

namespace httpserver::testing {
namespace {

// Drives a real server process started with --sessions over loopback HTTP and checks its cookie,
// its session page, its console commands and its log lines against each other. SetUp gives each
// test its own home folder, port and server. A test takes the id from the first response's
// Set-Cookie and sends it back through Get or Post, which keeps later requests in the same
// session. The expected counts depend on the exact order of requests, so adding one in the middle
// of a test shifts the numbers after it.
class SessionsTest : public ::testing::Test {
 protected:
  // The port is picked first because the configuration names it. The fatal assertion keeps the
  // test body from running against a server that never came up, and shows its stderr instead.
  void SetUp() override {
    port_ = FreeLoopbackPort();
    home_.WriteConfig(std::to_string(port_));
    home_.Write("www/index.html", "welcome");
    server_ = std::make_unique<HeadlessServer>(home_.Path(), std::vector<std::string>{"--sessions"});
    ASSERT_TRUE(server_->WaitUntilListening()) << server_->Stderr();
  }
  /// The session id a response's cookie carries (empty when none).
  static std::string CookieId(const HttpResponse& response) {
    const auto cookie = response.Header("Set-Cookie");
    std::smatch match;
    // The id stops at the first character that is not a letter or digit: "IDHTTPSESSIONID=ab12;
    // path=/" yields "ab12".
    if (!cookie || !std::regex_search(*cookie, match, std::regex("IDHTTPSESSIONID=([A-Za-z0-9]+)")))
      return {};
    return match[1];
  }
  // An empty id sends no Cookie header at all, which is how a test asks for a new session.
  HttpResponse Get(const std::string& target, const std::string& id) {
    return Request(port_, "GET", target, id.empty() ? "" : "Cookie: IDHTTPSESSIONID=" + id + "\r\n");
  }
  // The form goes out as given, so callers encode it themselves: a space as "+", "<" as "%3C".
  HttpResponse Post(const std::string& target, const std::string& id, const std::string& form) {
    return Exchange(port_, "POST " + target + " HTTP/1.0\r\nHost: x\r\nCookie: IDHTTPSESSIONID=" + id +
                               "\r\nContent-Type: application/x-www-form-urlencoded\r\nContent-Length: " +
                               std::to_string(form.size()) + "\r\n\r\n" + form);
  }
  static std::string Counter(const HttpResponse& response) {
    std::smatch match;
    std::regex_search(response.Body, match,
                      std::regex("Number of page requested during this session</td><td>([^<]*)</td>"));
    return match.size() > 1 ? std::string(match[1]) : "<none>";
  }

  TempHome home_;
  int port_ = 0;
  std::unique_ptr<HeadlessServer> server_;
};

TEST_F(SessionsTest, CookieKeepsTheSessionAndTheCounterGrows) {
  const HttpResponse first = Get("/sessions", "");
  const std::string id = CookieId(first);
  ASSERT_FALSE(id.empty()) << first.Raw;
  // Out of reach of the page's scripts and of other sites' requests; secure only over TLS.
  EXPECT_EQ(first.Header("Set-Cookie"), "IDHTTPSESSIONID=" + id + "; path=/; HttpOnly; SameSite=Lax");
  EXPECT_EQ(Counter(first), "1");
  EXPECT_EQ(first.Header("Content-Type"), "text/HTML");
  EXPECT_TRUE(server_->WaitForLine("^Starting session " + id + " at \\d\\d:\\d\\d:\\d\\d$"));
  // Case does not matter here, and the next request shows that further letters after "session" do
  // not either.
  EXPECT_EQ(Counter(Get("/Session", id)), "2");
  const HttpResponse third = Get("/sessionx", id);
  EXPECT_EQ(Counter(third), "3");
  EXPECT_EQ(CookieId(third), "");  // no new session
  EXPECT_NE(third.Body.find("<tr><td>SessionID</td><td>" + id + "</td></tr>"), std::string::npos);
  EXPECT_NE(third.Body.find("<a href=\"/sessionx?action=close\">Close current session</a>"),
            std::string::npos);
  EXPECT_EQ(Get("/x/sessions", id).Status, 404);  // file serving, counted all the same
  // The 404 was the fourth request of this session, so the page now shows 5.
  EXPECT_EQ(Counter(Get("/sessions", id)), "5");
}

TEST_F(SessionsTest, FormPostAddsAndRemovesValuesAndPathsAreEscaped) {
  // A request for the plain index page already starts a session; the session page is not needed
  // for that.
  const std::string id = CookieId(Get("/", ""));
  ASSERT_FALSE(id.empty());
  const HttpResponse added = Post("/sessions", id, "ParamName=colour&Param=blue+sky");
  EXPECT_NE(added.Body.find("colour=blue sky\r\n"), std::string::npos) << added.Body;
  // The value decodes to <b>&" and must come back with each of these four kinds of character
  // escaped.
  const HttpResponse markup = Post("/sessions", id, "ParamName=note&Param=%3Cb%3E%26%22");
  EXPECT_NE(markup.Body.find("note=&lt;b&gt;&amp;&quot;\r\n"), std::string::npos) << markup.Body;
  // An empty Param removes the name instead of storing an empty value.
  const HttpResponse removed = Post("/sessions", id, "ParamName=colour&Param=");
  EXPECT_EQ(removed.Body.find("colour="), std::string::npos);

  // The path decodes to /sessions"<b> and is repeated inside an href, where a raw quote would end
  // the attribute.
  const HttpResponse quoted = Get("/sessions%22%3Cb%3E", id);
  EXPECT_NE(quoted.Body.find("<a href=\"/sessions&quot;&lt;b&gt;?action=close\">"), std::string::npos)
      << quoted.Body;
}

TEST_F(SessionsTest, CloseActionEndsTheSession) {
  const std::string id = CookieId(Get("/sessions", ""));
  ASSERT_FALSE(id.empty());
  // The action is compared as a whole word: "closed" does not count as "close", while the
  // upper-case form below does.
  EXPECT_EQ(Get("/sessions?action=closed", id).Body.find("Session cleared"), std::string::npos);
  const HttpResponse cleared = Get("/sessions?action=CLOSE", id);
  EXPECT_EQ(cleared.Body,
            "<html><head><title>Virtual folder</title></head><body><h1>Session cleared</h1>"
            "<p><a href=\"/sessions\">Back</a></p></body></html>");
  EXPECT_TRUE(server_->WaitForLine("^Ending session " + id + " at \\d\\d:\\d\\d:\\d\\d$"));
  EXPECT_TRUE(server_->WaitForLine("^Session duration was: \\d+ seconds$"));
  // The ended id is sent on purpose: it must not come back to life, but lead to a fresh id and a
  // count starting at 1.
  const HttpResponse next = Get("/sessions", id);
  const std::string newId = CookieId(next);
  EXPECT_FALSE(newId.empty());
  EXPECT_NE(newId, id);
  EXPECT_EQ(Counter(next), "1");
}

TEST_F(SessionsTest, SessionsCommandListsAndEndCommandEnds) {
  const std::string id = CookieId(Get("/", ""));
  ASSERT_FALSE(id.empty());
  server_->Command("sessions");
  EXPECT_TRUE(server_->WaitForLine("^Live session: " + id + "$"));
  EXPECT_TRUE(server_->WaitForLine("^Live sessions: 1$"));
  server_->Command("end " + id);
  EXPECT_TRUE(server_->WaitForLine("^Ending session " + id + " at "));
  // Marks where the log stands, so that the wait below looks at lines written after this point.
  const std::size_t before = server_->LineCount();
  server_->Command("sessions");
  EXPECT_TRUE(server_->WaitForLine("^Live sessions: 0$", 20s, before));
  server_->Command("end no-such-session");  // nothing happens
  server_->Command("quit");
  // A normal exit also shows that the unknown id given to "end" did not bring the server down.
  EXPECT_EQ(server_->WaitExit(), 0);
}

}  // namespace
}  // namespace httpserver::testing
