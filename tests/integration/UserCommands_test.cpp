// --add-user and --remove-user of the real executable: secrets.ini written with a yescrypt hash that
// the started server then accepts.
#include <crypt.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <memory>
#include <regex>

#include "support/HeadlessServer.h"

namespace httpserver::testing {
namespace {

class UserCommandsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The port goes into the configuration, and StatusWith builds its address from the same
    // number, so it has to be chosen before WriteConfig.
    port_ = FreeLoopbackPort();
    // An absolute web root is taken as it stands.
    home_.WriteConfig(std::to_string(port_), (home_.Path() / "www").string());
    home_.Write("www/index.html", "welcome");
    // A comment line and another section stand here before any user does; the first test later
    // finds them unchanged at the start of the file, with the mode still 0600.
    home_.Write("secrets.ini", "; kept\n[CERT]\nKEYPASSPHRASE=x\n", 0600);
  }
  int Run(const std::vector<std::string>& arguments, const std::string& input = "") {
    std::vector<std::string> argv = {HTTPSERVER_BINARY};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    argv.insert(argv.end(), {"--home", home_.Path().string()});
    std::string output;
    return RunProgram(argv, output, input);
  }
  // curl's own exit status is dropped. When no connection comes about, curl writes 000 as the
  // code, so a comparison with 200 or 401 still fails.
  std::string StatusWith(const std::string& credentials) const {
    std::string output;
    RunProgram({"curl", "-s", "--noproxy", "*", "-o", "/dev/null", "-w", "%{http_code}", "-u", credentials,
                "http://127.0.0.1:" + std::to_string(port_) + "/"},
               output);
    return output;
  }
  std::string Secrets() const { return ReadWholeFile(home_.Path() / "secrets.ini"); }

  TempHome home_;
  int port_ = 0;
};

TEST_F(UserCommandsTest, AddedUserLogsInWithAYescryptHashAndARemovedOneNoLonger) {
  ASSERT_EQ(Run({"--add-user", "alice"}, "pa55 w\xc3\xb6rd\n"), 0);
  std::smatch match;
  const std::string secrets = Secrets();
  ASSERT_TRUE(std::regex_search(secrets, match, std::regex("\nalice=(\\S+)\n"))) << secrets;
  const std::string hash = match[1];
  EXPECT_EQ(hash.rfind("$y$", 0), 0u) << hash;
  auto data = std::make_unique<crypt_data>();
  // The stored hash is passed as the setting: crypt_r reads method, cost and salt from its front,
  // so hashing the same password again has to give the same string. The line end sent on standard
  // input is not part of the password.
  const char* again = ::crypt_r("pa55 w\xc3\xb6rd", hash.c_str(), data.get());
  ASSERT_NE(again, nullptr);
  EXPECT_EQ(std::string(again), hash);
  EXPECT_EQ(secrets.rfind("; kept\n[CERT]\nKEYPASSPHRASE=x\n", 0), 0u);
  struct stat info {};
  ASSERT_EQ(::stat((home_.Path() / "secrets.ini").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);

  HeadlessServer server(home_.Path(), {"--auth"});
  ASSERT_TRUE(server.WaitUntilListening());
  EXPECT_EQ(StatusWith("alice:pa55 w\xc3\xb6rd"), "200");
  EXPECT_EQ(StatusWith("alice:pa55 word"), "401");
  // The running server picks the removal up by itself.
  ASSERT_EQ(Run({"--remove-user", "alice"}), 0);
  EXPECT_EQ(Secrets().find("alice"), std::string::npos);
  // The wait has to come before the next request, because the server notices the changed file in
  // its own time.
  ASSERT_TRUE(server.WaitForLine("^Users and access changed: 0 users", 10s));
  EXPECT_EQ(StatusWith("alice:pa55 w\xc3\xb6rd"), "401");
}

TEST_F(UserCommandsTest, RefusalsEndNonZeroAndChangeNothing) {
  const std::string before = Secrets();
  EXPECT_EQ(Run({"--add-user", "a:b"}, "pw\n"), 1);
  EXPECT_EQ(Run({"--add-user", "bob"}, ""), 1);    // no line at all
  EXPECT_EQ(Run({"--add-user", "bob"}, "\n"), 1);  // an empty password
  EXPECT_EQ(Run({"--remove-user", "carol"}), 1);
  // A command joined with a server switch ends with 2, while the refused names and passwords above
  // end with 1.
  EXPECT_EQ(Run({"--add-user", "bob", "--auth"}, "pw\n"), 2);
  EXPECT_EQ(Secrets(), before);
}

}  // namespace
}  // namespace httpserver::testing
