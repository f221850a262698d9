// Real TLS handshakes over loopback sockets between a server-side and a client-side TIdSSLSocket (or the
// openssl command), with the status texts, the cipher view and the certificate views they produce.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <future>
#include <optional>
#include <thread>

#include "ssl/IdSSLOpenSSL.h"
#include "ssl/SSLTestSupport.h"
#include "ssl/TestCertificates.h"

namespace httpserver {
namespace {

using testing::CommandOutput;
using testing::RecordingTarget;
using testing::TestCertificates;

/// Closes its descriptor when destroyed.
class UniqueFd {
 public:
  explicit UniqueFd(int fd = -1) : fd_(fd) {}
  ~UniqueFd() {
    // A value of -1 means "no descriptor", so failed calls and moved-from objects close nothing.
    if (fd_ >= 0) close(fd_);
  }
  // Leaves -1 behind, so the descriptor is closed once, by its new owner. Accept and Connect rely
  // on this to return a UniqueFd by value, and declaring the move also rules out copies.
  UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

/// A listening socket on 127.0.0.1 with a port the system chose.
struct Listener {
  UniqueFd fd{socket(AF_INET, SOCK_STREAM, 0)};
  int port = 0;

  Listener() {
    // Zero-initialising leaves sin_port at 0, which asks the system for a free port. getsockname
    // below reads back the one it picked. If bind or listen fails, port stays 0.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (bind(fd.get(), reinterpret_cast<sockaddr*>(&address), length) != 0 || listen(fd.get(), 4) != 0)
      return;
    getsockname(fd.get(), reinterpret_cast<sockaddr*>(&address), &length);
    port = ntohs(address.sin_port);
  }

  /// The next connection, or an empty descriptor when none arrives within ten seconds.
  UniqueFd Accept() const {
    pollfd waiting{fd.get(), POLLIN, 0};
    // poll answers 0 on a timeout and -1 on an error, and both give the empty descriptor. Without
    // the limit, the serving thread would block in accept when a client never connects.
    if (poll(&waiting, 1, 10000) != 1) return UniqueFd();
    return UniqueFd(accept(fd.get(), nullptr, nullptr));
  }

  // Succeeds as soon as the kernel has queued the connection, so the server thread need not have
  // reached Accept yet. Returns an empty descriptor on failure.
  UniqueFd Connect() const {
    UniqueFd client(socket(AF_INET, SOCK_STREAM, 0));
    const timeval limit{10, 0};  // no test may hang on a peer that went away
    setsockopt(client.get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    if (connect(client.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return UniqueFd();
    return client;
  }
};

/// What the server side of one connection saw.
struct ServerOutcome {
  std::string error;     // the handshake's error message, "" when it succeeded
  std::string received;  // the first bytes read after the handshake
};

/// Serves one connection on its own thread: handshake, read one message, answer "pong".
std::future<ServerOutcome> ServeOnce(const Listener& listener, TIdSSLContext& context,
                                     RecordingTarget& target) {
  // The thread holds references, so listener, context and target must outlive the future. Callers
  // declare the Listener before the future: a future from std::async waits for its thread when
  // destroyed, so the thread ends before the listener goes.
  return std::async(std::launch::async, [&listener, &context, &target] {
    ServerOutcome outcome;
    UniqueFd connection = listener.Accept();
    if (connection.get() < 0) {
      outcome.error = "no connection";
      return outcome;
    }
    // Declared after connection and so destroyed before it, while the descriptor is still open.
    TIdSSLSocket socket(&target);
    try {
      // A failed handshake throws, which skips the read and the reply, so received stays empty
      // whenever error holds a handshake message.
      socket.AcceptHandshake(connection.get(), context);
      TIdBytes buffer(256);
      const int n = socket.TlsReceive(buffer);
      if (n > 0) outcome.received.assign(buffer.begin(), buffer.begin() + n);
      if (n > 0) socket.TlsSend(ToBytes("pong"));
    } catch (const EIdOpenSSLError& e) {
      outcome.error = e.Message();
    }
    return outcome;
  });
}

class SSLHandshakeTest : public ::testing::Test {
 protected:
  // Prepares the server's settings but does not build its context. Each test first changes what it
  // needs and then calls BuildContext itself, again after every later change.
  void SetUp() override {
    ASSERT_TRUE(certs().Ok());
    // The server's key file is encrypted. The target hands out this pass phrase when
    // RequestKeyPassword is called.
    serverTarget.hasPassword = true;
    serverTarget.password = TestCertificates::KeyPassPhrase;
    server.emplace(&serverTarget);
    server->Method = sslvSSLv23;
    server->RootCertFile = certs().CaFile();
    server->CertFile = certs().ServerCert();
    server->KeyFile = certs().ServerKey();
    server->StatusInfoOn = true;
    server->VerifyOn = true;
    server->VerifyDepth = 3;
  }

  static const TestCertificates& certs() { return TestCertificates::Get(); }

  /// A client context that checks the server against the demo CA.
  std::unique_ptr<TIdSSLContext> ClientContext(const std::string& cert = "", const std::string& key = "") {
    // With the default arguments the client has no certificate to offer, which the tests use for
    // an anonymous client. The context comes back already built, so settings that must precede
    // BuildContext cannot be added by the caller.
    auto client = std::make_unique<TIdSSLContext>(&clientTarget);
    client->Method = sslvSSLv23;
    client->Mode = sslmClient;
    client->RootCertFile = certs().CaFile();
    client->CertFile = cert;
    client->KeyFile = key;
    client->VerifyMode = {sslvrfPeer};
    client->VerifyDepth = 3;
    client->BuildContext(sslCtxClient);
    return client;
  }

  /// Runs one exchange; returns the client's error ("" when it sent "ping" and read "pong").
  std::string Exchange(TIdSSLContext& client, ServerOutcome& serverOutcome) {
    Listener listener;
    std::future<ServerOutcome> served = ServeOnce(listener, *server, serverTarget);
    std::string clientError;
    {
      // This block closes the client's connection before served.get() is called. The accepted
      // socket has no receive timeout, so a server still waiting for data after a client failure
      // would otherwise keep both sides waiting forever.
      UniqueFd connection = listener.Connect();
      TIdSSLSocket socket(&clientTarget);
      try {
        socket.ConnectHandshake(connection.get(), client);
        // Set only after a successful handshake. When the handshake throws, the value of an
        // earlier exchange remains.
        clientCipherVersion = socket.CurrentCipher()->CipherVersion();
        if (socket.TlsSend(ToBytes("ping")) != 4) clientError = "send failed";
        TIdBytes buffer(16);
        const int n = socket.TlsReceive(buffer);
        // An earlier "send failed" is kept rather than overwritten. The length is tested first, so
        // the four bytes are compared only when exactly four arrived.
        if (clientError.empty() &&
            (n != 4 || BytesToString(TIdBytes(buffer.begin(), buffer.begin() + 4)) != "pong")) {
          clientError = "no answer";
        }
      } catch (const EIdOpenSSLError& e) {
        clientError = e.Message();
      }
    }
    // Waits for the server thread to finish, so its outcome and what it recorded in serverTarget
    // are complete when the caller looks at them.
    serverOutcome = served.get();
    return clientError;
  }

  RecordingTarget serverTarget;
  RecordingTarget clientTarget;
  std::optional<TIdSSLContext> server;
  std::string clientCipherVersion;
};

TEST_F(SSLHandshakeTest, TLS13And12AreServedAndTLS11IsRefused) {
  ASSERT_NO_THROW(server->BuildContext(sslCtxServer));
  struct Case {
    const char* name;
    // For both limits, 0 means no bound of its own: OpenSSL then uses the lowest or highest
    // version it supports. The first row therefore settles on TLS 1.3, and the second, capped at
    // 1.2, on TLS 1.2.
    int minVersion;
    int maxVersion;
    // OpenSSL 3 permits TLS 1.1 only at security level 0. Without lowering it, the client itself
    // would give up and the server's refusal would go untested.
    const char* cipherList;
    const char* version;  // nullptr: refused
  };
  const Case cases[] = {
      {"TLS 1.3", 0, 0, "", "TLSv1.3"},
      {"TLS 1.2", 0, TLS1_2_VERSION, "", "TLSv1.2"},
      {"TLS 1.1", TLS1_1_VERSION, TLS1_1_VERSION, "DEFAULT:@SECLEVEL=0", nullptr},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    serverTarget.status.clear();
    // Built by hand instead of with ClientContext, because the cipher list has to be set before
    // BuildContext.
    auto client = std::make_unique<TIdSSLContext>(&clientTarget);
    client->Method = sslvSSLv23;
    client->RootCertFile = certs().CaFile();
    client->VerifyMode = {sslvrfPeer};
    client->CipherList = test.cipherList;
    client->BuildContext(sslCtxClient);
    // The client itself may offer older versions; only the server's limit is under test.
    ossl::SSL_CTX_ctrl(client->Context(), SSL_CTRL_SET_MIN_PROTO_VERSION, test.minVersion, nullptr);
    // Both limits are applied to the finished context, so they replace whatever BuildContext put
    // there.
    ossl::SSL_CTX_ctrl(client->Context(), SSL_CTRL_SET_MAX_PROTO_VERSION, test.maxVersion, nullptr);

    ServerOutcome outcome;
    const std::string clientError = Exchange(*client, outcome);
    if (test.version) {
      EXPECT_EQ(clientError, "");
      EXPECT_EQ(outcome.error, "");
      EXPECT_EQ(outcome.received, "ping");
      EXPECT_EQ(clientCipherVersion, test.version);
    } else {
      EXPECT_EQ(clientError, "Error connecting with SSL.");
      EXPECT_EQ(outcome.error, "Error accepting connection with SSL.");
    }
  }
}

TEST_F(SSLHandshakeTest, StatusTextsThenTheCipherText) {
  ASSERT_NO_THROW(server->BuildContext(sslCtxServer));
  auto client = ClientContext();
  ServerOutcome outcome;
  ASSERT_EQ(Exchange(*client, outcome), "");
  ASSERT_EQ(outcome.error, "");

  std::lock_guard guard(serverTarget.lock);
  const std::vector<std::string>& status = serverTarget.status;
  ASSERT_FALSE(status.empty());
  EXPECT_EQ(status.front(), "SSL status: \"before SSL initialization\"");
  // Finds the first cipher text. rfind with position 0 can match only at the start of the string,
  // so it serves as a prefix test.
  std::size_t cipherAt = 0;
  while (cipherAt < status.size() && status[cipherAt].rfind("Cipher: ", 0) != 0) ++cipherAt;
  ASSERT_LT(cipherAt, status.size()) << "no cipher text";
  EXPECT_GT(cipherAt, 3u);  // one status text per state change of the handshake
  for (std::size_t i = 0; i < cipherAt; ++i) EXPECT_EQ(status[i].rfind("SSL status: \"", 0), 0u) << status[i];
  // The search stops at the cipher text, so this also proves that the handshake was reported as
  // finished before the cipher was.
  EXPECT_NE(std::find(status.begin(), status.begin() + cipherAt,
                      "SSL status: \"SSL negotiation finished successfully\""),
            status.begin() + cipherAt);

  // "Cipher: name = N; description = D\n; bits = B; version = V; ", D being OpenSSL's own line.
  const std::string& text = status[cipherAt];
  const std::string name = "TLS_AES_256_GCM_SHA384";
  // The name is expected twice because OpenSSL's description line begins with the cipher name as
  // well.
  EXPECT_EQ(text.rfind("Cipher: name = " + name + "; description = " + name, 0), 0u) << text;
  EXPECT_NE(text.find("\n; bits = 256; version = TLSv1.3; "), std::string::npos) << text;
  // OpenSSL's description ends with a line break of its own, which is why one stands before ";
  // bits". The text must also end here, trailing space included.
  EXPECT_TRUE(text.ends_with("\n; bits = 256; version = TLSv1.3; ")) << text;

  // The client side reports its own cipher text to its parent.
  std::lock_guard clientGuard(clientTarget.lock);
  ASSERT_FALSE(clientTarget.status.empty());
  // The cipher text is expected first here, with no state texts before it: ClientContext does not
  // turn StatusInfoOn on.
  EXPECT_EQ(clientTarget.status.front().rfind("Cipher: name = " + name + ";", 0), 0u);
}

TEST_F(SSLHandshakeTest, PeerCertificatesReachTheParentsVerdict) {
  const std::string expectedHash =
      UpperCase(Trim(CommandOutput("openssl x509 -noout -subject_hash -in " + certs().ClientCert())));
  std::string fingerprint =
      Trim(CommandOutput("openssl x509 -noout -fingerprint -md5 -in " + certs().ClientCert()));
  // The command prints a label, "=" and the digest, and only the digest is kept.
  fingerprint = fingerprint.substr(fingerprint.find('=') + 1);
  // An MD5 digest has 16 bytes: 32 hex digits and 15 colons make 47 characters. A failed command
  // gives an empty string and stops the test here.
  ASSERT_EQ(fingerprint.size(), 47u);

  struct Case {
    const char* name;
    bool otherCa;
    // The client certificate is at depth 0 and its CA at depth 1, so 3 leaves room while 0 is
    // exceeded by the CA.
    int verifyDepth;
    RecordingTarget::Rule rule;
    bool accepted;
    // Independent of accepted: the parent may overrule OpenSSL either way, as the third and fourth
    // rows show.
    bool openSSLObjected;  // some certificate reached the parent with AOk false
  };
  using Rule = RecordingTarget::Rule;
  const Case cases[] = {
      {"trusted client", false, 3, Rule::FollowOpenSSL, true, false},
      {"client of an unknown CA", true, 3, Rule::FollowOpenSSL, false, true},
      {"parent accepts what OpenSSL rejected", true, 3, Rule::Accept, true, true},
      {"parent rejects what OpenSSL accepted", false, 3, Rule::Reject, false, false},
      {"chain deeper than the verify depth", false, 0, Rule::FollowOpenSSL, false, true},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    serverTarget.verdicts.clear();
    serverTarget.verdictRule = test.rule;
    server->VerifyMode = {sslvrfPeer, sslvrfFailIfNoPeerCert};
    server->VerifyDepth = test.verifyDepth;
    ASSERT_NO_THROW(server->BuildContext(sslCtxServer));
    auto client = test.otherCa ? ClientContext(certs().OtherClientCert(), certs().OtherClientKey())
                               : ClientContext(certs().ClientCert(), certs().ClientKey());
    ServerOutcome outcome;
    // The client's own result is ignored. In TLS 1.3 the client finishes its handshake before the
    // server has judged its certificate, so the refusal shows reliably only on the server side.
    Exchange(*client, outcome);
    EXPECT_EQ(outcome.error, test.accepted ? "" : "Error accepting connection with SSL.");
    // Taken only after the exchange, since the callbacks on the server thread lock the same mutex.
    std::lock_guard guard(serverTarget.lock);
    ASSERT_FALSE(serverTarget.verdicts.empty());
    const RecordingTarget::Verdict& last = serverTarget.verdicts.back();
    const bool objected = std::any_of(serverTarget.verdicts.begin(), serverTarget.verdicts.end(),
                                      [](const RecordingTarget::Verdict& v) { return !v.aOk; });
    EXPECT_EQ(objected, test.openSSLObjected);
    if (!test.otherCa && test.accepted) {
      ASSERT_EQ(serverTarget.verdicts.size(), 2u);  // the CA at depth 1, then the client at depth 0
      EXPECT_EQ(serverTarget.verdicts[0].subject, "/O=Demo Test Org/CN=Demo Root CA");
      EXPECT_EQ(last.subject, "/O=Demo Test Org/CN=client.example");
      EXPECT_EQ(last.issuer, "/O=Demo Test Org/CN=Demo Root CA");
      EXPECT_EQ(last.subjectHash, expectedHash);
      EXPECT_EQ(last.fingerprint, fingerprint);
    }
  }
}

// OpenSSL ignores the fail-if-no-certificate flag unless the peer flag is set too, so the server
// never asks for a certificate.
TEST_F(SSLHandshakeTest, FailIfNoPeerCertAloneRequestsNoCertificate) {
  server->VerifyMode = {sslvrfFailIfNoPeerCert};
  ASSERT_NO_THROW(server->BuildContext(sslCtxServer));
  // The client does have a certificate to offer, so an empty verdict list shows that it was not
  // requested.
  auto client = ClientContext(certs().ClientCert(), certs().ClientKey());
  ServerOutcome outcome;
  EXPECT_EQ(Exchange(*client, outcome), "");
  EXPECT_EQ(outcome.error, "");
  {
    // The inner block releases the lock before the next exchange, whose callbacks need it. Holding
    // it longer would deadlock, as Exchange waits for the server thread.
    std::lock_guard guard(serverTarget.lock);
    EXPECT_TRUE(serverTarget.verdicts.empty());
  }

  // With the peer flag a client without a certificate is turned away.
  server->VerifyMode = {sslvrfPeer, sslvrfFailIfNoPeerCert};
  ASSERT_NO_THROW(server->BuildContext(sslCtxServer));
  auto anonymous = ClientContext();
  Exchange(*anonymous, outcome);
  EXPECT_EQ(outcome.error, "Error accepting connection with SSL.");
}

TEST_F(SSLHandshakeTest, PlainTextOnTheTLSPortFailsTheHandshake) {
  ASSERT_NO_THROW(server->BuildContext(sslCtxServer));
  Listener listener;
  std::future<ServerOutcome> served = ServeOnce(listener, *server, serverTarget);
  {
    UniqueFd connection = listener.Connect();
    const std::string request = "GET / HTTP/1.0\r\n\r\n";
    // MSG_NOSIGNAL turns a write to a closed connection into an error instead of a SIGPIPE that
    // would end the test process.
    ASSERT_EQ(send(connection.get(), request.data(), request.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(request.size()));
    char reply[64];
    // Keeps the connection open until the server reacts, or the ten-second receive limit passes,
    // so the handshake fails on the text and not on a vanished peer.
    recv(connection.get(), reply, sizeof reply, 0);  // the alert or the close
  }
  const ServerOutcome outcome = served.get();
  EXPECT_EQ(outcome.error, "Error accepting connection with SSL.");
  EXPECT_EQ(outcome.received, "");
}

TEST_F(SSLHandshakeTest, OpenSSLCommandLineClient) {
  ASSERT_NO_THROW(server->BuildContext(sslCtxServer));
  struct Case {
    const char* options;
    const char* expected;
  };
  const Case cases[] = {
      {"-tls1_3", "Protocol version: TLSv1.3"},
      {"-tls1_2", "Protocol version: TLSv1.2"},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.options);
    Listener listener;
    std::future<ServerOutcome> served = ServeOnce(listener, *server, serverTarget);
    // The summary of -brief goes to standard error, hence the true argument that joins both
    // streams. The host name is checked against the certificate's localhost entry although the
    // connection goes to an address, and timeout ends a client that hangs.
    const std::string output =
        CommandOutput("printf ping | timeout 20 openssl s_client -brief -connect 127.0.0.1:" +
                          std::to_string(listener.port) + " " + test.options + " -CAfile " +
                          certs().CaFile() + " -verify_return_error -verify_hostname localhost",
                      true);
    const ServerOutcome outcome = served.get();
    EXPECT_EQ(outcome.error, "");
    EXPECT_EQ(outcome.received, "ping");
    EXPECT_NE(output.find(test.expected), std::string::npos) << output;
    EXPECT_NE(output.find("Verification: OK"), std::string::npos) << output;
  }
}

TEST_F(SSLHandshakeTest, TheChainSentHoldsIntermediatesButNotTheRoot) {
  struct Case {
    std::string trusted, cert, key;
    // The server's certificate alone makes 1, and with its intermediate 2. The root is in the
    // trusted file of both rows but is not counted, as it must not be sent.
    int certificatesSent;
  };
  const Case cases[] = {
      {certs().CaFile(), certs().ServerCert(), certs().ServerKey(), 1},
      {certs().CaAndMiddleFile(), certs().MiddleServerCert(), certs().MiddleServerKey(), 2},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.cert);
    server->RootCertFile = test.trusted;
    server->CertFile = test.cert;
    server->KeyFile = test.key;
    ASSERT_NO_THROW(server->BuildContext(sslCtxServer));
    Listener listener;
    std::future<ServerOutcome> served = ServeOnce(listener, *server, serverTarget);
    // The client trusts the root alone, so it needs every intermediate from the server.
    const std::string output = CommandOutput(
        "printf ping | timeout 20 openssl s_client -showcerts -connect 127.0.0.1:" +
            std::to_string(listener.port) + " -CAfile " + certs().CaFile() + " -verify_return_error",
        true);
    EXPECT_EQ(served.get().error, "");
    int sent = 0;
    // With -showcerts the client prints the certificates it received as PEM blocks. Each block has
    // one BEGIN line, so counting those counts the certificates, and at + 1 moves past the last
    // match.
    for (std::size_t at = output.find("BEGIN CERTIFICATE"); at != std::string::npos;
         at = output.find("BEGIN CERTIFICATE", at + 1)) {
      ++sent;
    }
    EXPECT_EQ(sent, test.certificatesSent) << output;
    EXPECT_NE(output.find("Verify return code: 0 (ok)"), std::string::npos) << output;
  }
}

}  // namespace
}  // namespace httpserver
