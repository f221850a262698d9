/*
 * Checks the decision on a peer's certificate, which combines OpenSSL's own verdict with an
 * expected issuer and an expected host in the subject. The fixture passes in a clock and a line
 * collector, so the tests see both the verdict and the log lines that led to it.
 */
#include "app/PeerCheck.h"

#include <gtest/gtest.h>

#include <clocale>
#include <string>
#include <vector>

#include "support/TimeZoneGuard.h"

namespace httpserver {
namespace {

constexpr const char* kFingerprint = "D8:B0:3F:48:98:02:36:E5:37:62:41:57:EE:6D:54:C7";

// ChainDepth keeps its default, which makes these the facts of the peer's own certificate and not
// of an issuer.
TPeerCertificateFacts ClientCertificate() {
  TPeerCertificateFacts facts;
  facts.IssuerText = "/O=httpserver demo/CN=httpserver demo CA";
  facts.SubjectText = "/O=httpserver demo/CN=client.localhost";
  facts.FingerprintText = kFingerprint;
  facts.SubjectHashText = "BCB7FFA1";
  return facts;
}

/// Runs the check with a clock that moves one second per reading, and keeps the lines.
class PeerCheckTest : public ::testing::Test {
 protected:
  PeerCheckTest() : zone_("UTC") { std::setlocale(LC_TIME, "C"); }

  bool Verdict(const TPeerCertificateFacts& facts, bool aOk, const std::string& issuer,
               const std::string& host) {
    // Cleared for each call, so the line counts belong to one verdict.
    lines_.clear();
    TPeerExpectations expected{issuer, host};
    return PeerVerdict(
        facts, aOk, expected,
        [this] {
          // seconds_ runs on across the calls of a test and is used directly as the seconds part,
          // so a test has to stay below 60 readings.
          const TDateTime now = EncodeDate(2024, 5, 6) + EncodeTime(10, 0, seconds_, 0);
          ++seconds_;
          return now;
        },
        [this](const std::string& line) { lines_.push_back(line); });
  }

  test::TimeZoneGuard zone_;
  int seconds_ = 0;
  std::vector<std::string> lines_;
};

TEST_F(PeerCheckTest, VerdictsAndLinesOfThePeersOwnCertificate) {
  struct Case {
    const char* name;
    std::string issuer;
    std::string host;
    bool aOk;
    bool verdict;
    std::size_t lines;
  };
  // An accepted certificate gives three lines and one refused by OpenSSL gives two. A wrong issuer
  // or host gives none, even when OpenSSL refused as well, so the names are checked before
  // anything is logged. An empty expectation matches.
  const Case cases[] = {
      {"both match", "demo CA", "client.localhost", true, true, 3},
      {"letter case is ignored", "HTTPSERVER DEMO ca", "CLIENT.LocalHost", true, true, 3},
      {"OpenSSL refused it", "demo CA", "client.localhost", false, false, 2},
      {"issuer missing", "Other CA", "client.localhost", true, false, 0},
      {"issuer missing although OpenSSL refused", "Other CA", "client.localhost", false, false, 0},
      {"subject host missing", "demo CA", "other.example", true, false, 0},
      {"no issuer expected", "", "client.localhost", true, true, 3},
      {"no subject host expected", "demo CA", "", true, true, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Verdict(ClientCertificate(), c.aOk, c.issuer, c.host), c.verdict);
    EXPECT_EQ(lines_.size(), c.lines);
  }
}

TEST_F(PeerCheckTest, LinesCarryFingerprintHashAndAFreshTimeEach) {
  ASSERT_TRUE(Verdict(ClientCertificate(), true, "demo CA", "client.localhost"));
  ASSERT_EQ(lines_.size(), 3u);
  // "%-20s %s": the 17-character date and time padded to 20, then one blank.
  EXPECT_EQ(lines_[0], std::string("05/06/24 10:00:00    ") + kFingerprint + " fingerprint of cert");
  EXPECT_EQ(lines_[1], "05/06/24 10:00:01    BCB7FFA1 hash of subject_cert");
  EXPECT_EQ(lines_[2], "05/06/24 10:00:02    BCB7FFA1 Cert OK!");
}

TEST_F(PeerCheckTest, IssuersOfThePeerKeepOpenSSLsVerdictWithoutLines) {
  // The CA's own names never contain the client's host: checking them would refuse every client.
  TPeerCertificateFacts root = ClientCertificate();
  // Subject and issuer are the same, as in a self-signed root, so the expected host is nowhere in
  // it.
  root.SubjectText = root.IssuerText;
  root.ChainDepth = 1;
  EXPECT_TRUE(Verdict(root, true, "demo CA", "client.localhost"));
  EXPECT_TRUE(lines_.empty());
  EXPECT_FALSE(Verdict(root, false, "demo CA", "client.localhost"));
  EXPECT_TRUE(lines_.empty());
}

TEST(ContainsTextTest, FoldsOnlyAsciiLetters) {
  EXPECT_TRUE(ContainsText("/CN=Client.Localhost", "client.localhost"));
  EXPECT_TRUE(ContainsText("anything", ""));
  EXPECT_FALSE(ContainsText("", "a"));
  // The two bytes differ by 0x20, just as ASCII upper and lower case do, so folding by that bit
  // alone would wrongly match them.
  EXPECT_FALSE(ContainsText("/CN=\xC4xample", "\xE4xample"));  // bytes beyond ASCII are not folded
}

}  // namespace
}  // namespace httpserver
