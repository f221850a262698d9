/*
 * Checks which user names are accepted, how passwords are hashed and verified, and how accounts
 * are added, changed and removed in a secrets file. The file tests write through SetUserPassword
 * and RemoveUser and then load the same path with TSecrets, so a change counts once it has reached
 * the disk. Their fixture starts from an empty folder named after the process id and removes it
 * afterwards.
 */
#include "app/UserAccounts.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "app/Secrets.h"

namespace httpserver {
namespace {

TEST(UserAccounts, NamesWithSeparatorsBlanksOrControlsAreRefused) {
  for (const char* good : {"alice", "Bob.Smith", "x_1-2", "\xc3\xa9lise"}) {
    EXPECT_EQ(UserNameFault(good), "") << good;
  }
  // The last entry passes its length, 3, because a plain literal would end at the NUL and test
  // just "a".
  for (const std::string& bad : std::initializer_list<std::string>{
           "", "a=b", "a:b", "a,b", "a b", "a\tb", "a\x7f", "[x", ";x", "#x", std::string("a\0b", 3)}) {
    EXPECT_NE(UserNameFault(bad), "") << bad;
  }
}

TEST(UserAccounts, HashesAreYescryptWithFreshSalts) {
  const std::string first = HashPassword("correct horse");
  const std::string second = HashPassword("correct horse");
  EXPECT_EQ(first.rfind("$y$", 0), 0u) << first;
  EXPECT_NE(first, second);
  EXPECT_TRUE(CheckPasswordHash("correct horse", first));
  EXPECT_FALSE(CheckPasswordHash("correct horsE", first));
  EXPECT_THROW(HashPassword(""), EUserAccountError);
  EXPECT_THROW(HashPassword(std::string("a\0b", 3)), EUserAccountError);
}

class UserAccountsFile : public testing::Test {
 protected:
  void SetUp() override {
    folder_ = std::filesystem::temp_directory_path() / ("useraccounts-" + std::to_string(::getpid()));
    // Process ids are reused, so a folder left by an aborted run could otherwise bring an old
    // secrets file into this test.
    std::filesystem::remove_all(folder_);
    std::filesystem::create_directories(folder_);
    file_ = (folder_ / "secrets.ini").string();
  }
  void TearDown() override { std::filesystem::remove_all(folder_); }
  std::string Read() const {
    std::ifstream in(file_, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
  }
  std::filesystem::path folder_;
  std::string file_;
};

TEST_F(UserAccountsFile, AddChangeRemoveKeepOtherSectionsAndMode0600) {
  std::ofstream(file_, std::ios::binary)
      << "; mine\r\n[CERT]\r\nKEYPASSPHRASE=pp\r\n[AUTH]\r\nUSERNAME=admin\r\n"
         "PASSWORDHASH=$6$x$y\r\n";
  ::chmod(file_.c_str(), 0644);
  SetUserPassword(file_, "alice", "one");
  SetUserPassword(file_, "bob", "two");
  SetUserPassword(file_, "alice", "three");
  TSecrets secrets = TSecrets::Load(file_);
  // The file was set to 0644 above, so this holds only if writing an account also tightened the
  // mode.
  EXPECT_FALSE(secrets.ReadableByOthers);
  EXPECT_EQ(secrets.KeyPassPhrase, "pp");
  // Three calls give two users: the second call for alice replaces her entry.
  ASSERT_EQ(secrets.Users.size(), 2u);
  EXPECT_TRUE(secrets.CredentialsMatch("alice", "three"));
  EXPECT_FALSE(secrets.CredentialsMatch("alice", "one"));
  EXPECT_TRUE(secrets.CredentialsMatch("bob", "two"));
  EXPECT_EQ(Read().rfind("; mine\r\n[CERT]\r\nKEYPASSPHRASE=pp\r\n", 0), 0u);
  EXPECT_EQ(Read().find("\n[USERS]") == std::string::npos, false);
  EXPECT_EQ(Read().find("one"), std::string::npos);

  EXPECT_THROW(SetUserPassword(file_, "Alice", "x"), EUserAccountError);  // the file's keys ignore case
  EXPECT_THROW(SetUserPassword(file_, "a b", "x"), EUserAccountError);
  // Removal compares letter case, so ALICE does not match alice, although adding Alice above is
  // refused as a clash.
  EXPECT_FALSE(RemoveUser(file_, "ALICE"));
  EXPECT_TRUE(RemoveUser(file_, "alice"));
  // admin stands in [AUTH], not [USERS]; removing it leaves UserName empty below.
  EXPECT_TRUE(RemoveUser(file_, "admin"));
  EXPECT_FALSE(RemoveUser(file_, "carol"));
  secrets = TSecrets::Load(file_);
  EXPECT_FALSE(secrets.CredentialsMatch("alice", "three"));
  EXPECT_TRUE(secrets.CredentialsMatch("bob", "two"));
  EXPECT_EQ(secrets.UserName, "");
  EXPECT_EQ(secrets.KeyPassPhrase, "pp");
}

TEST(UserAccounts, WipeClearsTheBuffer) {
  std::string text = "a password that is longer than the small-string buffer";
  // Taken before the wipe, so that the bytes the password occupied can be examined afterwards.
  const char* data = text.data();
  const std::size_t size = text.size();
  WipeText(text);
  EXPECT_TRUE(text.empty());
  EXPECT_EQ(text.data(), data);
  EXPECT_EQ(std::string(data, size), std::string(size, '\0'));
}

}  // namespace
}  // namespace httpserver
