/*
 * Checks the TLS option record, the building of an OpenSSL context from it, the pass phrase
 * callback and the certificate views, all without opening a connection. Contexts are filled from
 * generated certificate files, and each build goes through a helper that turns the raised error
 * into one string, so a table of cases can compare text, with "" meaning the build succeeded. A
 * recording target passed to a context answers its pass phrase requests and counts them. Direct
 * calls through the ossl pointers need the libraries bound first, which constructing a context or
 * calling LoadOpenSSLLibraries does.
 */
#include "ssl/IdSSLOpenSSL.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>

#include "ssl/SSLTestSupport.h"
#include "ssl/TestCertificates.h"

namespace httpserver {
namespace {

using testing::RecordingTarget;
using testing::TestCertificates;

class SSLContextTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure in SetUp makes GoogleTest skip the test body, so no test goes on to build
    // from files that were never made.
    ASSERT_TRUE(certs().Ok()) << "the openssl command could not make the certificates";
  }
  static const TestCertificates& certs() { return TestCertificates::Get(); }

  /// A server context with the demo CA, the server certificate and its encrypted key.
  void FillServerFiles(TIdSSLContext& context) {
    // The method has to be set because new options start with sslvSSLv2, which a build rejects.
    // Mode stays unassigned so that the kind given to BuildContext decides it.
    context.Method = sslvSSLv23;
    context.RootCertFile = certs().CaFile();
    context.CertFile = certs().ServerCert();
    context.KeyFile = certs().ServerKey();
  }

  /// The class name and message of the error BuildContext raises, or "" when it builds.
  static std::string BuildFailure(TIdSSLContext& context, TIdSSLCtxKind kind = sslCtxServer) {
    // Only the EIdOpenSSLError family becomes text; an exception of another type leaves the helper
    // and fails the test by itself.
    try {
      context.BuildContext(kind);
      return "";
    } catch (const EIdOpenSSLError& e) {
      return std::string(e.ClassName()) + ": " + e.Message();
    }
  }

  // GoogleTest makes a new fixture for each test, so the request count starts afresh. Contexts
  // keep a pointer to the target and are locals of the test body, so they are gone before it is
  // destroyed.
  RecordingTarget target;
};

TEST(SSLOptionsTest, NewOptionsAndAssignment) {
  TIdSSLOptions options;
  EXPECT_EQ(options.Method, sslvSSLv2);
  EXPECT_EQ(options.Mode, sslmUnassigned);
  EXPECT_TRUE(options.VerifyMode.Empty());
  EXPECT_EQ(options.VerifyDepth, 0);
  EXPECT_TRUE(options.RootCertFile.empty() && options.CertFile.empty() && options.KeyFile.empty());
  EXPECT_TRUE(options.VerifyDirs.empty() && options.CipherList.empty());

  // Every field gets a value that differs from its default, so a field left out of Assign would
  // show up below.
  TIdSSLOptions source;
  source.RootCertFile = "ca.pem";
  source.CertFile = "cert.pem";
  source.KeyFile = "key.pem";
  source.Method = sslvTLSv1;
  source.Mode = sslmBoth;
  source.VerifyMode = {sslvrfPeer, sslvrfClientOnce};
  source.VerifyDepth = 7;
  source.VerifyDirs = "/dirs";
  source.CipherList = "HIGH";
  options.Assign(source);
  EXPECT_EQ(options.RootCertFile, "ca.pem");
  EXPECT_EQ(options.CertFile, "cert.pem");
  EXPECT_EQ(options.KeyFile, "key.pem");
  EXPECT_EQ(options.Method, sslvTLSv1);
  EXPECT_EQ(options.Mode, sslmBoth);
  // Peer is bit 0 and client-once is bit 2, so 1 + 4 gives 0b101; bit 1, fail-if-no-peer-cert,
  // stays clear.
  EXPECT_EQ(options.VerifyMode.Bits(), 0b101);
  EXPECT_EQ(options.VerifyDepth, 7);
  EXPECT_EQ(options.VerifyDirs, "/dirs");
  EXPECT_EQ(options.CipherList, "HIGH");
}

TEST_F(SSLContextTest, BuildsAServerContextWithTheKeysPassPhrase) {
  target.hasPassword = true;
  target.password = TestCertificates::KeyPassPhrase;
  TIdSSLContext context(&target);
  FillServerFiles(context);
  ASSERT_EQ(BuildFailure(context), "");
  ASSERT_NE(context.Context(), nullptr);
  EXPECT_EQ(target.passwordRequests, 1);
  EXPECT_EQ(context.Mode, sslmServer);  // unassigned becomes the kind's mode
  // The flexible method is limited to TLS 1.2 and 1.3.
  EXPECT_EQ(ossl::SSL_CTX_ctrl(context.Context(), SSL_CTRL_GET_MIN_PROTO_VERSION, 0, nullptr),
            TLS1_2_VERSION);
  EXPECT_EQ(ossl::SSL_CTX_ctrl(context.Context(), SSL_CTRL_GET_MAX_PROTO_VERSION, 0, nullptr),
            TLS1_3_VERSION);
  // An empty verify mode leaves OpenSSL's verification settings alone.
  EXPECT_EQ(ossl::SSL_CTX_get_verify_mode(context.Context()), SSL_VERIFY_NONE);

  // Rebuilding frees the old OpenSSL context first and asks for the pass phrase again.
  ASSERT_EQ(BuildFailure(context), "");
  // The count runs on across both builds: one request each, 1 + 1 = 2.
  EXPECT_EQ(target.passwordRequests, 2);
  context.FreeContext();
  EXPECT_EQ(context.Context(), nullptr);
}

// Each case starts from a configuration that builds and breaks one thing, so the expected error
// can only come from that change. Several causes share the same key error, which is why the trace
// carries the case name.
TEST_F(SSLContextTest, EachFailingStepRaisesItsError) {
  struct Case {
    const char* name;
    std::function<void(TIdSSLContext&, RecordingTarget&)> change;
    const char* expected;
  };
  const std::string missing = certs().Path("missing.pem");
  // This file exists but holds no certificate, so the load fails on the content and not on opening
  // the file.
  const std::string notPem = certs().Path("server.ext");
  const Case cases[] = {
      {"missing root file", [&](auto& c, auto&) { c.RootCertFile = missing; },
       "EIdOSSLLoadingRootCertError: Could not load root certificate."},
      {"root file without certificates", [&](auto& c, auto&) { c.RootCertFile = notPem; },
       "EIdOSSLLoadingRootCertError: Could not load root certificate."},
      {"missing certificate", [&](auto& c, auto&) { c.CertFile = missing; },
       "EIdOSSLLoadingCertError: Could not load certificate."},
      {"key given as certificate", [&](auto& c, auto&) { c.CertFile = certs().StrayKey(); },
       "EIdOSSLLoadingCertError: Could not load certificate."},
      {"missing key", [&](auto& c, auto&) { c.KeyFile = missing; },
       "EIdOSSLLoadingKeyError: Could not load key, check password."},
      {"wrong pass phrase", [](auto&, auto& t) { t.password = "wrong"; },
       "EIdOSSLLoadingKeyError: Could not load key, check password."},
      {"handler leaves the pass phrase empty", [](auto&, auto& t) { t.hasPassword = false; },
       "EIdOSSLLoadingKeyError: Could not load key, check password."},
      {"key of another certificate", [&](auto& c, auto&) { c.KeyFile = certs().StrayKey(); },
       "EIdOSSLLoadingKeyError: Could not load key, check password."},
      {"unusable cipher list", [](auto& c, auto&) { c.CipherList = "NO-SUCH-CIPHER"; },
       "EIdOSSLSettingCipherError: SetCipher failed."},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    // The target is declared before the context that points to it, so it is destroyed after it.
    // Both are new for each case, and nothing carries over from the one before.
    RecordingTarget t;
    t.hasPassword = true;
    t.password = TestCertificates::KeyPassPhrase;
    TIdSSLContext context(&t);
    FillServerFiles(context);
    test.change(context, t);
    EXPECT_EQ(BuildFailure(context), test.expected);
  }
}

// With no target to ask, the password callback hands OpenSSL a pass phrase of length 0, which
// cannot decrypt the key.
TEST_F(SSLContextTest, EncryptedKeyWithoutAParentIsTriedWithAnEmptyPassPhrase) {
  TIdSSLContext context;
  FillServerFiles(context);
  EXPECT_EQ(BuildFailure(context), "EIdOSSLLoadingKeyError: Could not load key, check password.");
}

TEST_F(SSLContextTest, CertificateWithoutKeyBuildsAndAsksForNoPassPhrase) {
  TIdSSLContext context(&target);
  FillServerFiles(context);
  context.KeyFile.clear();
  EXPECT_EQ(BuildFailure(context), "");
  EXPECT_EQ(target.passwordRequests, 0);
  // A context with its own cipher list builds too.
  context.CipherList = "ECDHE-RSA-AES256-GCM-SHA384";
  EXPECT_EQ(BuildFailure(context), "");
}

TEST_F(SSLContextTest, MethodChoice) {
  ASSERT_TRUE(LoadOpenSSLLibraries());
  // Read only after the load above, since the pointer is filled in by binding and stays null when
  // the library lacks the function.
  const bool tls1Bound = ossl::TLSv1_method != nullptr;  // optional: present in builds with deprecated API
  struct Case {
    TIdSSLVersion method;
    TIdSSLMode mode;
    std::string expected;
  };
  const std::string methodError = "EIdOSSLGetMethodError: Error geting SSL method.";
  const Case cases[] = {
      {sslvSSLv23, sslmServer, ""},
      {sslvSSLv23, sslmClient, ""},
      {sslvSSLv23, sslmBoth, ""},
      {sslvSSLv2, sslmServer, methodError},
      {sslvSSLv2, sslmBoth, methodError},
      {sslvSSLv3, sslmClient, methodError},
      {sslvSSLv3, sslmServer, methodError},
      {static_cast<TIdSSLVersion>(4), sslmServer, methodError},
      {sslvTLSv1, sslmServer, tls1Bound ? "" : methodError},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(::testing::Message() << "method " << test.method << " mode " << test.mode);
    // No certificate, key or root file is set: a build accepts empty file names, so the outcome
    // depends on method and mode alone.
    TIdSSLContext context;
    context.Method = test.method;
    context.Mode = test.mode;
    EXPECT_EQ(BuildFailure(context), test.expected);
  }

  TIdSSLContext unassigned;
  unassigned.Method = sslvSSLv23;
  try {
    // Calling ChooseMethod directly skips the step in BuildContext that gives an unassigned mode
    // the role of the kind, so the missing mode is reported.
    unassigned.ChooseMethod();
    ADD_FAILURE() << "no error without a mode";
  } catch (const EIdOSSLModeNotSet& e) {
    EXPECT_EQ(e.Message(), "Mode has not been set.");
  }
  // A client build gives an unassigned mode the client role.
  EXPECT_EQ(BuildFailure(unassigned, sslCtxClient), "");
  EXPECT_EQ(unassigned.Mode, sslmClient);
}

TEST_F(SSLContextTest, VerifyModeBecomesOpenSSLFlags) {
  struct Case {
    TIdSSLVerifyModeSet mode;
    int flags;
  };
  // The OpenSSL flags are peer 1, fail-if-no-peer-cert 2 and client-once 4, so all three together
  // give 7.
  const Case cases[] = {
      {{sslvrfFailIfNoPeerCert}, SSL_VERIFY_FAIL_IF_NO_PEER_CERT},  // 2 alone, without SSL_VERIFY_PEER
      {{sslvrfPeer}, SSL_VERIFY_PEER},
      {{sslvrfPeer, sslvrfFailIfNoPeerCert, sslvrfClientOnce}, 7},
  };
  for (const Case& test : cases) {
    TIdSSLContext context;
    context.Method = sslvSSLv23;
    context.VerifyMode = test.mode;
    context.VerifyDepth = 3;
    ASSERT_EQ(BuildFailure(context), "");
    EXPECT_EQ(ossl::SSL_CTX_get_verify_mode(context.Context()), test.flags);
    EXPECT_EQ(ossl::SSL_CTX_get_verify_depth(context.Context()), 3);
  }
  TIdSSLContext untouched;
  untouched.Method = sslvSSLv23;
  untouched.VerifyDepth = 3;  // not applied with an empty verify mode
  ASSERT_EQ(BuildFailure(untouched), "");
  EXPECT_EQ(ossl::SSL_CTX_get_verify_mode(untouched.Context()), SSL_VERIFY_NONE);
  EXPECT_NE(ossl::SSL_CTX_get_verify_depth(untouched.Context()), 3);
}

TEST_F(SSLContextTest, PasswordCallbackCutsThePassPhraseToTheBuffer) {
  target.hasPassword = true;
  target.password = "abcdefghij";
  TIdSSLContext context(&target);
  char buffer[8];
  // Filling with a visible character keeps stray zero bytes from hiding a missing terminator.
  std::memset(buffer, 'x', sizeof buffer);
  // A size of 5 leaves room for four characters and the terminator; the returned length leaves the
  // terminator out.
  EXPECT_EQ(TIdSSLContext::KeyPasswordCallback(buffer, 5, 0, &context), 4);
  EXPECT_STREQ(buffer, "abcd");
  // A size of 1 holds just the terminator, so the result is an empty string of length 0.
  EXPECT_EQ(TIdSSLContext::KeyPasswordCallback(buffer, 1, 0, &context), 0);
  EXPECT_STREQ(buffer, "");
  // The third argument is OpenSSL's read/write flag. With 1 instead of 0 the same cut applies: 8
  // bytes hold seven characters.
  EXPECT_EQ(TIdSSLContext::KeyPasswordCallback(buffer, sizeof buffer, 1, &context), 7);
  EXPECT_STREQ(buffer, "abcdefg");

  // The buffer still holds "abcdefg" here, so the empty string below shows that the callback
  // clears it even without a target.
  TIdSSLContext orphan;
  EXPECT_EQ(TIdSSLContext::KeyPasswordCallback(buffer, sizeof buffer, 0, &orphan), 0);
  EXPECT_STREQ(buffer, "");
}

TEST(SSLViewsTest, ViewsOverNothingAreEmpty) {
  ASSERT_TRUE(LoadOpenSSLLibraries());
  TIdX509Name none(nullptr);
  EXPECT_EQ(none.OneLineText(), "");
  EXPECT_EQ(none.NameHash(), 0u);
  // A zero hash is still written as eight hexadecimal digits, not as empty text.
  EXPECT_EQ(none.NameHashText(), "00000000");
  TIdX509 noCertificate(nullptr);
  // A view over no certificate hands out name views over nothing, so chained calls need no null
  // check in between.
  EXPECT_EQ(noCertificate.SubjectName().OneLineText(), "");
  EXPECT_EQ(noCertificate.IssuerName().NameHashText(), "00000000");
  EXPECT_TRUE(noCertificate.Md5Fingerprint().empty());
  EXPECT_EQ(noCertificate.Md5FingerprintText(), "");
  TIdSSLSocket socket(nullptr);
  EXPECT_EQ(socket.CurrentCipher(), nullptr);  // none before a handshake
}

}  // namespace
}  // namespace httpserver
