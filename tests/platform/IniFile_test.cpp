/*
 * Checks how INI text is read: section and key lookup, trimming, quotes, the length limit and
 * defaults, then the random text generator. The INI tests parse literal text, apart from one that
 * opens a missing path and expects it to behave like an empty file.
 */
#include "platform/IniFile.h"

#include <gtest/gtest.h>

#include <set>

#include "platform/Random.h"

namespace httpserver {
namespace {

TEST(TIniFile, SectionsKeysQuotesAndLimits) {
  const std::string long_value(3000, 'v');
  const TIniFile ini = TIniFile::FromText(
      "; comment\r\n[Server]\r\n  WebRoot =  www  \r\nPORT=\"8080\"\nHOST='a b'\nquote=\"x'\n"
      "[CERT]\nlong=" +
      long_value + "\nempty=\n");
  EXPECT_EQ(ini.ReadString("SERVER", "webroot"), "www");
  EXPECT_EQ(ini.ReadString("server", "PORT"), "8080");
  EXPECT_EQ(ini.ReadString("SERVER", "HOST"), "a b");
  EXPECT_EQ(ini.ReadString("SERVER", "QUOTE"), "\"x'");  // quotes that do not match stay
  EXPECT_EQ(ini.ReadString("CERT", "long").size(), TIniFile::kMaxValueLength);
  // A key that is present but empty gives its empty value; the default is for absent keys only.
  EXPECT_EQ(ini.ReadString("CERT", "empty", "fallback"), "");
  EXPECT_EQ(ini.ReadString("CERT", "PORT", "fallback"), "fallback");
  EXPECT_EQ(ini.ReadString("MISSING", "x"), "");
  EXPECT_TRUE(ini.SectionExists("cert"));
}

TEST(TIniFile, ReadSectionKeepsOrderAndRepeatedKeys) {
  const TIniFile ini = TIniFile::FromText("[ACCESS]\n/ = *:r\n/inbox=*:w, alice:rwd\n/ = +:r\n[other]\nx=1\n");
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"/", "*:r"}, {"/inbox", "*:w, alice:rwd"}, {"/", "+:r"}};
  // Looking up by key would hide the second "/" entry, so the section is compared as an ordered
  // list.
  EXPECT_EQ(ini.ReadSection("access"), expected);
  EXPECT_TRUE(ini.ReadSection("missing").empty());
}

TEST(TIniFile, MissingFileReadsEmpty) {
  const TIniFile ini("/nonexistent/IP_A.INI");
  EXPECT_EQ(ini.ReadString("SERVER", "PORT"), "");
  EXPECT_FALSE(ini.SectionExists("SERVER"));
}

TEST(SecureRandom, DrawsFromTheWholeAlphabet) {
  const std::string alphabet = "qwertzuiopasdfghjklyxcvbnmQWERTZUIOPASDFGHJKLYXCVBNM1234567890";
  std::set<char> seen;
  for (int i = 0; i < 200; ++i) {
    const std::string id = SecureRandomText(alphabet, 15);
    ASSERT_EQ(id.size(), 15u);
    seen.insert(id.begin(), id.end());
  }
  // 200 texts of 15 characters make 3000 draws over 62 characters, about 48 for each, so one
  // missing by chance is practically impossible.
  EXPECT_EQ(seen.size(), alphabet.size());
  EXPECT_NE(SecureRandomText(alphabet, 15), SecureRandomText(alphabet, 15));
}

}  // namespace
}  // namespace httpserver
