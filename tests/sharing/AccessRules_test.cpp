/*
 * Checks how TAccessRules turns lines of folder and "who:rights" entries into an answer for one
 * user and one path. The tests parse a small table or take a Default, then ask for the rights as
 * text through RightsText or for a single right bit. An absent user stands for a request without
 * credentials. Parsing normalises folders and merges repeated ones, and it throws
 * EAccessRulesError on a malformed line.
 */
#include "app/sharing/AccessRules.h"

#include <gtest/gtest.h>

namespace httpserver {
namespace {

using TLines = std::vector<std::pair<std::string, std::string>>;

// Two tests share this table, so a change here shifts the expectations of both. "/team/" ends in a
// slash to show that it still governs "/team/x" and gives way to "/team/archive".
const TLines kExample = {
    {"/", "*:r"},
    {"/inbox", "*:w, alice:rwd"},
    {"/team/", "+:rw, bob:r, *:-"},
    {"/team/archive", "carol:rwd"},
};

TEST(TAccessRules, DeepestListedFolderDecidesThenUserThenPlusThenAnyone) {
  const TAccessRules rules = TAccessRules::Parse(kExample);
  const std::optional<std::string> nobody;
  struct TCase {
    std::optional<std::string> user;
    const char* path;
    const char* rights;
  };
  const TCase cases[] = {
      {nobody, "/", "r"},
      {nobody, "/photo.jpg", "r"},
      {"alice", "/photo.jpg", "r"},
      {nobody, "/inbox", "w"},
      {nobody, "/inbox/a/b.txt", "w"},
      {"alice", "/inbox/a.txt", "rwd"},
      {"bob", "/inbox/a.txt", "w"},     // no own entry, no "+": "*"
      {nobody, "/inboxes/a.txt", "r"},  // not below /inbox
      {nobody, "/team/x", "-"},
      {"dave", "/team/x", "rw"},  // any user with accepted credentials
      {"bob", "/team/x", "r"},    // the own entry wins over "+"
      {"carol", "/team/archive/old.zip", "rwd"},
      {"dave", "/team/archive/old.zip", "-"},  // the deepest folder lists neither dave nor "+"
  };
  for (const TCase& c : cases) {
    EXPECT_EQ(RightsText(rules.RightsOf(c.user, c.path)), c.rights)
        << (c.user ? *c.user : "(nobody)") << " at " << c.path;
  }
}

// Default differs only in whether anyone may also add ("r" or "rw"), and it does not count as a
// list of rules.
TEST(TAccessRules, DefaultAndUnlistedPathsKeepReading) {
  EXPECT_EQ(RightsText(TAccessRules::Default(false).RightsOf(std::nullopt, "/a")), "r");
  EXPECT_EQ(RightsText(TAccessRules::Default(true).RightsOf(std::nullopt, "/a")), "rw");
  EXPECT_FALSE(TAccessRules::Default(true).Listed());
  // Rules for one folder leave the rest of the site as it was: readable by anyone.
  const TAccessRules rules = TAccessRules::Parse({{"/drop", "*:w"}});
  EXPECT_EQ(RightsText(rules.RightsOf(std::nullopt, "/other/file")), "r");
  EXPECT_EQ(RightsText(rules.RightsOf(std::nullopt, "/drop/file")), "w");
}

// The question is whether logging in could help at all. At "/" the only entry is "*:r", so no
// credentials add anything, while at "/team/x" the "+" entry gives rw but no delete.
TEST(TAccessRules, CredentialsCouldGrantOnlyWhereAUserHasTheRight) {
  const TAccessRules rules = TAccessRules::Parse(kExample);
  EXPECT_TRUE(rules.CredentialsCouldGrant("/inbox/a", kRightDelete));  // alice
  EXPECT_TRUE(rules.CredentialsCouldGrant("/inbox/a", kRightRead));    // alice
  EXPECT_FALSE(rules.CredentialsCouldGrant("/", kRightAdd));           // nobody may add there
  EXPECT_TRUE(rules.CredentialsCouldGrant("/team/x", kRightAdd));      // "+"
  EXPECT_FALSE(rules.CredentialsCouldGrant("/team/x", kRightDelete));
  EXPECT_FALSE(TAccessRules::Default(true).CredentialsCouldGrant("/a", kRightDelete));
}

// "/pub/other" has no listed folder below it, so alice's rwd on "/pub" decides. Removing "/pub"
// would take "/pub/keep" along, where she has only r.
TEST(TAccessRules, RemovingAFolderNeedsTheRightInEveryListedFolderBelow) {
  const TAccessRules rules = TAccessRules::Parse({{"/pub", "alice:rwd"}, {"/pub/keep", "alice:r"}});
  EXPECT_TRUE(rules.GrantsThroughout("alice", "/pub/other", kRightDelete));
  EXPECT_FALSE(rules.GrantsThroughout("alice", "/pub", kRightDelete));
  EXPECT_FALSE(rules.GrantsThroughout("alice", "/pub/keep", kRightDelete));
}

// All three lines name "/a/b". For "*" the last entry wins (r, then rw, then -), while alice's
// entry survives the third line, which does not mention her. The upper-case D reads as d.
TEST(TAccessRules, FoldersNormalisedAndRepeatedLinesMerged) {
  const TAccessRules rules =
      TAccessRules::Parse({{"//a/./b/", "*:r"}, {"/a/b", "*:rw,  alice : D"}, {"/a/b", "*:-"}});
  EXPECT_EQ(RightsText(rules.RightsOf(std::nullopt, "/a/b/c")), "-");
  EXPECT_EQ(RightsText(rules.RightsOf("alice", "/a/b")), "d");
}

TEST(TAccessRules, MalformedLinesAreRefused) {
  const TLines bad[] = {
      {{"inbox", "*:r"}},     // not absolute
      {{"/a/../b", "*:r"}},   // ".."
      {{"/", "alice"}},       // no rights
      {{"/", "alice:"}},      // empty rights
      {{"/", "alice:rx"}},    // unknown letter
      {{"/", ":r"}},          // no who
      {{"/", "al ice:r"}},    // a blank in a name
      {{"/", "*:r,,bob:r"}},  // an empty entry
  };
  for (const TLines& lines : bad) {
    EXPECT_THROW(TAccessRules::Parse(lines), EAccessRulesError) << lines[0].first << " = " << lines[0].second;
  }
}

}  // namespace
}  // namespace httpserver
