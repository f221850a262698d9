// The real executable serving HTTPS (--ssl) with the demo certificates, against curl, openssl s_client,
// sslscan and raw sockets: protocol versions, log lines, start failures, client certificates, and
// starts without the OpenSSL libraries.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <thread>

#include "support/DemoCertificates.h"
#include "support/HeadlessServer.h"

namespace httpserver::testing {
namespace {

constexpr const char* kStamp = R"(^\d\d/\d\d/\d\d(?: \d\d:\d\d:\d\d)? +)";
const std::string kPage = "<p>served over TLS</p>";

/// A home with a web root, the demo certificates and an IP_A.INI with PORT and SSLPORT.
class HttpsHome : public ::testing::Test {
 protected:
  void SetUp() override {
    port_ = FreeLoopbackPort();
    sslPort_ = FreeLoopbackPort();
    home_.WriteConfig(std::to_string(port_), "www",
                      "SSLPORT=" + std::to_string(sslPort_) + "\n" + kDemoCertConfig);
    home_.Write("www/index.html", kPage);
    ASSERT_TRUE(MakeDemoCertificates(home_.Path())) << DemoCertificateScript();
    passPhrase_ = DemoKeyPassPhrase(home_.Path());
    ASSERT_FALSE(passPhrase_.empty());
  }

  std::unique_ptr<HeadlessServer> Start(std::vector<std::string> arguments = {"--ssl"}) {
    auto server = std::make_unique<HeadlessServer>(home_.Path(), std::move(arguments));
    EXPECT_TRUE(server->WaitUntilListening()) << server->Stderr();
    return server;
  }
  /// Adds lines to the [CERT] section that ends secrets.ini.
  void AppendSecrets(const std::string& lines) {
    std::ofstream(home_.Path() / "secrets.ini", std::ios::app) << lines;
  }
  std::string Cert(const char* name) const { return (home_.Path() / "certs" / name).string(); }

  /// curl of https://localhost:SSLPORT/ with the demo CA and `extra` arguments; answers curl's exit
  /// status, the body in `body`.
  int Curl(std::string& body, const std::vector<std::string>& extra = {}) {
    const std::string port = std::to_string(sslPort_);
    std::vector<std::string> argv = {
        "curl",      "-s",          "--max-time", "20",
        "--noproxy", "*",           "--resolve",  "localhost:" + port + ":127.0.0.1",
        "--cacert",  Cert("ca.pem")};
    argv.insert(argv.end(), extra.begin(), extra.end());
    argv.push_back("https://localhost:" + port + "/");
    return RunProgram(argv, body);
  }
  /// openssl s_client with the given protocol option; its standard output and errors.
  std::string SClient(const std::string& protocol) {
    std::string output;
    RunProgram({"sh", "-c",
                "timeout 20 openssl s_client -connect 127.0.0.1:" + std::to_string(sslPort_) + " " +
                    protocol + " -servername localhost -CAfile '" + Cert("ca.pem") + "' 2>&1"},
               output);
    return output;
  }
  /// Lines of `server` that match `pattern`.
  static std::size_t CountLines(HeadlessServer& server, const std::string& pattern) {
    const std::regex expression(pattern);
    std::size_t count = 0;
    for (const std::string& line : server.Lines()) count += std::regex_search(line, expression) ? 1 : 0;
    return count;
  }

  TempHome home_;
  int port_ = 0;
  int sslPort_ = 0;
  std::string passPhrase_;
};

TEST_F(HttpsHome, CurlGetsThePageAndTheLogShowsVersionsListeningStatusAndCipher) {
  auto server = Start();
  std::string body;
  ASSERT_EQ(Curl(body), 0);
  EXPECT_EQ(body, kPage);
  ASSERT_TRUE(server->WaitForLine(std::string(kStamp) + "User logged out$"));

  const auto lines = server->Lines();
  ASSERT_GE(lines.size(), 3u);
  // The set-up logs the version before the activation loads the library, the activation after it.
  EXPECT_EQ(lines[0], "OpenSSLVersion is: no openSSL Lib Version available");
  EXPECT_TRUE(std::regex_match(lines[1], std::regex(R"(OpenSSLVersion is: OpenSSL .+ \([0-9A-F]{9}\))")))
      << lines[1];
  EXPECT_EQ(lines[2], "Listening for HTTP connections on 127.0.0.1:" + std::to_string(sslPort_) + ".");
  // Then, for the connection: the status texts of the handshake, its cipher text, and only then the
  // connection's own lines.
  ASSERT_GE(lines.size(), 6u);
  EXPECT_EQ(lines[3], "SSL status: \"before SSL initialization\"");
  std::size_t cipher = 4;
  while (cipher < lines.size() && lines[cipher].rfind("SSL status: \"", 0) == 0) ++cipher;
  ASSERT_LT(cipher, lines.size());
  EXPECT_EQ(lines[cipher - 1], "SSL status: \"SSL negotiation finished successfully\"");
  // The description ends with a line break, which leaves the process escaped.
  EXPECT_TRUE(
      std::regex_match(lines[cipher], std::regex(R"(Cipher: name = TLS_\w+; description = TLS_\w+ +)"
                                                 R"(TLSv1\.3 .*\\x0A; bits = \d+; version = TLSv1\.3; )")))
      << lines[cipher];
  EXPECT_TRUE(std::regex_search(lines[cipher + 1], std::regex(std::string(kStamp) + "User logged in$")));
  for (const std::string& line : lines) EXPECT_EQ(line.find(passPhrase_), std::string::npos) << line;

  EXPECT_EQ(server->Signal(SIGTERM), 0);
}

TEST_F(HttpsHome, TheSessionCookieGivenOverTlsIsSecure) {
  auto server = Start({"--ssl", "--sessions"});
  std::string output;
  ASSERT_EQ(Curl(output, {"-i"}), 0);
  std::smatch match;
  ASSERT_TRUE(std::regex_search(output, match, std::regex("\r\nSet-Cookie: ([^\r]*)\r\n"))) << output;
  EXPECT_TRUE(std::regex_match(match[1].str(), std::regex("IDHTTPSESSIONID=[A-Za-z0-9]{15}; path=/; secure; "
                                                          "HttpOnly; SameSite=Lax")))
      << match[1];
}

TEST_F(HttpsHome, RequestsSentBackToBackInSeparateRecordsAreAllAnswered) {
  // The second request's record arrives with the first and waits in OpenSSL's buffer, where a wait
  // on the socket would not see it.
  auto server = Start();
  const char* client = R"(
import socket, ssl, sys
context = ssl.create_default_context(cafile=sys.argv[2])
with socket.create_connection(("127.0.0.1", int(sys.argv[1])), timeout=10) as raw:
    with context.wrap_socket(raw, server_hostname="localhost") as tls:
        tls.sendall(b"GET / HTTP/1.1\r\nHost: localhost\r\n\r\n")
        tls.sendall(b"GET / HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n")
        answer = b""
        try:
            while chunk := tls.recv(65536):
                answer += chunk
        except OSError as error:
            print("error:", error)
        sys.stdout.write(answer.decode("latin-1"))
)";
  std::string output;
  ASSERT_EQ(RunProgram({"python3", "-c", client, std::to_string(sslPort_), Cert("ca.pem")}, output), 0)
      << output;
  std::size_t answers = 0;
  for (std::size_t at = output.find("HTTP/1.1 200 OK"); at != std::string::npos;
       at = output.find("HTTP/1.1 200 OK", at + 1)) {
    ++answers;
  }
  EXPECT_EQ(answers, 2u) << output;
  EXPECT_EQ(output.find("error:"), std::string::npos) << output;
  EXPECT_EQ(server->Signal(SIGTERM), 0);
}

TEST_F(HttpsHome, ConnectionsShowTheAgreedCipherAndTheLimitPacesTLS) {
  home_.WriteConfig(
      std::to_string(port_), "www",
      "SSLPORT=" + std::to_string(sslPort_) + "\nMAXRATEPERCONNECTION=1048576\n" + kDemoCertConfig);
  home_.Write("www/big.bin", std::string(2 * 1024 * 1024, 'b'));
  auto server = Start();
  std::string body;
  int status = -1;
  double seconds = 0;
  std::thread download([&] {
    const auto start = std::chrono::steady_clock::now();
    const std::string port = std::to_string(sslPort_);
    status = RunProgram(
        {"curl", "-s", "--max-time", "30", "--noproxy", "*", "--resolve", "localhost:" + port + ":127.0.0.1",
         "--cacert", Cert("ca.pem"), "https://localhost:" + port + "/big.bin"},
        body);
    seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  });
  std::optional<std::string> row;
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (!row && std::chrono::steady_clock::now() < deadline) {
    const std::size_t from = server->LineCount();
    server->Command("connections");
    server->WaitForLine("^Live connections: \\d+$", 5s, from);
    row = server->WaitForLine(R"(^127\.0\.0\.1:\d+ +TLSv1\.[23] \S+ +.*GET /big\.bin HTTP/1\.1 )", 0ms, from);
    if (!row) std::this_thread::sleep_for(50ms);
  }
  download.join();
  ASSERT_TRUE(row) << server->Stderr();
  EXPECT_EQ(status, 0);
  EXPECT_EQ(body.size(), 2u * 1024 * 1024);
  // Two seconds at 1 MiB/s; the first eighth of a second may go at once.
  EXPECT_GE(seconds, 1.7) << "TLS sends are paced too";
}

TEST_F(HttpsHome, TLS13AndTLS12AreServedAndTLS11IsRefused) {
  auto server = Start();
  const std::string tls13 = SClient("-tls1_3");
  EXPECT_NE(tls13.find("New, TLSv1.3, Cipher is TLS_"), std::string::npos) << tls13;
  EXPECT_NE(tls13.find("Verify return code: 0 (ok)"), std::string::npos) << tls13;

  const std::string tls12 = SClient("-tls1_2");
  EXPECT_NE(tls12.find("New, TLSv1.2, Cipher is ECDHE-"), std::string::npos) << tls12;
  EXPECT_NE(tls12.find("Verify return code: 0 (ok)"), std::string::npos) << tls12;

  // The DHE suites of the list can be chosen: the server has a group for them.
  const std::string dhe = SClient("-tls1_2 -cipher DHE-RSA-AES128-GCM-SHA256");
  EXPECT_NE(dhe.find("New, TLSv1.2, Cipher is DHE-RSA-AES128-GCM-SHA256"), std::string::npos) << dhe;

  // Security level 0 lets this client offer TLS 1.1, so the refusal is the server's own alert.
  const std::string tls11 = SClient("-tls1_1 -cipher DEFAULT@SECLEVEL=0");
  EXPECT_NE(tls11.find("alert protocol version"), std::string::npos) << tls11;
  EXPECT_NE(tls11.find("Cipher is (NONE)"), std::string::npos) << tls11;
  EXPECT_EQ(tls11.find("New, TLSv1.1"), std::string::npos) << tls11;

  EXPECT_EQ(CountLines(*server, "^Cipher: name = .*; version = TLSv1\\.3; $"), 1u);
  EXPECT_EQ(CountLines(*server, "^Cipher: name = .*; version = TLSv1\\.2; $"), 2u);
  EXPECT_EQ(server->Signal(SIGTERM), 0);
}

TEST_F(HttpsHome, PlainHTTPOnTheTLSPortGetsNothingAndTheServerKeepsServing) {
  auto server = Start();
  {
    RawClient client(sslPort_);
    ASSERT_TRUE(client.Connected());
    ASSERT_TRUE(client.Send("GET / HTTP/1.0\r\nHost: localhost\r\n\r\n"));
    bool closed = false;
    const std::string reply = client.ReadToClose(closed);
    EXPECT_TRUE(closed);
    EXPECT_EQ(reply.find("HTTP/"), std::string::npos);
    EXPECT_EQ(reply.find(kPage), std::string::npos);
  }
  std::string body;
  EXPECT_EQ(Curl(body), 0);
  EXPECT_EQ(body, kPage);
  EXPECT_EQ(CountLines(*server, "^Command GET "), 1u);  // the plain request was never read
  EXPECT_EQ(server->Signal(SIGTERM), 0);
}

TEST_F(HttpsHome, WrongPassPhraseFailsTheStartWithTheKeyError) {
  home_.Write("secrets.ini", "[CERT]\nKEYPASSPHRASE=wrong-" + passPhrase_ + "\n", 0600);
  HeadlessServer server(home_.Path(), {"--ssl"});
  EXPECT_EQ(server.WaitExit(), 1);
  const auto lines = server.Lines();
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(
      lines.back(),
      "Exception EIdOSSLLoadingKeyError in Activate. Error is:\"Could not load key, check password.\".");
  for (const std::string& line : lines) EXPECT_EQ(line.find(passPhrase_), std::string::npos) << line;
}

TEST_F(HttpsHome, MissingCAFileFailsTheStartWithTheRootCertificateError) {
  std::filesystem::remove(home_.Path() / "certs" / "ca.pem");
  HeadlessServer server(home_.Path(), {"--ssl"});
  EXPECT_EQ(server.WaitExit(), 1);
  const auto lines = server.Lines();
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(
      lines.back(),
      "Exception EIdOSSLLoadingRootCertError in Activate. Error is:\"Could not load root certificate.\".");
}

TEST_F(HttpsHome, ExpectedIssuerAndSubjectRequireAMatchingClientCertificate) {
  AppendSecrets("EXPECTEDISSUER=httpserver demo ca\nEXPECTEDSUBJECTHOST=CLIENT.localhost\n");
  auto server = Start();
  const std::vector<std::string> clientCert = {"--cert", Cert("client.pem"), "--key", Cert("client.key")};
  std::string body;
  EXPECT_NE(Curl(body), 0);  // no certificate: the handshake fails
  EXPECT_EQ(body, "");
  EXPECT_EQ(CountLines(*server, "^Command GET "), 0u);

  ASSERT_EQ(Curl(body, clientCert), 0);
  EXPECT_EQ(body, kPage);
  const auto fingerprint =
      server->WaitForLine(std::string(kStamp) + "(?:[0-9A-F]{2}:){15}[0-9A-F]{2} fingerprint of cert$");
  ASSERT_TRUE(fingerprint);
  const auto hash = server->WaitForLine(std::string(kStamp) + "[0-9A-F]{8} hash of subject_cert$");
  ASSERT_TRUE(hash);
  ASSERT_TRUE(server->WaitForLine(std::string(kStamp) + "[0-9A-F]{8} Cert OK!$"));
  // One set of lines: the demo CA above the client's certificate is checked by OpenSSL alone.
  EXPECT_EQ(CountLines(*server, "fingerprint of cert$"), 1u);
  EXPECT_EQ(CountLines(*server, "hash of subject_cert$"), 1u);
  EXPECT_EQ(CountLines(*server, "Cert OK!$"), 1u);
  const auto lines = server->Lines();
  const auto at = std::find(lines.begin(), lines.end(), *fingerprint);
  ASSERT_TRUE(at + 2 < lines.end());
  EXPECT_EQ(at[1], *hash);
  EXPECT_TRUE(std::regex_search(at[2], std::regex("Cert OK!$")));
  EXPECT_EQ(server->Signal(SIGTERM), 0);
}

TEST_F(HttpsHome, ARefusedClientCertificateGetsTheBadCertificateAlert) {
  AppendSecrets("EXPECTEDISSUER=httpserver demo CA\nEXPECTEDSUBJECTHOST=other.example\n");
  auto server = Start();
  const std::string refused =
      SClient("-tls1_2 -cert '" + Cert("client.pem") + "' -key '" + Cert("client.key") + "'");
  EXPECT_NE(refused.find("alert bad certificate"), std::string::npos) << refused;
  EXPECT_EQ(refused.find("internal error"), std::string::npos) << refused;
  EXPECT_EQ(server->Signal(SIGTERM), 0);
}

TEST_F(HttpsHome, ClientCertificateWithAnotherSubjectIsRefusedWithoutALine) {
  AppendSecrets("EXPECTEDISSUER=httpserver demo CA\nEXPECTEDSUBJECTHOST=other.example\n");
  auto server = Start();
  std::string body;
  EXPECT_NE(Curl(body, {"--cert", Cert("client.pem"), "--key", Cert("client.key")}), 0);
  EXPECT_EQ(body, "");
  // The verdict was logged, if at all, before the refusal reached curl; this reply comes after it.
  server->Command("sessions");
  ASSERT_TRUE(server->WaitForLine("^Live sessions: "));
  EXPECT_EQ(CountLines(*server, "fingerprint of cert|hash of subject_cert|Cert OK!"), 0u);
  EXPECT_EQ(CountLines(*server, "^Command GET "), 0u);
  EXPECT_EQ(server->Signal(SIGTERM), 0);
}

/// Sets an environment variable for the lifetime of a test; the started server inherits it.
class EnvironmentGuard {
 public:
  EnvironmentGuard(const char* name, const char* value) : name_(name) { ::setenv(name, value, 1); }
  ~EnvironmentGuard() { ::unsetenv(name_); }
  EnvironmentGuard(const EnvironmentGuard&) = delete;
  EnvironmentGuard& operator=(const EnvironmentGuard&) = delete;

 private:
  const char* name_;
};

TEST_F(HttpsHome, WithoutTheLibrariesTLSFailsAndPlainHTTPStillStarts) {
  const EnvironmentGuard unavailable("HTTPSERVER_TEST_OPENSSL_UNAVAILABLE", "1");
  {
    HeadlessServer server(home_.Path(), {"--ssl"});
    EXPECT_EQ(server.WaitExit(), 1);
    const auto lines = server.Lines();
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(
        lines.back(),
        "Exception EIdOSSLCouldNotLoadSSLLibrary in Activate. Error is:\"Could not load SSL library.\".");
  }
  auto server = Start({});
  EXPECT_EQ(server->Lines()[0], "OpenSSLVersion is: no openSSL Lib Version available");
  const HttpResponse response = Request(port_, "GET", "/");
  EXPECT_EQ(response.Status, 200);
  EXPECT_EQ(response.Body, kPage);
  EXPECT_EQ(server->Signal(SIGTERM), 0);
}

TEST_F(HttpsHome, PlainStartNeverLoadsTheLibraries) {
  auto server = Start({});
  EXPECT_EQ(Request(port_, "GET", "/").Status, 200);
  std::ifstream maps("/proc/" + std::to_string(server->Pid()) + "/maps");
  std::stringstream text;
  text << maps.rdbuf();
  ASSERT_FALSE(text.str().empty());
  EXPECT_EQ(text.str().find("libssl.so"), std::string::npos);
  EXPECT_EQ(text.str().find("libcrypto.so"), std::string::npos);
  EXPECT_EQ(server->Lines()[0], "OpenSSLVersion is: no openSSL Lib Version available");
  EXPECT_EQ(server->Signal(SIGTERM), 0);
}

TEST_F(HttpsHome, SslscanFindsOnlyTLS12And13WithoutWeakCiphers) {
  std::string found;
  if (RunProgram({"sh", "-c", "command -v sslscan"}, found) != 0) {
    GTEST_SKIP() << "sslscan is not installed (scripts/setup installs it when it can)";
  }
  auto server = Start();
  std::string report;
  RunProgram({"timeout", "120", "sslscan", "--no-colour", "127.0.0.1:" + std::to_string(sslPort_)}, report);
  ASSERT_NE(report.find("Supported Server Cipher(s)"), std::string::npos) << report;
  for (const char* protocol : {"SSLv2", "SSLv3", "TLSv1.0", "TLSv1.1"}) {
    EXPECT_TRUE(std::regex_search(report, std::regex(std::string("(?:^|\n)") + protocol + " +disabled")))
        << protocol << "\n"
        << report;
  }
  EXPECT_TRUE(std::regex_search(report, std::regex("(?:^|\n)TLSv1.2 +enabled"))) << report;
  EXPECT_TRUE(std::regex_search(report, std::regex("(?:^|\n)TLSv1.3 +enabled"))) << report;
  std::istringstream lines(report);
  std::size_t accepted = 0;
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind("Accepted", 0) != 0 && line.rfind("Preferred", 0) != 0) continue;
    ++accepted;
    EXPECT_TRUE(std::regex_search(line, std::regex(R"(^\w+ +TLSv1\.[23] )"))) << line;
    EXPECT_FALSE(
        std::regex_search(line, std::regex("RC4|EXP|NULL|DES|MD5|anon|ADH|AECDH", std::regex::icase)))
        << line;
  }
  EXPECT_GT(accepted, 0u);
  EXPECT_EQ(server->Signal(SIGTERM), 0);
}

}  // namespace
}  // namespace httpserver::testing
