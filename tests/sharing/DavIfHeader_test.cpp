#include "app/sharing/DavIfHeader.h"

#include <gtest/gtest.h>

#include <map>

namespace httpserver {
namespace {

const std::string kToken1 = "urn:uuid:181d4fae-7d8c-11d0-a765-00a0c91e6bf2";
const std::string kToken2 = "urn:uuid:58f202ac-22cf-11d1-b12d-002035b29092";

TIfCondition Token(std::string value, bool negated = false) {
  return {negated, false, std::move(value)};
}
TIfCondition ETag(std::string value, bool negated = false) {
  return {negated, true, std::move(value)};
}

TEST(ParseIfHeader, ReadsListsTagsNotAndEntityTags) {
  struct TCase {
    const char* text;
    TIfHeader parsed;
  };
  const TCase cases[] = {
      {"(<urn:uuid:181d4fae-7d8c-11d0-a765-00a0c91e6bf2>)", {false, {{"", {{{Token(kToken1)}}}}}}},
      // Two lists, a token and an entity tag in the first.
      {"(<urn:uuid:181d4fae-7d8c-11d0-a765-00a0c91e6bf2> [\"I am an ETag\"]) ([\"I am another ETag\"])",
       {false, {{"", {{{Token(kToken1), ETag("\"I am an ETag\"")}}, {{ETag("\"I am another ETag\"")}}}}}}},
      // Not before a token, with and without a blank, in any letter case.
      {"(Not <urn:uuid:181d4fae-7d8c-11d0-a765-00a0c91e6bf2> NOT<DAV:no-lock>)",
       {false, {{"", {{{Token(kToken1, true), Token("DAV:no-lock", true)}}}}}}},
      // Blanks and tabs wherever parts meet, none where they need not be.
      {" \t(  <DAV:no-lock>\t)(Not[W/\"x\"])  ",
       {false, {{"", {{{Token("DAV:no-lock")}}, {{ETag("W/\"x\"", true)}}}}}}},
      {"([ \"a]b\" ])", {false, {{"", {{{ETag("\"a]b\"")}}}}}}},  // "]" inside the quotes
      // Tagged: an absolute URI and an absolute path, one with two lists.
      {"<http://www.example.com/resource1> (<urn:uuid:181d4fae-7d8c-11d0-a765-00a0c91e6bf2> "
       "[W/\"A weak ETag\"]) ([\"strong ETag\"]) </b%20c>(Not <DAV:no-lock>)",
       {true,
        {{"http://www.example.com/resource1",
          {{{Token(kToken1), ETag("W/\"A weak ETag\"")}}, {{ETag("\"strong ETag\"")}}}},
         {"/b%20c", {{{Token("DAV:no-lock", true)}}}}}}},
  };
  for (const TCase& c : cases) {
    const std::optional<TIfHeader> parsed = ParseIfHeader(c.text);
    ASSERT_TRUE(parsed) << c.text;
    EXPECT_EQ(*parsed, c.parsed) << c.text;
  }
}

TEST(ParseIfHeader, RefusesMalformedHeaders) {
  const char* const cases[] = {
      "",
      "   ",
      "()",                                         // a list without conditions
      "(<DAV:no-lock>",                             // unclosed list
      "<DAV:no-lock>)",                             // a tag without a list
      "((<DAV:no-lock>))",                          // nested list
      "(<DAV:no-lock)",                             // missing >
      "(<>)",                                       // empty state token
      "(<no-scheme>)",                              // a state token is an absolute URI
      "(<urn:a b>)",                                // blank inside a Coded-URL
      "([\"open)",                                  // unclosed quote
      "([abc])",                                    // an entity tag needs its quotes
      "([\"a\" \"b\"])",                            // two tags in one bracket
      "([w/\"a\"])",                                // the weak prefix is case-sensitive
      "(Not)",                                      // Not without a condition
      "(Nota <DAV:no-lock>)",                       // garbage where Not may stand
      "(<DAV:no-lock>) garbage",                    // garbage after a list
      "(<DAV:no-lock>) , (<DAV:no-lock>)",          // lists are not comma-separated
      "(<DAV:no-lock>) </a> (<DAV:no-lock>)",       // untagged then tagged
      "</a> (<DAV:no-lock>) (<DAV:no-lock>) </b>",  // a tag without its list at the end
      "</a> (<DAV:no-lock>) x",                     // garbage after a tagged list
      "<a b> (<DAV:no-lock>)",                      // blank inside a tag
      "<relative> (<DAV:no-lock>)",                 // a tag is an absolute URI or path
  };
  for (const char* text : cases) EXPECT_FALSE(ParseIfHeader(text)) << text;
}

TEST(SubmittedLockTokens, TakesEveryTokenNotUnderNotOnce) {
  const std::optional<TIfHeader> header = ParseIfHeader(
      "</a> (<opaquelocktoken:1> [\"e\"]) (Not <opaquelocktoken:2>) </b> (<DAV:no-lock>) "
      "(<opaquelocktoken:3>) (<opaquelocktoken:1>)");
  ASSERT_TRUE(header);
  EXPECT_EQ(SubmittedLockTokens(*header),
            (std::vector<std::string>{"opaquelocktoken:1", "opaquelocktoken:3"}));
}

// The state of a few resources; any other path is unmapped.
class IfEvaluation : public ::testing::Test {
 protected:
  bool Holds(const std::string& text, const std::string& requestPath) {
    const std::optional<TIfHeader> header = ParseIfHeader(text);
    EXPECT_TRUE(header) << text;
    if (!header) return false;
    asked_.clear();
    return EvaluateIfHeader(
        *header, requestPath,
        [this](std::string_view path) {
          ++asked_[std::string(path)];
          const auto found = states_.find(std::string(path));
          return found == states_.end() ? TIfResourceState{} : found->second;
        },
        [](std::string_view tag) { return IfTagPath(tag, "www.example.com"); });
  }

  std::map<std::string, TIfResourceState> states_ = {
      {"/resource1", {"\"I am an ETag\"", {kToken1}}},
      {"/resource2", {"\"I am another ETag\"", {}}},
      {"/locked2", {"\"x\"", {kToken2}}},
      {"/docs", {"\"folder\"", {kToken1}}},  // an infinite lock on the folder
      {"/docs/rfc2518.txt", {"\"doc\"", {kToken1}}},
      {"/strong", {"\"strong ETag\"", {}}},
  };
  std::map<std::string, int> asked_;
};

TEST_F(IfEvaluation, FollowsTheRfcExamplesAndStrongComparison) {
  struct TCase {
    std::string text;
    const char* path;
    bool holds;
  };
  const std::string t1 = "<" + kToken1 + ">";
  const std::string t2 = "<" + kToken2 + ">";
  const TCase cases[] = {
      // Locked with the token and with the entity tag, or with the other entity tag.
      {"(" + t1 + " [\"I am an ETag\"]) ([\"I am another ETag\"])", "/resource1", true},
      {"(" + t1 + " [\"I am an ETag\"]) ([\"I am another ETag\"])", "/resource2", true},
      {"(" + t1 + " [\"I am another ETag\"])", "/resource1", false},  // both conditions must hold
      {"(" + t1 + ")", "/resource2", false},                          // a token of no lock there
      // Not locked with the first token and locked with the second.
      {"(Not " + t1 + " " + t2 + ")", "/locked2", true},
      {"(Not " + t1 + " " + t2 + ")", "/resource1", false},
      // A list that always holds.
      {"(" + t1 + ") (Not <DAV:no-lock>)", "/resource2", true},
      {"(<DAV:no-lock>)", "/resource1", false},
      // A tagged list applies to its tag's resource, whatever the request's.
      {"<http://www.example.com/resource1> (" + t1 + " [W/\"A weak ETag\"]) ([\"strong ETag\"])",
       "/resource2", false},
      {"<http://www.example.com/strong> (" + t1 + " [W/\"A weak ETag\"]) ([\"strong ETag\"])", "/resource1",
       true},
      {"(" + t1 + ")", "/resource1", true},
      {"</resource2> (" + t1 + ")", "/resource1", false},
      // A lock on the folder covers the member.
      {"<http://www.example.com/docs/> (" + t1 + ")", "/docs/rfc2518.txt", true},
      // Unmapped: no entity tag matches, so its negation holds.
      {"</docs/rfc2518.doc> ([\"4217\"])", "/docs", false},
      {"</docs/rfc2518.doc> (Not [\"4217\"])", "/docs", true},
      {"(Not [\"\"])", "/nothing", true},
      // Strong comparison: a weak tag never matches, even the same opaque text.
      {"([W/\"I am an ETag\"])", "/resource1", false},
      {"(Not [W/\"I am an ETag\"])", "/resource1", true},
      // Another server's resource has no state here.
      {"<http://elsewhere.example/resource1> (" + t1 + ")", "/resource1", false},
      {"<http://elsewhere.example/resource1> (Not " + t1 + ")", "/resource1", true},
      // Any one of several groups is enough.
      {"</resource2> ([\"x\"]) </resource1> ([\"I am an ETag\"])", "/", true},
  };
  for (const TCase& c : cases) EXPECT_EQ(Holds(c.text, c.path), c.holds) << c.text << " on " << c.path;
}

TEST_F(IfEvaluation, AsksEachPathOnceAndNoneForAForeignTag) {
  EXPECT_FALSE(Holds("</resource2> ([\"a\"]) </resource2/> ([\"b\"]) <http://other/x> ([\"c\"])", "/"));
  EXPECT_EQ(asked_, (std::map<std::string, int>{{"/resource2", 1}}));
}

TEST(IfTagPath, DecodesOwnPathsAndRefusesOthers) {
  struct TCase {
    const char* tag;
    std::optional<std::string> path;
  };
  const TCase cases[] = {
      {"/a/b", "/a/b"},
      {"/a/b/", "/a/b"},
      {"/", "/"},
      {"/a%20b/%C3%A9", "/a b/\xC3\xA9"},
      {"/a/./b/../c", "/a/c"},
      {"/a/%2e%2E/b", "/b"},
      {"/a//b?x=1#f", "/a/b"},
      {"http://www.example.com:8080/x/", "/x"},
      {"HTTPS://WWW.Example.COM:8080", "/"},
      {"http://www.example.com:8080?q", "/"},
      {"http://www.example.com/x", std::nullopt},      // another port
      {"http://other.example:8080/x", std::nullopt},   // another host
      {"ftp://www.example.com:8080/x", std::nullopt},  // another scheme
      {"urn:x:y", std::nullopt},
      {"/..", std::nullopt},
      {"/a/%2", std::nullopt},
      {"/a/%zz", std::nullopt},
      {"/a%00b", std::nullopt},
  };
  for (const TCase& c : cases) EXPECT_EQ(IfTagPath(c.tag, "www.example.com:8080"), c.path) << c.tag;
  // The scheme's default port may be written or left out on either side.
  EXPECT_EQ(IfTagPath("http://host:80/a", "HOST"), "/a");
  EXPECT_EQ(IfTagPath("https://host/a", "host:443"), "/a");
  EXPECT_EQ(IfTagPath("https://host:80/a", "host"), std::nullopt);
}

}  // namespace
}  // namespace httpserver
