// The server SSL handler and the SSL IO handler over real loopback connections: accept in pass-through
// mode, the handshake when pass-through is switched off, buffered reads and writes through OpenSSL, the
// server handler's events, closing from another thread, and the registry entry.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <memory>

#include "core/IdIOHandlerStack.h"
#include "core/IdSSL.h"
#include "core/IdStack.h"
#include "core/IdThread.h"
#include "ssl/IdSSLOpenSSL.h"
#include "ssl/TestCertificates.h"

namespace httpserver {
namespace {

using namespace std::chrono_literals;
using testing::TestCertificates;

/// A listener thread that runs one AcceptClient and hands its result over.
class AcceptThread : public TIdThread {
 public:
  AcceptThread(TIdServerIOHandler& serverHandler, TIdSocketHandle& listening)
      : TIdThread(true, false, "ssl accept"), serverHandler_(serverHandler), listening_(listening) {}
  ~AcceptThread() override { TerminateAndWaitFor(); }

  std::future<std::unique_ptr<TIdIOHandler>> Result() { return result_.get_future(); }

 protected:
  void RunStep() override {
    try {
      result_.set_value(serverHandler_.AcceptClient(listening_, *this, nullptr));
    } catch (...) {
      result_.set_exception(std::current_exception());
    }
    Terminate();
  }

 private:
  TIdServerIOHandler& serverHandler_;
  TIdSocketHandle& listening_;
  std::promise<std::unique_ptr<TIdIOHandler>> result_;
};

/// Messages of an event, collected from any thread.
struct Collected {
  std::mutex lock;
  std::vector<std::string> items;
  void Add(const std::string& item) {
    std::lock_guard guard(lock);
    items.push_back(item);
  }
  std::vector<std::string> Take() {
    std::lock_guard guard(lock);
    return items;
  }
};

class SSLIOHandlerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(certs().Ok());
    listening.SetIP("127.0.0.1");
    listening.OpenSocket();
    listening.BindLocal();
    listening.ListenOn(4);
    TIdSSLOptions& options = server.SSLOptions();
    options.Method = sslvSSLv23;
    options.Mode = sslmServer;
    options.RootCertFile = certs().CaFile();
    options.CertFile = certs().ServerCert();
    options.KeyFile = certs().ServerKey();
    server.OnGetPassword = [](std::string& password) { password = TestCertificates::KeyPassPhrase; };
    server.OnStatusInfo = [this](const std::string& msg) { serverStatus.Add(msg); };
  }

  static const TestCertificates& certs() { return TestCertificates::Get(); }

  /// Accepts one connection made by `connect` and returns its handler, still in pass-through mode.
  template <class Connect>
  std::unique_ptr<TIdSSLIOHandlerSocketOpenSSL> AcceptOne(Connect connect) {
    AcceptThread thread(server, listening);
    auto result = thread.Result();
    thread.StartThread();
    connect();
    if (result.wait_for(10s) != std::future_status::ready) return nullptr;
    std::unique_ptr<TIdIOHandler> handler = result.get();
    auto* ssl = dynamic_cast<TIdSSLIOHandlerSocketOpenSSL*>(handler.get());
    if (ssl == nullptr) return nullptr;
    handler.release();
    return std::unique_ptr<TIdSSLIOHandlerSocketOpenSSL>(ssl);
  }

  /// An outbound TLS handler that checks the server against the demo CA.
  std::unique_ptr<TIdSSLIOHandlerSocketOpenSSL> MakeClient() {
    auto client = std::make_unique<TIdSSLIOHandlerSocketOpenSSL>();
    client->SSLOptions().Method = sslvSSLv23;
    client->SSLOptions().RootCertFile = certs().CaFile();
    client->SSLOptions().VerifyMode = {sslvrfPeer};
    client->SSLOptions().VerifyDepth = 3;
    client->SetHost("127.0.0.1");
    client->SetPort(listening.Port());
    return client;
  }

  /// Accepts a connection from `client`, switches it to TLS on a server thread while the client
  /// handshakes, and returns the accepted handler.
  std::unique_ptr<TIdSSLIOHandlerSocketOpenSSL> HandshakeWith(TIdSSLIOHandlerSocketOpenSSL& client) {
    std::future<void> clientOpened;
    auto accepted =
        AcceptOne([&] { clientOpened = std::async(std::launch::async, [&] { client.OpenTransport(); }); });
    if (!accepted) return nullptr;
    accepted->SetPassThrough(false);
    clientOpened.get();
    return accepted;
  }

  TIdSocketHandle listening;
  TIdServerIOHandlerSSLOpenSSL server;
  Collected serverStatus;
};

TEST_F(SSLIOHandlerTest, AcceptedConnectionsStartPlainAndSwitchToTLS) {
  server.PrepareForListening();
  Collected clientStatus;  // outlives the client, whose closing alert still reports status
  auto client = MakeClient();
  client->OnStatusInfo = [&](const std::string& msg) { clientStatus.Add(msg); };
  auto accepted = HandshakeWith(*client);
  ASSERT_NE(accepted, nullptr);
  EXPECT_TRUE(accepted->IsServerSide());
  EXPECT_EQ(accepted->SSLContext(), server.SSLContext());    // shared, not copied
  EXPECT_EQ(&accepted->SSLOptions(), &server.SSLOptions());  // shared, not copied
  EXPECT_FALSE(accepted->PassThrough());
  EXPECT_FALSE(client->PassThrough());

  client->WriteTextLine("GET / HTTP/1.1");
  EXPECT_EQ(accepted->ReadTextLine(), "GET / HTTP/1.1");
  accepted->WriteTextLine("HTTP/1.1 200 OK");
  EXPECT_EQ(client->ReadTextLine(), "HTTP/1.1 200 OK");
  // A large body crosses several TLS records in both directions.
  const std::string body(100000, 'x');
  accepted->WriteText(body);
  TIdBytes received;
  client->ReadExactBytes(received, static_cast<int>(body.size()));
  EXPECT_EQ(BytesToString(received), body);

  // The accepted connection's handshake reports to the server handler, ending with the cipher text.
  const std::vector<std::string> status = serverStatus.Take();
  ASSERT_GE(status.size(), 2u);
  EXPECT_EQ(status.front(), "SSL status: \"before SSL initialization\"");
  EXPECT_EQ(status.back().rfind("Cipher: name = TLS_AES_256_GCM_SHA384; description = ", 0), 0u)
      << status.back();
  // The outbound side reports to its own handler; its post-handshake messages may add status texts.
  const std::vector<std::string> clientTexts = clientStatus.Take();
  EXPECT_NE(std::find_if(clientTexts.begin(), clientTexts.end(),
                         [](const std::string& text) {
                           return text.rfind("Cipher: name = TLS_AES_256_GCM_SHA384;", 0) == 0;
                         }),
            clientTexts.end());

  // Switching TLS off again is a no-op for the TLS object; further bytes go unencrypted.
  const std::size_t statusCount = serverStatus.Take().size();
  accepted->SetPassThrough(false);  // already off: nothing happens
  EXPECT_EQ(serverStatus.Take().size(), statusCount);
  accepted->SetPassThrough(true);
  client->SetPassThrough(true);
  EXPECT_NE(accepted->SSLSocket(), nullptr);
  accepted->WriteTextLine("plain now");
  EXPECT_EQ(client->ReadTextLine(), "plain now");
}

TEST_F(SSLIOHandlerTest, ClientCertificatesGoToTheServerHandlersVerdict) {
  server.SSLOptions().VerifyMode = {sslvrfPeer, sslvrfFailIfNoPeerCert};
  server.SSLOptions().VerifyDepth = 3;
  Collected verdicts;
  server.OnVerifyPeer = [&](TIdX509& certificate, bool aOk) {
    verdicts.Add(certificate.SubjectName().OneLineText() + (aOk ? " ok" : " not ok"));
    return aOk;
  };
  server.PrepareForListening();
  auto client = MakeClient();
  client->SSLOptions().CertFile = certs().ClientCert();
  client->SSLOptions().KeyFile = certs().ClientKey();
  auto accepted = HandshakeWith(*client);
  ASSERT_NE(accepted, nullptr);
  client->WriteTextLine("hello");
  EXPECT_EQ(accepted->ReadTextLine(), "hello");
  EXPECT_EQ(verdicts.Take(), (std::vector<std::string>{"/O=Demo Test Org/CN=Demo Root CA ok",
                                                       "/O=Demo Test Org/CN=client.example ok"}));
}

TEST_F(SSLIOHandlerTest, PlainHTTPOnTheTLSPortFailsTheSwitch) {
  server.PrepareForListening();
  TIdIOHandlerStack plain;
  plain.SetHost("127.0.0.1");
  plain.SetPort(listening.Port());
  auto accepted = AcceptOne([&] { plain.OpenTransport(); });
  ASSERT_NE(accepted, nullptr);
  plain.WriteText("GET / HTTP/1.0\r\n\r\n");
  try {
    accepted->SetPassThrough(false);
    ADD_FAILURE() << "the handshake succeeded";
  } catch (const EIdOSSLAcceptError& e) {
    EXPECT_EQ(e.Message(), "Error accepting connection with SSL.");
  }
  EXPECT_TRUE(accepted->PassThrough());
}

TEST_F(SSLIOHandlerTest, ReadTimeoutsAndPeerClose) {
  server.PrepareForListening();
  auto client = MakeClient();
  auto accepted = HandshakeWith(*client);
  ASSERT_NE(accepted, nullptr);

  EXPECT_EQ(accepted->FillInputBuffer(false, 100ms, false), -1);
  EXPECT_THROW(accepted->FillInputBuffer(false, 100ms, true), EIdReadTimeout);
  EXPECT_EQ(accepted->ReadTextLine("\n", 100ms), "");
  EXPECT_TRUE(accepted->LastLineTimedOut());

  // Decrypted bytes that OpenSSL still holds are read without waiting for the socket.
  client->WriteText("one\ntwo\n");
  EXPECT_EQ(accepted->ReadTextLine(), "one");
  EXPECT_EQ(accepted->ReadTextLine("\n", 100ms), "two");

  client->CloseTransport();  // closing alert, then the socket
  EXPECT_THROW(accepted->ReadTextLine(), EIdConnClosedGracefully);
  EXPECT_FALSE(accepted->IsConnected());
}

/// Runs `step` on another thread; when it has not returned within 10 s, closes `handler` (which ends
/// any wait on its socket) so the test fails instead of hanging.
template <class Step>
auto WithinTenSeconds(TIdSSLIOHandlerSocketOpenSSL& handler, Step step) {
  auto running = std::async(std::launch::async, step);
  if (running.wait_for(10s) != std::future_status::ready) {
    ADD_FAILURE() << "still waiting after 10 s";
    handler.CloseTransport();
  }
  return running.get();
}

TEST_F(SSLIOHandlerTest, ARecordThatDoesNotCompleteInTimeTimesOutAndIsConnectedNeverWaits) {
  server.PrepareForListening();
  auto client = MakeClient();
  auto accepted = HandshakeWith(*client);
  ASSERT_NE(accepted, nullptr);
  // An application data record that announces 64 bytes, of which only 5 are sent.
  const std::string partial("\x17\x03\x03\x00\x40hello", 10);
  client->Binding()->SendBytes(ToBytes(partial));

  EXPECT_TRUE(WithinTenSeconds(*accepted, [&] { return accepted->IsConnected(); }));
  const std::string outcome = WithinTenSeconds(*accepted, [&]() -> std::string {
    try {
      accepted->FillInputBuffer(false, 200ms, true);
      return "read";
    } catch (const EIdReadTimeout&) {
      return "timed out";
    } catch (const EIdException& e) {
      return e.ClassName();
    }
  });
  EXPECT_EQ(outcome, "timed out");
}

TEST_F(SSLIOHandlerTest, ASilentClientFailsTheHandshakeAfterTheHandshakeTimeout) {
  server.PrepareForListening();
  TIdIOHandlerStack silent;
  silent.SetHost("127.0.0.1");
  silent.SetPort(listening.Port());
  auto accepted = AcceptOne([&] { silent.OpenTransport(); });
  ASSERT_NE(accepted, nullptr);
  accepted->SetHandshakeTimeout(200ms);
  const std::string outcome = WithinTenSeconds(*accepted, [&]() -> std::string {
    try {
      accepted->SetPassThrough(false);
      return "handshake done";
    } catch (const EIdOSSLAcceptError& e) {
      return e.Message();
    }
  });
  EXPECT_EQ(outcome, "Error accepting connection with SSL.");
}

TEST_F(SSLIOHandlerTest, WritingToAResetPeerRaisesTheSocketErrorWithoutSigPipe) {
  server.PrepareForListening();
  auto client = MakeClient();
  auto accepted = HandshakeWith(*client);
  ASSERT_NE(accepted, nullptr);
  const linger abort{1, 0};  // close with a reset
  ASSERT_EQ(setsockopt(client->Binding()->OsHandle(), SOL_SOCKET, SO_LINGER, &abort, sizeof abort), 0);
  client.reset();
  const std::string chunk(65536, 'x');
  int code = 0;
  for (int i = 0; i < 200 && code == 0; ++i) {
    try {
      accepted->WriteText(chunk);
    } catch (const EIdSocketError& e) {
      code = e.LastError();
    }
  }
  EXPECT_EQ(code, 10054);  // the process is still alive: no SIGPIPE
  EXPECT_FALSE(accepted->IsConnected());
}

TEST_F(SSLIOHandlerTest, CloseFromAnotherThreadEndsABlockedRead) {
  server.PrepareForListening();
  auto client = MakeClient();
  auto accepted = HandshakeWith(*client);
  ASSERT_NE(accepted, nullptr);
  std::future<std::string> reading = std::async(std::launch::async, [&] {
    try {
      return accepted->ReadTextLine();  // no limit: only the close ends it
    } catch (const EIdException& e) {
      return std::string(e.ClassName());
    }
  });
  EXPECT_EQ(reading.wait_for(100ms), std::future_status::timeout);
  accepted->CloseTransport();
  ASSERT_EQ(reading.wait_for(10s), std::future_status::ready);
  const std::string outcome = reading.get();
  EXPECT_TRUE(outcome == "EIdConnClosedGracefully" || outcome == "EIdClosedSocket" || outcome.empty())
      << outcome;
  EXPECT_EQ(accepted->SSLSocket(), nullptr);
  EXPECT_FALSE(accepted->IsConnected());
}

TEST_F(SSLIOHandlerTest, ContextErrorsComeFromPrepareForListening) {
  server.OnGetPassword = [](std::string& password) { password = "wrong"; };
  try {
    server.PrepareForListening();
    ADD_FAILURE() << "built with a wrong pass phrase";
  } catch (const EIdOSSLLoadingKeyError& e) {
    EXPECT_EQ(e.Message(), "Could not load key, check password.");
  }
  // The options keep what the application set; the built context took the server role.
  server.SSLOptions().Mode = sslmUnassigned;
  server.OnGetPassword = [](std::string& password) { password = TestCertificates::KeyPassPhrase; };
  server.PrepareForListening();
  EXPECT_EQ(server.SSLOptions().Mode, sslmUnassigned);
  EXPECT_EQ(server.SSLContext()->Mode, sslmServer);
}

TEST_F(SSLIOHandlerTest, FactoriesCloneAndRegistry) {
  server.PrepareForListening();
  server.SSLOptions().CipherList = "HIGH";
  auto peer = server.MakePeerIOHandler();
  auto* peerSSL = dynamic_cast<TIdSSLIOHandlerSocketOpenSSL*>(peer.get());
  ASSERT_NE(peerSSL, nullptr);
  EXPECT_TRUE(peerSSL->PassThrough());
  EXPECT_TRUE(peerSSL->IsServerSide());
  EXPECT_EQ(peerSSL->SSLContext(), server.SSLContext());
  EXPECT_EQ(peerSSL->SSLOptions().Mode, sslmBoth);
  EXPECT_EQ(peerSSL->SSLOptions().CipherList, "HIGH");
  EXPECT_NE(&peerSSL->SSLOptions(), &server.SSLOptions());  // a copy
  EXPECT_TRUE(static_cast<bool>(peerSSL->OnGetPassword));

  auto outbound = server.MakeClientIOHandler();
  auto* outboundSSL = dynamic_cast<TIdSSLIOHandlerSocketOpenSSL*>(outbound.get());
  ASSERT_NE(outboundSSL, nullptr);
  EXPECT_FALSE(outboundSSL->IsServerSide());
  EXPECT_EQ(outboundSSL->SSLContext(), nullptr);
  EXPECT_EQ(server.NewClientHandler() != nullptr, true);

  peerSSL->OnStatusInfo = [](const std::string&) {};
  auto clone = peerSSL->Clone();
  auto* cloneSSL = dynamic_cast<TIdSSLIOHandlerSocketOpenSSL*>(clone.get());
  ASSERT_NE(cloneSSL, nullptr);
  EXPECT_EQ(cloneSSL->SSLOptions().CipherList, "HIGH");
  EXPECT_TRUE(static_cast<bool>(cloneSSL->OnStatusInfo));
  EXPECT_TRUE(static_cast<bool>(cloneSSL->OnGetPassword));
  EXPECT_FALSE(static_cast<bool>(cloneSSL->OnVerifyPeer));

  TIdSSLRegEntry entry;
  ASSERT_TRUE(GSSLRegistry().Find("OpenSSL", entry));
  ASSERT_TRUE(entry.ClientClass && entry.ServerClass);
  EXPECT_NE(dynamic_cast<TIdSSLIOHandlerSocketOpenSSL*>(entry.ClientClass().get()), nullptr);
  EXPECT_NE(dynamic_cast<TIdServerIOHandlerSSLOpenSSL*>(entry.ServerClass().get()), nullptr);
}

}  // namespace
}  // namespace httpserver
