/*
 * Checks password hashes, text comparison and the loading of the secrets file. The file tests
 * write an INI file with a chosen mode, load it into a TSecrets and ask that object whether a name
 * and password match, so parsing and checking are tested together.
 */
#include "app/Secrets.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

namespace httpserver {
namespace {

// "secret" hashed by `openssl passwd -6 -salt 8SaltChars secret` and `openssl passwd -5 -salt abc secret`.
constexpr const char* kSha512Hash =
    "$6$8SaltChars$cbzI4GcSc0b3nYrECvRzMAKArg3/7YmDPown1MKNRzMQG9uDVYjrGoBTLSkCwO8rqZ30lDCHzIEYgpvz7NYOL.";
constexpr const char* kSha256Hash = "$5$abc$qsg6EHbUzHQzF1POlD7zUwBINSELQxypPaeDcZe6vH0";

TEST(SecretsTest, PasswordsAreCheckedAgainstCryptHashes) {
  EXPECT_TRUE(CheckPasswordHash("secret", kSha512Hash));
  EXPECT_TRUE(CheckPasswordHash("secret", kSha256Hash));
  EXPECT_FALSE(CheckPasswordHash("Secret", kSha512Hash));
  EXPECT_FALSE(CheckPasswordHash("", kSha512Hash));
  // The eight characters are "secret", a zero byte and "x". crypt reads a C string and would stop
  // at the zero byte, so without a check of its own the function would accept this longer
  // password.
  EXPECT_FALSE(CheckPasswordHash(std::string("secret\0x", 8), kSha512Hash));
  EXPECT_FALSE(CheckPasswordHash("secret", ""));
  EXPECT_FALSE(CheckPasswordHash("secret", "secret"));  // a clear-text value is not a hash
  EXPECT_FALSE(CheckPasswordHash("*0", "*0"));          // nor is crypt's failure token
}

TEST(SecretsTest, ConstantTimeEqualsComparesWholeTexts) {
  EXPECT_TRUE(ConstantTimeEquals("admin", "admin"));
  EXPECT_FALSE(ConstantTimeEquals("admin", "Admin"));
  // A text that merely begins with the other one must not count as equal.
  EXPECT_FALSE(ConstantTimeEquals("admin", "admin2"));
  EXPECT_FALSE(ConstantTimeEquals("", "a"));
  EXPECT_TRUE(ConstantTimeEquals("", ""));
}

// The process id in the file name keeps test processes that run at the same time apart.
class SecretsFileTest : public ::testing::Test {
 protected:
  SecretsFileTest()
      : file_(std::filesystem::temp_directory_path() /
              ("secrets_test_" + std::to_string(::getpid()) + ".ini")) {}
  ~SecretsFileTest() override { std::filesystem::remove(file_); }
  void Write(const std::string& text, mode_t mode) {
    // The temporary stream is closed at the end of this statement, so the text is on file before
    // the mode changes. Setting the mode explicitly makes it independent of the umask and of an
    // earlier Write.
    std::ofstream(file_) << text;
    ::chmod(file_.c_str(), mode);
  }
  std::filesystem::path file_;
};

TEST_F(SecretsFileTest, ReadsEveryKeyAndMatchesCredentials) {
  // Section and key names are matched without regard to case, blanks around the equals sign are
  // dropped, and so are the quotes around the hash.
  Write(std::string("[auth]\nUserName = admin\nPasswordHash=\"") + kSha512Hash +
            "\"\n[CERT]\nKEYPASSPHRASE=pass phrase\nEXPECTEDISSUER=Test CA\nEXPECTEDSUBJECTHOST=localhost\n",
        0600);
  const TSecrets secrets = TSecrets::Load(file_);
  EXPECT_TRUE(secrets.FileFound);
  EXPECT_FALSE(secrets.ReadableByOthers);
  EXPECT_EQ(secrets.UserName, "admin");
  EXPECT_EQ(secrets.KeyPassPhrase, "pass phrase");
  EXPECT_EQ(secrets.ExpectedIssuer, "Test CA");
  EXPECT_EQ(secrets.ExpectedSubjectHost, "localhost");
  ASSERT_TRUE(secrets.HasCredentials());
  EXPECT_TRUE(secrets.CredentialsMatch("admin", "secret"));
  // The user name, unlike the key names, is compared with its case.
  EXPECT_FALSE(secrets.CredentialsMatch("Admin", "secret"));
  EXPECT_FALSE(secrets.CredentialsMatch("admin", "wrong"));
  EXPECT_FALSE(secrets.CredentialsMatch("", ""));
}

TEST_F(SecretsFileTest, UsersBesideTheAuthUserEachLogInWithTheirOwnPassword) {
  // The alice line under [CERT] must not count as a user, and bob has no hash, so one entry
  // remains in Users.
  Write(std::string("[AUTH]\nUSERNAME=admin\nPASSWORDHASH=") + kSha512Hash +
            "\n[USERS]\nalice=" + kSha256Hash + "\nbob=\n[CERT]\nalice=" + kSha512Hash + "\n",
        0600);
  const TSecrets secrets = TSecrets::Load(file_);
  ASSERT_EQ(secrets.Users.size(), 1u);  // a user without a hash cannot log in
  EXPECT_TRUE(secrets.CredentialsMatch("admin", "secret"));
  EXPECT_TRUE(secrets.CredentialsMatch("alice", "secret"));
  EXPECT_FALSE(secrets.CredentialsMatch("alice", "wrong"));
  EXPECT_FALSE(secrets.CredentialsMatch("bob", ""));
  EXPECT_FALSE(secrets.CredentialsMatch("carol", "secret"));  // the stand-in hash admits nobody
  // This replaces the whole file. Without an [AUTH] section the users still count as credentials,
  // but an empty name must not match even with a correct password.
  Write(std::string("[USERS]\nalice=") + kSha256Hash + "\n", 0600);
  const TSecrets usersOnly = TSecrets::Load(file_);
  EXPECT_TRUE(usersOnly.HasCredentials());
  EXPECT_TRUE(usersOnly.CredentialsMatch("alice", "secret"));
  EXPECT_FALSE(usersOnly.CredentialsMatch("", "secret"));
}

TEST_F(SecretsFileTest, FileReadableByOthersIsReported) {
  // Read permission for the group alone or for others alone is enough to be reported.
  for (const mode_t mode : {0640, 0604}) {
    Write("[AUTH]\nUSERNAME=admin\n", mode);
    EXPECT_TRUE(TSecrets::Load(file_).ReadableByOthers) << std::oct << mode;
  }
}

TEST_F(SecretsFileTest, MissingFileOrHashMeansNoCredentials) {
  const TSecrets none = TSecrets::Load(file_.string() + ".missing");
  EXPECT_FALSE(none.FileFound);
  EXPECT_FALSE(none.HasCredentials());
  EXPECT_FALSE(none.CredentialsMatch("", ""));
  // A name without a hash gives no credentials, so an empty password must not pass for it.
  Write("[AUTH]\nUSERNAME=admin\n", 0600);
  const TSecrets userOnly = TSecrets::Load(file_);
  EXPECT_FALSE(userOnly.HasCredentials());
  EXPECT_FALSE(userOnly.CredentialsMatch("admin", ""));
}

}  // namespace
}  // namespace httpserver
