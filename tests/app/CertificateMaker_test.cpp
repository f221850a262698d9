// Certificates in one step: the CA and server certificate made through the loaded OpenSSL, checked
// with the openssl program; the [CERT] keys filled in only where empty; no file ever overwritten.
#include "app/CertificateMaker.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <regex>

#include "platform/IniFile.h"
#include "support/TempHome.h"

namespace httpserver {
namespace {

using testing::ReadWholeFile;
using testing::TempHome;

/// Runs a shell command; its standard output and errors, and its exit status in `status`.
std::string Shell(const std::string& command, int& status) {
  std::string output;
  FILE* pipe = ::popen((command + " 2>&1").c_str(), "r");
  if (pipe == nullptr) {
    status = -1;
    return output;
  }
  char buffer[4096];
  for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) output.append(buffer, n);
  status = ::pclose(pipe);
  return output;
}

std::string Shell(const std::string& command) {
  int status = 0;
  std::string output = Shell(command, status);
  EXPECT_EQ(status, 0) << command << "\n" << output;
  return output;
}

mode_t Mode(const std::filesystem::path& file) {
  struct stat info {};
  EXPECT_EQ(::stat(file.c_str(), &info), 0) << file;
  return info.st_mode & 07777;
}

// ---- FillEmptyIniValues ---------------------------------------------------------------------------

TEST(FillEmptyIniValuesTest, FillsEmptyKeysAndKeepsSetOnesAndEveryOtherLine) {
  const std::string text =
      "; comment\n[SERVER]\nPORT=80\n\n[cert]\n; files\nROOTCERT=\n scert = "
      "mine.pem\nRSAKEY=\"\"\n[OTHER]\nX=1\n";
  const std::string result = FillEmptyIniValues(
      text, "CERT",
      {{"ROOTCERT", "certs/ca.pem"}, {"SCERT", "certs/server.pem"}, {"RSAKEY", "certs/server.key"}});
  EXPECT_EQ(result,
            "; comment\n[SERVER]\nPORT=80\n\n[cert]\n; files\nROOTCERT=certs/ca.pem\n scert = mine.pem\n"
            "RSAKEY=certs/server.key\n[OTHER]\nX=1\n");
}

TEST(FillEmptyIniValuesTest, MissingKeysGoAfterTheSectionsLastEntry) {
  const std::string result = FillEmptyIniValues("[CERT]\nROOTCERT=a.pem\n\n[SERVER]\nPORT=1\n", "CERT",
                                                {{"SCERT", "s.pem"}, {"RSAKEY", "k"}});
  EXPECT_EQ(result, "[CERT]\nROOTCERT=a.pem\nSCERT=s.pem\nRSAKEY=k\n\n[SERVER]\nPORT=1\n");
  const TIniFile ini = TIniFile::FromText(result);
  EXPECT_EQ(ini.ReadString("CERT", "SCERT"), "s.pem");
  EXPECT_EQ(ini.ReadString("SERVER", "PORT"), "1");
}

TEST(FillEmptyIniValuesTest, MissingSectionIsAppended) {
  EXPECT_EQ(FillEmptyIniValues("[SERVER]\nPORT=1", "CERT", {{"ROOTCERT", "c"}}),
            "[SERVER]\nPORT=1\n\n[CERT]\nROOTCERT=c\n");
  EXPECT_EQ(FillEmptyIniValues("", "CERT", {{"ROOTCERT", "c"}}), "[CERT]\nROOTCERT=c\n");
}

TEST(FillEmptyIniValuesTest, KeepsWindowsLineEndings) {
  EXPECT_EQ(FillEmptyIniValues("[CERT]\r\nROOTCERT=\r\n", "CERT", {{"ROOTCERT", "c"}, {"SCERT", "s"}}),
            "[CERT]\r\nROOTCERT=c\r\nSCERT=s\r\n");
}

TEST(FillEmptyIniValuesTest, TheKeyThatTheReaderReadsIsTheOneDecided) {
  // The reader takes the first key of any section of that name: a later empty duplicate stays.
  const std::string result =
      FillEmptyIniValues("[CERT]\nSCERT=set.pem\n[CERT]\nSCERT=\n", "CERT", {{"SCERT", "new"}});
  EXPECT_EQ(result, "[CERT]\nSCERT=set.pem\n[CERT]\nSCERT=\n");
}

// ---- MakeCertificates -----------------------------------------------------------------------------

class MadeCertificates : public ::testing::Test {
 protected:
  void SetUp() override {
    names_.DnsNames = {"localhost", "testhost", "testhost.local"};
    names_.IpAddresses = {"127.0.0.1", "::1", "192.0.2.7"};
    made_ = MakeCertificates(names_, "testhost");
    home_.Write("ca.pem", made_.CACertificatePem);
    home_.Write("server.pem", made_.ServerCertificatePem);
    home_.Write("server.key", made_.ServerKeyPem, 0600);
  }
  std::string File(const char* name) const { return (home_.Path() / name).string(); }

  TempHome home_;
  TCertificateNames names_;
  TMadeCertificates made_;
};

TEST_F(MadeCertificates, ChainVerifiesForServerUse) {
  const std::string output = Shell("openssl verify -purpose sslserver -CAfile '" + File("ca.pem") + "' '" +
                                   File("server.pem") + "'");
  EXPECT_NE(output.find(": OK"), std::string::npos) << output;
  // Every name and address checks against the certificate.
  for (const char* host : {"localhost", "testhost", "testhost.local"}) {
    EXPECT_EQ(Shell("openssl verify -verify_hostname " + std::string(host) + " -CAfile '" + File("ca.pem") +
                    "' '" + File("server.pem") + "'")
                      .find(": OK") != std::string::npos,
              true)
        << host;
  }
  for (const char* address : {"127.0.0.1", "::1", "192.0.2.7"}) {
    EXPECT_NE(Shell("openssl verify -verify_ip " + std::string(address) + " -CAfile '" + File("ca.pem") +
                    "' '" + File("server.pem") + "'")
                  .find(": OK"),
              std::string::npos)
        << address;
  }
  int status = 0;
  Shell("openssl verify -verify_hostname other.example -CAfile '" + File("ca.pem") + "' '" +
            File("server.pem") + "'",
        status);
  EXPECT_NE(status, 0);
}

TEST_F(MadeCertificates, EcdsaP256Sha256For825DaysWithTheExtensionsOfEachRole) {
  const std::string server = Shell("openssl x509 -noout -text -in '" + File("server.pem") + "'");
  EXPECT_NE(server.find("Signature Algorithm: ecdsa-with-SHA256"), std::string::npos) << server;
  EXPECT_NE(server.find("Public-Key: (256 bit)"), std::string::npos);
  EXPECT_NE(server.find("NIST CURVE: P-256"), std::string::npos);
  EXPECT_NE(server.find("CA:FALSE"), std::string::npos);
  EXPECT_NE(server.find("TLS Web Server Authentication"), std::string::npos);
  EXPECT_NE(server.find("DNS:localhost, DNS:testhost, DNS:testhost.local, IP Address:127.0.0.1, "
                        "IP Address:0:0:0:0:0:0:0:1, IP Address:192.0.2.7"),
            std::string::npos)
      << server;
  EXPECT_NE(server.find("Subject: O = httpserver, CN = testhost"), std::string::npos);
  const std::string ca = Shell("openssl x509 -noout -text -in '" + File("ca.pem") + "'");
  EXPECT_NE(ca.find("CA:TRUE, pathlen:0"), std::string::npos) << ca;
  EXPECT_NE(ca.find("Certificate Sign, CRL Sign"), std::string::npos);
  EXPECT_NE(ca.find("NIST CURVE: P-256"), std::string::npos);
  EXPECT_TRUE(
      std::regex_search(ca, std::regex("Subject: O = httpserver, OU = testhost, CN = httpserver local CA "
                                       "\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d")))
      << ca;

  // The whole span is 825 days, for both.
  for (const char* name : {"ca.pem", "server.pem"}) {
    const std::string dates =
        Shell("openssl x509 -noout -startdate -enddate -dateopt iso_8601 -in '" + File(name) + "'");
    std::smatch match;
    ASSERT_TRUE(std::regex_search(dates, match, std::regex("notBefore=(.+)\nnotAfter=(.+)\n"))) << dates;
    const std::string span = Shell("echo $(( ($(date -u -d '" + match[2].str() + "' +%s) - $(date -u -d '" +
                                   match[1].str() + "' +%s)) / 86400 ))");
    EXPECT_EQ(span, "825\n") << dates;
  }
  EXPECT_TRUE(std::regex_match(made_.NotAfter, std::regex(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d GMT)")))
      << made_.NotAfter;
}

TEST_F(MadeCertificates, KeyBelongsToTheCertificateAndFingerprintIsTheCAs) {
  EXPECT_EQ(Shell("openssl pkey -pubout -in '" + File("server.key") + "'"),
            Shell("openssl x509 -noout -pubkey -in '" + File("server.pem") + "'"));
  EXPECT_EQ(made_.ServerKeyPem.rfind("-----BEGIN PRIVATE KEY-----", 0), 0u);
  const std::string fingerprint =
      Shell("openssl x509 -noout -fingerprint -sha256 -in '" + File("ca.pem") + "'");
  EXPECT_EQ(fingerprint, "sha256 Fingerprint=" + made_.CAFingerprint + "\n");
  EXPECT_TRUE(std::regex_match(made_.CAFingerprint, std::regex("([0-9A-F]{2}:){31}[0-9A-F]{2}")));
}

TEST_F(MadeCertificates, EveryRunMakesANewCAAndSerials) {
  const TMadeCertificates again = MakeCertificates(names_, "testhost");
  EXPECT_NE(again.CAFingerprint, made_.CAFingerprint);
  home_.Write("again.pem", again.ServerCertificatePem);
  EXPECT_NE(Shell("openssl x509 -noout -serial -in '" + File("server.pem") + "'"),
            Shell("openssl x509 -noout -serial -in '" + File("again.pem") + "'"));
  // The first CA does not vouch for the second server certificate.
  int status = 0;
  Shell("openssl verify -CAfile '" + File("ca.pem") + "' '" + File("again.pem") + "'", status);
  EXPECT_NE(status, 0);
}

TEST(HostCertificateNamesTest, LocalhostAndLoopbackAddressesAlwaysEachOnce) {
  const TCertificateNames names = HostCertificateNames();
  ASSERT_FALSE(names.DnsNames.empty());
  EXPECT_EQ(names.DnsNames[0], "localhost");
  EXPECT_EQ(std::count(names.IpAddresses.begin(), names.IpAddresses.end(), "127.0.0.1"), 1);
  EXPECT_EQ(std::count(names.IpAddresses.begin(), names.IpAddresses.end(), "::1"), 1);
  for (const std::string& name : names.DnsNames)
    EXPECT_EQ(std::count(names.DnsNames.begin(), names.DnsNames.end(), name), 1);
}

// ---- MakeHomeCertificates -------------------------------------------------------------------------

class CertificateHome : public ::testing::Test {
 protected:
  bool Make() {
    lines_.clear();
    return MakeHomeCertificates(home_.Path().string(),
                                [this](const std::string& line) { lines_.push_back(line); });
  }
  std::string Joined() const {
    std::string text;
    for (const std::string& line : lines_) text += line + "\n";
    return text;
  }
  TempHome home_;
  std::vector<std::string> lines_;
};

TEST_F(CertificateHome, MakesTheFilesFillsTheEmptyKeysAndLogsTheFingerprint) {
  home_.Write("IP_A.INI",
              "[SERVER]\nWEBROOT=www\n\n[CERT]\n; made by --make-cert\nROOTCERT=\nSCERT=\nRSAKEY=\n");
  ASSERT_TRUE(Make()) << Joined();
  const std::filesystem::path certs = home_.Path() / "certs";
  EXPECT_EQ(Mode(certs / "server.key"), 0600u);
  EXPECT_EQ(Mode(certs / "server.pem"), 0644u);
  EXPECT_EQ(Mode(certs / "ca.pem"), 0644u);
  EXPECT_EQ(ReadWholeFile(home_.Path() / "IP_A.INI"),
            "[SERVER]\nWEBROOT=www\n\n[CERT]\n; made by "
            "--make-cert\nROOTCERT=certs/ca.pem\nSCERT=certs/server.pem\n"
            "RSAKEY=certs/server.key\n");
  EXPECT_EQ(Mode(home_.Path() / "IP_A.INI"), 0644u);

  const std::string fingerprint =
      Shell("openssl x509 -noout -fingerprint -sha256 -in '" + (certs / "ca.pem").string() + "'");
  const std::string expected = "CA SHA-256 fingerprint: " + fingerprint.substr(fingerprint.find('=') + 1);
  EXPECT_NE(Joined().find(expected), std::string::npos) << Joined();
  EXPECT_NE(
      Joined().find("Made the private key " + (certs / "server.key").string() + " (readable by you alone)."),
      std::string::npos);
  EXPECT_NE(
      Joined().find("IP_A.INI: set ROOTCERT=certs/ca.pem, SCERT=certs/server.pem, RSAKEY=certs/server.key."),
      std::string::npos);
  EXPECT_NE(Shell("openssl verify -CAfile '" + (certs / "ca.pem").string() + "' '" +
                  (certs / "server.pem").string() + "'")
                .find(": OK"),
            std::string::npos);
}

TEST_F(CertificateHome, KeysThatAreSetNameTheFilesAndStay) {
  const std::string config = "[CERT]\nROOTCERT=tls/my-ca.pem\nSCERT=\nRSAKEY=tls/key.pem\n";
  home_.Write("IP_A.INI", config);
  ASSERT_TRUE(Make()) << Joined();
  EXPECT_TRUE(std::filesystem::exists(home_.Path() / "tls/my-ca.pem"));
  EXPECT_TRUE(std::filesystem::exists(home_.Path() / "tls/key.pem"));
  EXPECT_TRUE(std::filesystem::exists(home_.Path() / "certs/server.pem"));
  EXPECT_EQ(ReadWholeFile(home_.Path() / "IP_A.INI"),
            "[CERT]\nROOTCERT=tls/my-ca.pem\nSCERT=certs/server.pem\nRSAKEY=tls/key.pem\n");
}

TEST_F(CertificateHome, ExistingFilesAreNeverOverwritten) {
  home_.Write("IP_A.INI", "[CERT]\nROOTCERT=\nSCERT=\nRSAKEY=\n");
  home_.Write("certs/server.pem", "old certificate");
  EXPECT_FALSE(Make());
  EXPECT_NE(Joined().find("Making the certificates failed: " + (home_.Path() / "certs/server.pem").string() +
                          " exists already (SCERT)"),
            std::string::npos)
      << Joined();
  EXPECT_EQ(ReadWholeFile(home_.Path() / "certs/server.pem"), "old certificate");
  EXPECT_FALSE(std::filesystem::exists(home_.Path() / "certs/ca.pem"));
  EXPECT_FALSE(std::filesystem::exists(home_.Path() / "certs/server.key"));
  EXPECT_EQ(ReadWholeFile(home_.Path() / "IP_A.INI"), "[CERT]\nROOTCERT=\nSCERT=\nRSAKEY=\n");

  // After a success, a second run changes nothing either.
  std::filesystem::remove(home_.Path() / "certs/server.pem");
  ASSERT_TRUE(Make()) << Joined();
  const std::string key = ReadWholeFile(home_.Path() / "certs/server.key");
  EXPECT_FALSE(Make());
  EXPECT_EQ(ReadWholeFile(home_.Path() / "certs/server.key"), key);
}

TEST_F(CertificateHome, AHomeWithoutConfigurationMakesNothing) {
  EXPECT_FALSE(Make());
  EXPECT_NE(Joined().find("IP_A.INI not found"), std::string::npos) << Joined();
  EXPECT_FALSE(std::filesystem::exists(home_.Path() / "certs"));
}

}  // namespace
}  // namespace httpserver
