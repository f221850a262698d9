// The executable as an installed program (a copy in a folder without IP_A.INI): the configuration
// made in $XDG_CONFIG_HOME/httpserver on the first run and reused later, --make-cert's chain used
// by curl over HTTPS, and --version and --help.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <regex>

#include "support/EnvironmentGuard.h"
#include "support/HeadlessServer.h"

namespace httpserver::testing {
namespace {

// Runs a copied executable as a child process and checks what it prints, returns, serves and
// leaves on disk. The fixture points the home and configuration variables into a scratch folder,
// so children inherit them and everything they make lands there. Tests that need a made
// configuration run --make-cert first, because that run ends by itself, then swap the default
// ports for free ones before starting a server. The last test needs no fixture, as it looks at
// command-line handling alone.
void Write(const std::filesystem::path& file, const std::string& text) {
  std::filesystem::create_directories(file.parent_path());
  std::ofstream(file, std::ios::binary) << text;
}

/// A copy of the executable in bin/ (beside no IP_A.INI), with HOME and XDG_CONFIG_HOME in the
/// scratch folder.
class InstalledHome : public ::testing::Test {
 protected:
  // Leaves config_ uncreated, so the first run finds no configuration and has to make it.
  InstalledHome()
      : home_(scratch_.Path() / "home"),
        config_(scratch_.Path() / "config" / "httpserver"),
        binary_(scratch_.Path() / "bin" / "httpserver"),
        homeGuard_("HOME", home_.string()),
        xdgGuard_("XDG_CONFIG_HOME", (scratch_.Path() / "config").string()) {
    std::filesystem::create_directories(home_);
    std::filesystem::create_directories(binary_.parent_path());
    // The target folder must exist by now. Without an error_code argument a failed copy throws, so
    // no test goes on without its executable.
    std::filesystem::copy_file(HTTPSERVER_BINARY, binary_);
  }

  // The list is taken by value because the program's path is put in front of it. The result is the
  // exit status: 0 for success, 1 where --make-cert fails.
  int Run(std::vector<std::string> arguments, std::string& output) {
    arguments.insert(arguments.begin(), binary_.string());
    return RunProgram(arguments, output);
  }
  /// Points the made IP_A.INI at loopback and free ports.
  void UseLoopbackPorts() {
    // Call this only after a run has made IP_A.INI, and before a server starts, since it rewrites
    // that file.
    port_ = FreeLoopbackPort();
    sslPort_ = FreeLoopbackPort();
    std::string text = ReadWholeFile(config_ / "IP_A.INI");
    // The newlines on both sides tie each pattern to a whole line, so PORT cannot match the tail
    // of an SSLPORT line. A match consumes both newlines and the replacement puts them back, which
    // lets the next pass match a neighbouring line. A pattern that finds nothing leaves the text
    // as it was.
    text = std::regex_replace(text, std::regex("\nHOST=\n"), "\nHOST=127.0.0.1\n");
    text = std::regex_replace(text, std::regex("\nPORT=8080\n"), "\nPORT=" + std::to_string(port_) + "\n");
    text = std::regex_replace(text, std::regex("\nSSLPORT=8443\n"),
                              "\nSSLPORT=" + std::to_string(sslPort_) + "\n");
    Write(config_ / "IP_A.INI", text);
  }

  // Declaration order matters: members are initialised from top to bottom, so the scratch folder
  // comes before the paths built from it, and the paths before the guards that use them.
  TempHome scratch_;
  std::filesystem::path home_;
  std::filesystem::path config_;
  std::filesystem::path binary_;
  EnvironmentGuard homeGuard_;
  EnvironmentGuard xdgGuard_;
  // Both ports stay 0 until UseLoopbackPorts has run.
  int port_ = 0;
  int sslPort_ = 0;
};

TEST_F(InstalledHome, MakeCertOnTheFirstRunMakesConfigurationAndAChainCurlTrusts) {
  std::string output;
  ASSERT_EQ(Run({"--make-cert"}, output), 0) << output;
  // The first run made the configuration, logged where, then made the certificates.
  EXPECT_NE(output.find("Made the configuration folder " + config_.string() + ".\n"), std::string::npos)
      << output;
  EXPECT_NE(output.find("Made " + (config_ / "IP_A.INI").string() + ": web root " +
                        (home_ / "Public").string() + ", PORT 8080, SSLPORT 8443.\n"),
            std::string::npos)
      << output;
  EXPECT_NE(output.find("Made " + (config_ / "secrets.ini").string() +
                        " (readable by you alone, no credentials).\n"),
            std::string::npos);
  EXPECT_NE(output.find("Home folder: " + config_.string() + " (IP_A.INI and secrets.ini).\n"),
            std::string::npos);
  struct stat info {};
  ASSERT_EQ(::stat((config_ / "secrets.ini").c_str(), &info), 0);
  // The mask drops the file type bits and leaves the permissions; 0600 is read and write for the
  // owner alone.
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat((config_ / "certs" / "server.key").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);

  // The fingerprint printed is the CA's, as openssl computes it.
  std::string fingerprint;
  ASSERT_EQ(RunProgram({"openssl", "x509", "-noout", "-fingerprint", "-sha256", "-in",
                        (config_ / "certs/ca.pem").string()},
                       fingerprint),
            0);
  // openssl prints a label, "=" and the hex pairs, so the text after "=" is compared. Its final
  // newline is kept, which means the fingerprint must also end its line in the program's output.
  EXPECT_NE(output.find("CA SHA-256 fingerprint: " + fingerprint.substr(fingerprint.find('=') + 1)),
            std::string::npos)
      << output << fingerprint;
  std::string verified;
  EXPECT_EQ(RunProgram({"openssl", "verify", "-CAfile", (config_ / "certs/ca.pem").string(),
                        (config_ / "certs/server.pem").string()},
                       verified),
            0)
      << verified;

  // The second start reuses the configuration: nothing is made, and HTTPS serves ~/Public with the
  // certificate that curl checks against the made CA.
  UseLoopbackPorts();
  // Taken after the ports were edited, so the comparison at the end shows that the server left the
  // user's changes alone.
  const std::string config = ReadWholeFile(config_ / "IP_A.INI");
  Write(home_ / "Public" / "hello.txt", "hello from Public");
  HeadlessServer server({binary_.string(), "--headless", "--ssl"});
  ASSERT_TRUE(server.WaitUntilListening()) << server.Stderr();
  const auto lines = server.Lines();
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines[0], "Home folder: " + config_.string() + " (IP_A.INI and secrets.ini).");
  // rfind with position 0 can match only at the start of the line: it gives 0 for a line beginning
  // with "Made " and npos for any other.
  for (const std::string& line : lines) EXPECT_NE(line.rfind("Made ", 0), 0u) << line;
  const std::string port = std::to_string(sslPort_);
  std::string body;
  EXPECT_EQ(RunProgram({"curl", "-s", "--max-time", "20", "--noproxy", "*", "--resolve",
                        "localhost:" + port + ":127.0.0.1", "--cacert", (config_ / "certs/ca.pem").string(),
                        "https://localhost:" + port + "/hello.txt"},
                       body),
            0);
  EXPECT_EQ(body, "hello from Public");
  // The address is in the certificate too.
  EXPECT_EQ(RunProgram({"curl", "-s", "--max-time", "20", "--noproxy", "*", "--cacert",
                        (config_ / "certs/ca.pem").string(), "https://127.0.0.1:" + port + "/hello.txt"},
                       body),
            0);
  EXPECT_EQ(body, "hello from Public");
  EXPECT_EQ(server.Signal(SIGTERM), 0);
  EXPECT_EQ(ReadWholeFile(config_ / "IP_A.INI"), config);

  // A second --make-cert overwrites nothing.
  const std::string key = ReadWholeFile(config_ / "certs/server.key");
  EXPECT_EQ(Run({"--make-cert"}, output), 1);
  EXPECT_NE(output.find("exists already"), std::string::npos) << output;
  // The exit status alone would not show a key replaced before the failure, so the contents are
  // compared.
  EXPECT_EQ(ReadWholeFile(config_ / "certs/server.key"), key);
}

TEST_F(InstalledHome, PlainSecondStartServesPublicOverHTTP) {
  std::string output;
  ASSERT_EQ(Run({"--make-cert"}, output), 0) << output;  // the first run, without a listener
  UseLoopbackPorts();
  Write(home_ / "Public" / "index.html", "<p>public</p>");
  HeadlessServer server({binary_.string(), "--headless"});
  ASSERT_TRUE(server.WaitUntilListening()) << server.Stderr();
  const HttpResponse response = Request(port_, "GET", "/");
  EXPECT_EQ(response.Status, 200);
  EXPECT_EQ(response.Body, "<p>public</p>");
  // The pattern has no end anchor, as the log line goes on after the path.
  EXPECT_TRUE(server.WaitForLine("^Serving file " + (home_ / "Public" / "index.html").string()));
  EXPECT_EQ(server.Signal(SIGTERM), 0);
}

TEST_F(InstalledHome, AnIniBesideTheExecutableIsUsedAndNothingIsMade) {
  const int port = FreeLoopbackPort();
  Write(binary_.parent_path() / "IP_A.INI",
        "[SERVER]\nWEBROOT=www\nHOST=127.0.0.1\nPORT=" + std::to_string(port) + "\n");
  Write(binary_.parent_path() / "www" / "index.html", "beside");
  HeadlessServer server({binary_.string(), "--headless"});
  ASSERT_TRUE(server.WaitUntilListening()) << server.Stderr();
  EXPECT_EQ(Request(port, "GET", "/").Body, "beside");
  EXPECT_EQ(server.Signal(SIGTERM), 0);
  EXPECT_EQ(server.Lines()[0].rfind("OpenSSLVersion is: ", 0), 0u);
  // Checks the parent of config_, so even an empty configuration folder would fail the test.
  EXPECT_FALSE(std::filesystem::exists(scratch_.Path() / "config"));
  EXPECT_FALSE(std::filesystem::exists(home_ / "Public"));
}

TEST_F(InstalledHome, WithoutOpenSSLMakeCertFailsAndMakesNoCertificate) {
  // Set before the run, because the child takes its environment when it starts.
  const EnvironmentGuard unavailable("HTTPSERVER_TEST_OPENSSL_UNAVAILABLE", "1");
  std::string output;
  EXPECT_EQ(Run({"--make-cert"}, output), 1);
  EXPECT_NE(output.find("Making the certificates failed: the OpenSSL 3 libraries"), std::string::npos)
      << output;
  EXPECT_FALSE(std::filesystem::exists(config_ / "certs"));
  // The configuration itself is still made, but ROOTCERT stays empty instead of naming a
  // certificate that does not exist.
  EXPECT_NE(ReadWholeFile(config_ / "IP_A.INI").find("\nROOTCERT=\n"), std::string::npos);
}

TEST_F(InstalledHome, VersionNamesTheOpenSSLThatWouldBeLoaded) {
  std::string output;
  ASSERT_EQ(Run({"--version"}, output), 0);
  // regex_match has to cover the whole output, so any extra line fails. "httpserver 1.2.3" would
  // fit the first line.
  EXPECT_TRUE(std::regex_match(output, std::regex("httpserver \\d+\\.\\d+\\.\\d+\nOpenSSL: OpenSSL 3\\S* .+ "
                                                  "\\([0-9A-F]{9}\\) from /\\S*libcrypto\\.so\\.3\n")))
      << output;
  // Created only after the first run, which had to see the real library.
  const EnvironmentGuard unavailable("HTTPSERVER_TEST_OPENSSL_UNAVAILABLE", "1");
  ASSERT_EQ(Run({"--version"}, output), 0);
  EXPECT_NE(output.find("\nOpenSSL: not available"), std::string::npos) << output;
  // --version makes no configuration.
  EXPECT_FALSE(std::filesystem::exists(scratch_.Path() / "config"));
}

TEST(CommandLineTest, HelpListsEveryOption) {
  std::string output;
  ASSERT_EQ(RunProgram({HTTPSERVER_BINARY, "--help"}, output), 0);
  for (const char* option :
       {"--headless", "--home DIR", "--auth", "--sessions", "--no-log", "--ssl", "--ssl-v3", "--test-timer",
        "--listing", "--hidden", "--make-cert", "-h, --help", "--version"}) {
    // The leading newline and indent find the option's own line, and the trailing space keeps
    // "--ssl" from being satisfied by "--ssl-v3".
    EXPECT_NE(output.find(std::string("\n  ") + option + " "), std::string::npos) << option << "\n" << output;
  }
  // Combining the two options is a usage error with status 2, distinct from the 1 of a --make-cert
  // that failed.
  EXPECT_EQ(RunProgram({HTTPSERVER_BINARY, "--make-cert", "--ssl"}, output), 2);
}

}  // namespace
}  // namespace httpserver::testing
