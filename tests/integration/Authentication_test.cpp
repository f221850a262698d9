// The real executable with "Require authentication": the 401 challenge and the credentials of secrets.ini.
#include <gtest/gtest.h>

#include "support/HeadlessServer.h"

namespace httpserver::testing {
namespace {

constexpr const char* kPassword = "pa55-Word_x";
// `openssl passwd -6 -salt IntegSalt pa55-Word_x`
constexpr const char* kPasswordHash =
    "$6$IntegSalt$tnPJ7.E8eFuCc6sUcoHVcyF1hhIjVtAw3xZNfuIXW0/SjXOGCCefVllWCnq08Km6GbXiojtLShOYnvXDoHh4y/";
// Nothing on the page tells a visitor where credentials are kept.
const std::string kFailurePage =
    "<html><head><title>Error</title></head><body><h1>Authentication failed</h1></body></html>";

// The fixture prepares a home folder and a port but starts no server: each test first decides
// whether secrets.ini exists and with which mode, then builds its own HeadlessServer. That server
// is a local of the test body, so it is destroyed before home_.
class AuthenticationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    port_ = FreeLoopbackPort();
    home_.WriteConfig(std::to_string(port_));
    home_.Write("www/index.html", "welcome");
  }
  // The credentials go directly before the host, so a non-empty value has to bring its own "@", as
  // in "name:word@".
  std::string Url(const std::string& credentials = "") const {
    return "http://" + credentials + "127.0.0.1:" + std::to_string(port_) + "/";
  }
  /// curl's status code for the URL.
  std::string StatusOf(const std::vector<std::string>& extra) const {
    // The body goes to /dev/null, so the output holds nothing but the three digits that -w prints.
    std::vector<std::string> argv = {"curl", "-s", "-o", "/dev/null", "-w", "%{http_code}"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    argv.push_back(Url());
    std::string output;
    RunProgram(argv, output);
    return output;
  }

  TempHome home_;
  int port_ = 0;
};

TEST_F(AuthenticationTest, ChallengeWrongAndRightCredentials) {
  // Mode 0600 matters here: the check for "Warning" at the end would fail on a file that others
  // can read.
  home_.Write("secrets.ini", std::string("[AUTH]\nUSERNAME=admin\nPASSWORDHASH=") + kPasswordHash + "\n",
              0600);
  HeadlessServer server(home_.Path(), {"--auth", "--sessions"});
  ASSERT_TRUE(server.WaitUntilListening()) << server.Stderr();

  const HttpResponse challenge = Request(port_, "GET", "/");
  EXPECT_EQ(challenge.Status, 401);
  EXPECT_EQ(challenge.Header("WWW-Authenticate"), "Basic realm=\"openSSL https server demo\"");
  EXPECT_EQ(challenge.Body, kFailurePage);
  EXPECT_TRUE(challenge.Header("Set-Cookie").has_value());  // the session starts before the check
  EXPECT_TRUE(server.WaitForLine("^Command GET / at "));    // the request is logged before the check

  // A wrong password and a wrong name are tried separately. "Admin" comes with the right password,
  // so its 401 shows that the case of the name counts.
  EXPECT_EQ(StatusOf({"-u", "admin:wrong"}), "401");
  EXPECT_EQ(StatusOf({"-u", std::string("Admin:") + kPassword}), "401");
  EXPECT_EQ(StatusOf({"-u", std::string("admin:") + kPassword}), "200");
  std::string body;
  // StatusOf discards the body, so a second request fetches the page itself.
  RunProgram({"curl", "-s", "-u", std::string("admin:") + kPassword, Url()}, body);
  EXPECT_EQ(body, "welcome");

  EXPECT_EQ(server.Signal(SIGTERM), 0);
  for (const std::string& line : server.Lines()) {
    EXPECT_EQ(line.find(kPassword), std::string::npos) << line;
    // The salt is part of the hash string, so finding it in a line would mean that the hash was
    // logged.
    EXPECT_EQ(line.find("IntegSalt"), std::string::npos) << line;
    EXPECT_EQ(line.find("Warning"), std::string::npos) << line;
  }
}

TEST_F(AuthenticationTest, MethodsTheServerDoesNotHandleGet405OnlyAfterTheCredentialCheck) {
  home_.Write("secrets.ini", std::string("[AUTH]\nUSERNAME=admin\nPASSWORDHASH=") + kPasswordHash + "\n",
              0600);
  HeadlessServer server(home_.Path(), {"--auth"});
  ASSERT_TRUE(server.WaitUntilListening()) << server.Stderr();
  const std::string right = std::string("admin:") + kPassword;
  // Empty credentials mean that curl gets no -u option at all.
  struct MethodCase {
    const char* method;
    std::string credentials;
    const char* status;
  };
  // PUT and DELETE appear both with and without valid credentials: the same method gives 401 first
  // and 405 once the login is right, so the login is what decides first.
  const std::vector<MethodCase> cases = {
      {"PUT", "", "401"},       {"DELETE", "admin:wrong", "401"}, {"PUT", right, "405"},
      {"DELETE", right, "405"}, {"PATCH", right, "405"},          {"OPTIONS", right, "204"},
  };
  for (const MethodCase& c : cases) {
    // --data alone would make curl send a POST; -X puts the method of the case in its place.
    // %header{allow} prints nothing when the response has no such header.
    std::vector<std::string> argv = {
        "curl", "-s",     "-o",     "/dev/null", "-w", "%{http_code} %header{allow}",
        "-X",   c.method, "--data", "stored?"};
    if (!c.credentials.empty()) argv.insert(argv.end(), {"-u", c.credentials});
    argv.push_back(Url());
    std::string output;
    RunProgram(argv, output);
    // A refused login must not reveal the allowed methods: the expected output is then "401 " with
    // its trailing space, against "405 GET, HEAD, POST" after a right login.
    const std::string allow = std::string(c.status) == "401" ? "" : "GET, HEAD, POST";
    EXPECT_EQ(output, std::string(c.status) + " " + allow) << c.method << " " << c.credentials;
  }
  EXPECT_TRUE(server.WaitForLine("^Command other: PATCH$"));
  EXPECT_EQ(server.Signal(SIGTERM), 0);
}

TEST_F(AuthenticationTest, AnAddressWithTooManyFailuresIsRefusedWithoutCheckingAndTheLogSaysSoOnce) {
  home_.Write("secrets.ini", std::string("[AUTH]\nUSERNAME=admin\nPASSWORDHASH=") + kPasswordHash + "\n",
              0600);
  HeadlessServer server(home_.Path(), {"--auth"});
  ASSERT_TRUE(server.WaitUntilListening()) << server.Stderr();
  // Ten failures, from wrong0 to wrong9, use up the allowance. A later refusal is a 401 too, so
  // the log line below is what shows that the limit was reached.
  for (int i = 0; i < 10; ++i) EXPECT_EQ(StatusOf({"-u", "admin:wrong" + std::to_string(i)}), "401");
  ASSERT_TRUE(server.WaitForLine("^Too many failed logins from 127\\.0\\.0\\.1: "));
  // For the rest of the minute even the right password is refused.
  EXPECT_EQ(StatusOf({"-u", std::string("admin:") + kPassword}), "401");
  // One more refused attempt gives the server another chance to repeat the message, which the
  // count below would notice.
  EXPECT_EQ(StatusOf({"-u", "admin:wrong"}), "401");
  EXPECT_EQ(server.Signal(SIGTERM), 0);
  // One local copy supplies both iterators. In the count, rfind with position 0 matches at the
  // start of a line only.
  const auto lines = server.Lines();
  EXPECT_EQ(
      std::count_if(lines.begin(), lines.end(),
                    [](const std::string& line) { return line.rfind("Too many failed logins", 0) == 0; }),
      1);
}

TEST_F(AuthenticationTest, WithoutConfiguredCredentialsEveryRequestIsRefusedAndLoggedOnce) {
  HeadlessServer server(home_.Path(), {"--auth"});
  ASSERT_TRUE(server.WaitUntilListening()) << server.Stderr();
  EXPECT_EQ(StatusOf({}), "401");
  // ":" sends an empty name and an empty password, which must not pass as equal to credentials
  // that were never set.
  EXPECT_EQ(StatusOf({"-u", ":"}), "401");
  EXPECT_EQ(StatusOf({"-u", "admin:anything"}), "401");
  ASSERT_TRUE(server.WaitForLine("^Authentication is required but secrets\\.ini holds no USERNAME"));
  server.Command("activate");  // stop
  EXPECT_TRUE(server.WaitForLine("^Stop http listening\\.$"));
  const auto lines = server.Lines();
  EXPECT_EQ(
      std::count_if(lines.begin(), lines.end(),
                    [](const std::string& line) { return line.rfind("Authentication is required", 0) == 0; }),
      1);
}

// Mode 0644 lets group and others read the file. The server warns but still starts and accepts the
// login.
TEST_F(AuthenticationTest, SecretsReadableByOthersGiveAWarning) {
  home_.Write("secrets.ini", std::string("[AUTH]\nUSERNAME=admin\nPASSWORDHASH=") + kPasswordHash + "\n",
              0644);
  HeadlessServer server(home_.Path(), {"--auth"});
  EXPECT_TRUE(
      server.WaitForLine("^Warning: " + home_.Path().string() + "/secrets\\.ini is readable by other users"));
  EXPECT_TRUE(server.WaitUntilListening());
  EXPECT_EQ(StatusOf({"-u", std::string("admin:") + kPassword}), "200");
}

}  // namespace
}  // namespace httpserver::testing
