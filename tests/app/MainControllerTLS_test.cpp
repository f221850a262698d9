// The controller's TLS set-up: options, port, event handlers and IO handler link of a start with
// "OpenSSL" ticked, the verify mode chosen by the configured expectations, the "SSLMethod v3" box,
// and a full start and stop with the demo certificates.
#include <gtest/gtest.h>

#include <clocale>
#include <filesystem>
#include <regex>

#include "app/MainController.h"
#include "support/DemoCertificates.h"
#include "support/TempHome.h"

namespace httpserver {
namespace {

using testing::FreeLoopbackPort;
using testing::TempHome;

// The last log line of a start for which no certificate files exist.
const std::string kRootCertError =
    "Exception EIdOSSLLoadingRootCertError in Activate. Error is:\"Could not load root certificate.\".";

// Holds a controller with "OpenSSL" ticked but not started. Each test writes the configuration it
// needs and then calls acActivateExecute, which starts a stopped server and stops a running one.
// Failures are read from the log and from the handler's options.
class MainControllerTLSTest : public ::testing::Test {
 protected:
  MainControllerTLSTest() {
    // The locale belongs to the whole process, so it is set here and not left to whatever ran
    // before.
    std::setlocale(LC_TIME, "C");
    controller_.FormCreate();
    controller_.cbSSL.SetChecked(true);
  }
  /// IP_A.INI with PORT, the given SSLPORT line text and the demo [CERT] lines.
  void WriteConfig(const std::string& sslPortLine) {
    // The SSLPORT text goes ahead of the [CERT] lines; placed after them it would fall into that
    // section.
    home_.WriteConfig(std::to_string(port_), "www", sslPortLine + testing::kDemoCertConfig);
  }
  std::vector<std::string> Lines() const { return controller_.Log().Lines(); }
  TIdServerIOHandlerSSLOpenSSL& Handler() { return controller_.IdServerIOHandlerSSL1(); }
  std::string Home() const { return home_.Path().string() + "/"; }

  TempHome home_;
  // PORT and SSLPORT get separate values, so a test can tell which of them was used.
  int port_ = FreeLoopbackPort();
  int sslPort_ = FreeLoopbackPort();
  // Declared after home_, whose path it takes; it is also destroyed first, while the folder still
  // exists.
  TMainController controller_{home_.Path().string(), true};
};

TEST_F(MainControllerTLSTest, HandlerStartsWithEmptyOptionsAndNoEvents) {
  // A reference, so later changes would show through it. Ticking the box alone must leave all of
  // this untouched.
  const TIdSSLOptions& options = Handler().SSLOptions();
  EXPECT_EQ(options.Method, sslvSSLv2);
  EXPECT_EQ(options.Mode, sslmUnassigned);
  EXPECT_TRUE(options.VerifyMode.Empty());
  EXPECT_EQ(options.VerifyDepth, 0);
  EXPECT_TRUE(options.RootCertFile.empty() && options.CertFile.empty() && options.KeyFile.empty());
  EXPECT_FALSE(Handler().OnStatusInfo || Handler().OnGetPassword || Handler().OnVerifyPeer);
  EXPECT_EQ(controller_.HTTPServer().IOHandler(), nullptr);
}

TEST_F(MainControllerTLSTest, SetUpFillsOptionsPortAndHandlersBeforeTheFilesAreLoaded) {
  WriteConfig("SSLPORT=" + std::to_string(sslPort_) + "\n");  // no certificate files exist
  // The start fails at the root certificate, which comes after the options, port, events and
  // handler link have been set. The checks below rely on that order.
  controller_.acActivateExecute();

  EXPECT_FALSE(controller_.acActivateChecked());
  EXPECT_FALSE(controller_.HTTPServer().Active());
  const TIdSSLOptions& options = Handler().SSLOptions();
  EXPECT_EQ(options.Mode, sslmServer);
  EXPECT_EQ(options.Method, sslvSSLv23);
  EXPECT_EQ(options.VerifyDepth, 3);
  // With no expectations configured, the peer flag is absent. OpenSSL ignores the
  // fail-if-no-certificate flag without it, so clients are not asked for a certificate.
  EXPECT_EQ(options.VerifyMode, (TIdSSLVerifyModeSet{sslvrfFailIfNoPeerCert}));
  EXPECT_EQ(options.RootCertFile, Home() + "certs/ca.pem");
  EXPECT_EQ(options.CertFile, Home() + "certs/server.pem");
  EXPECT_EQ(options.KeyFile, Home() + "certs/server.key");
  EXPECT_EQ(controller_.HTTPServer().Bindings()[0].Port(), sslPort_);
  // The port box follows SSLPORT here, not PORT.
  EXPECT_EQ(controller_.edPort.Text(), std::to_string(sslPort_));
  EXPECT_TRUE(Handler().OnStatusInfo && Handler().OnGetPassword && Handler().OnVerifyPeer);
  EXPECT_EQ(controller_.HTTPServer().IOHandler(), &Handler());  // what was set before the error stays
  const auto lines = Lines();
  // The version is logged before the files are loaded, so it precedes the error.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_TRUE(std::regex_match(lines[0], std::regex("OpenSSLVersion is: .+"))) << lines[0];
  EXPECT_EQ(lines[1], kRootCertError);
}

TEST_F(MainControllerTLSTest, MissingSSLPortEndsTheSetUpAfterTheFiles) {
  WriteConfig("");
  controller_.acActivateExecute();
  // The absent entry is read as empty text, which is no integer. The set-up stops there: method
  // and file names are already filled in, while the version line, the events and the handler link
  // come later and are missing.
  EXPECT_EQ(Lines(),
            std::vector<std::string>{
                "Exception EConvertError in Activate. Error is:\"'' is not a valid integer value\"."});
  EXPECT_EQ(Handler().SSLOptions().Method, sslvSSLv23);
  EXPECT_EQ(Handler().SSLOptions().KeyFile, Home() + "certs/server.key");
  EXPECT_FALSE(Handler().OnStatusInfo || Handler().OnGetPassword || Handler().OnVerifyPeer);
  EXPECT_EQ(controller_.HTTPServer().IOHandler(), nullptr);
  EXPECT_EQ(controller_.edPort.Text(), std::to_string(port_));  // PORT was put there first
}

TEST_F(MainControllerTLSTest, ConfiguredExpectationsRequireAClientCertificate) {
  WriteConfig("SSLPORT=" + std::to_string(sslPort_) + "\n");
  struct Case {
    const char* secrets;
    TIdSSLVerifyModeSet mode;
  };
  // Either expectation alone adds the peer flag, and entries present but blank count the same as
  // none.
  const Case cases[] = {
      {"", {sslvrfFailIfNoPeerCert}},
      {"[CERT]\nEXPECTEDISSUER=\nEXPECTEDSUBJECTHOST=\n", {sslvrfFailIfNoPeerCert}},
      {"[CERT]\nEXPECTEDISSUER=demo CA\n", {sslvrfPeer, sslvrfFailIfNoPeerCert}},
      {"[CERT]\nEXPECTEDSUBJECTHOST=client.localhost\n", {sslvrfPeer, sslvrfFailIfNoPeerCert}},
      {"[CERT]\nEXPECTEDISSUER=demo CA\nEXPECTEDSUBJECTHOST=client.localhost\n",
       {sslvrfPeer, sslvrfFailIfNoPeerCert}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.secrets);
    home_.Write("secrets.ini", c.secrets, 0600);
    // Without certificate files each start fails, so every pass is a new start and never a stop.
    // The verify mode is set before that failure, and secrets.ini is read afresh each time.
    controller_.acActivateExecute();
    EXPECT_EQ(Handler().SSLOptions().VerifyMode, c.mode);
    EXPECT_EQ(Lines().back(), kRootCertError);
  }
}

// The click handler acts on the box's present state, so the state must be set before each call.
TEST_F(MainControllerTLSTest, SSLMethodBoxSetsTheMethodUntilTheNextSetUp) {
  controller_.cbsslMode.SetChecked(true);
  controller_.cbsslModeClick();
  EXPECT_EQ(Handler().SSLOptions().Method, sslvSSLv3);
  controller_.cbsslMode.SetChecked(false);
  controller_.cbsslModeClick();
  // Unticking goes back to the method a new handler has, not to the one a set-up chooses.
  EXPECT_EQ(Handler().SSLOptions().Method, sslvSSLv2);
  controller_.cbsslMode.SetChecked(true);
  controller_.cbsslModeClick();
  WriteConfig("SSLPORT=" + std::to_string(sslPort_) + "\n");
  controller_.acActivateExecute();
  // The box is still ticked, yet the set-up overwrites its choice.
  EXPECT_EQ(Handler().SSLOptions().Method, sslvSSLv23);
}

TEST_F(MainControllerTLSTest, StartWithDemoCertificatesAndStop) {
  WriteConfig("SSLPORT=" + std::to_string(sslPort_) + "\n");
  ASSERT_TRUE(testing::MakeDemoCertificates(home_.Path()));
  // Read back so that the test can later look for it in the log and build a wrong one from it.
  const std::string passPhrase = testing::DemoKeyPassPhrase(home_.Path());
  ASSERT_FALSE(passPhrase.empty());
  int asked = 0;
  // The comma expression counts the call and then answers false, so the start can't get a pass
  // phrase this way.
  controller_.OnAskKeyPassPhrase = [&](std::string&) { return ++asked, false; };

  controller_.acActivateExecute();
  ASSERT_TRUE(controller_.acActivateChecked()) << controller_.LastActivateFailure();
  EXPECT_EQ(asked, 0);  // secrets.ini had it
  auto lines = Lines();
  // A successful start logs three lines: the version twice, then the listening address.
  ASSERT_EQ(lines.size(), 3u);
  // Logged before the activation loads the library (unless an earlier test of this process did).
  EXPECT_TRUE(std::regex_match(lines[0], std::regex("OpenSSLVersion is: .+"))) << lines[0];
  // By now the library is loaded, so the name and a nine-digit hexadecimal number are known.
  EXPECT_TRUE(std::regex_match(lines[1], std::regex(R"(OpenSSLVersion is: OpenSSL \S+.* \([0-9A-F]{9}\))")))
      << lines[1];
  EXPECT_EQ(lines[2], "Listening for HTTP connections on 127.0.0.1:" + std::to_string(sslPort_) + ".");
  // The pass phrase must not reach the log in any line.
  for (const std::string& line : lines) EXPECT_EQ(line.find(passPhrase), std::string::npos);

  // The same action now stops the server. It drops the link to the handler but keeps the handler's
  // options and events.
  controller_.acActivateExecute();
  EXPECT_FALSE(controller_.HTTPServer().Active());
  EXPECT_EQ(controller_.HTTPServer().IOHandler(), nullptr);
  EXPECT_EQ(Handler().SSLOptions().Mode, sslmServer);  // a stop leaves the handler as it is
  EXPECT_TRUE(Handler().OnStatusInfo && Handler().OnGetPassword && Handler().OnVerifyPeer);
  EXPECT_EQ(Lines().back(), "Stop http listening.");

  // A wrong pass phrase in secrets.ini fails the next start with the key error.
  home_.Write("secrets.ini", "[CERT]\nKEYPASSPHRASE=not-" + passPhrase + "\n", 0600);
  // The prefix guarantees a phrase that differs from the real one. The certificates still load, so
  // the failure comes at the key and not at the root certificate as in the tests above.
  controller_.acActivateExecute();
  EXPECT_FALSE(controller_.acActivateChecked());
  EXPECT_EQ(
      Lines().back(),
      "Exception EIdOSSLLoadingKeyError in Activate. Error is:\"Could not load key, check password.\".");
}

}  // namespace
}  // namespace httpserver
