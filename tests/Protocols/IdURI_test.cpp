#include "Protocols/IdURI.h"

#include <gtest/gtest.h>

#include <string>

namespace httpserver {
namespace {

TEST(DecodeUrlEscapesTest, DecodesEscapesAndDropsUnreadableOnes) {
  struct Case {
    std::string text;
    std::string decoded;
  };
  const Case cases[] = {
      {"%41%42", "AB"},
      {"%2B", "+"},
      {"%2b%2f", "+/"},
      {"a+b", "a+b"},
      {"%00", std::string(1, '\0')},
      {"%FF", "\xff"},
      {"%4", "\x04"},     // one digit at the very end
      {"%4 x", "\x04x"},  // a blank second character is dropped before reading
      {"100%", "100"},    // a lone "%" at the end
      {"%zzb", "b"},      // "%zz" goes with its two characters
      {"%G1x", "x"},
      {"%%41", "1"},  // "%%4" is unreadable and consumed
      {"%5C", "\\"},
      {"/dir/file%20name.html", "/dir/file name.html"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(DecodeUrlEscapes(c.text), c.decoded) << c.text;
}

TEST(EncodeUrlPathTest, KeepsPathCharactersAndEncodesEveryOtherByte) {
  struct Case {
    std::string path;
    std::string encoded;
  };
  const Case cases[] = {
      {"/a/b-c._~/", "/a/b-c._~/"},
      {"/!$&'()*+,;=:@", "/!$&'()*+,;=:@"},
      {"/my folder/", "/my%20folder/"},
      {"/\xC3\xBC/", "/%C3%BC/"},
      {"/%2e?#\\\"<>", "/%252e%3F%23%5C%22%3C%3E"},
      {std::string("/a\0\r\n", 5), "/a%00%0D%0A"},
      {"", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(EncodeUrlPath(c.path), c.encoded) << c.path;
    EXPECT_EQ(DecodeUrlEscapes(EncodeUrlPath(c.path)), c.path) << c.path;
  }
}

TEST(NormalizeSlashesTest, TurnsBackslashesIntoSlashes) {
  EXPECT_EQ(NormalizeSlashes("\\dir\\sub/f.txt"), "/dir/sub/f.txt");
  EXPECT_EQ(NormalizeSlashes("%5C"), "%5C");
}

struct Split {
  const char* target;
  const char* folder;
  const char* document;
  const char* params;
  const char* fragment;
};

TEST(TIdURITest, SplitsRelativeTargets) {
  const Split cases[] = {
      {"/", "/", "", "", ""},
      {"/dir/file%20name.html", "/dir/", "file%20name.html", "", ""},
      {"/x/y.cgi?a=1&b=2#frag", "/x/", "y.cgi", "?a=1&b=2", "frag"},
      {"/p?x=/a/b", "/", "p", "?x=/a/b", ""},
      // Without "?" an "=" starts the parameters, so the rest of such a path is never decoded.
      {"/a=b/c%20d.html", "/", "a", "=b/c%20d.html", ""},
      {"index.html", "", "index.html", "", ""},
      {"name?q", "", "name", "?q", ""},
      {"\\dir\\f.txt", "/dir/", "f.txt", "", ""},
      {"/a/b#frag", "/a/", "b#frag", "", ""},
      {"", "", "", "", ""},
  };
  for (const auto& c : cases) {
    const TIdURI uri(c.target);
    EXPECT_EQ(uri.FolderPath, c.folder) << c.target;
    EXPECT_EQ(uri.DocumentName, c.document) << c.target;
    EXPECT_EQ(uri.ParamText, c.params) << c.target;
    EXPECT_EQ(uri.Fragment, c.fragment) << c.target;
    EXPECT_EQ(uri.SchemeText, "") << c.target;
    EXPECT_EQ(uri.HostText, "") << c.target;
    EXPECT_FALSE(uri.IsIPv6Host) << c.target;
  }
  EXPECT_EQ(TIdURI("\\dir\\f.txt").UriText, "/dir/f.txt");
}

TEST(TIdURITest, DocumentIsDecodedOnlyUpToTheParameters) {
  struct Case {
    const char* target;
    const char* document;
  };
  const Case cases[] = {
      {"/dir/file%20name.html", "/dir/file name.html"},
      {"/a=b/c%20d.html", "/a=b/c%20d.html"},
      {"/d%5Cx/f.txt?q=%41", "/d\\x/f.txt?q=%41"},
  };
  for (const auto& c : cases) {
    const TIdURI uri(c.target);
    EXPECT_EQ(DecodeUrlEscapes(uri.FolderPath) + DecodeUrlEscapes(uri.DocumentName) + uri.ParamText,
              c.document);
  }
}

TEST(TIdURITest, SplitsAnAbsoluteTargetWithBracketedIPv6Host) {
  const TIdURI uri("http://user:secret@[2001:db8::1]:8080/dir/sub/file.html?x=1&y=2#top");
  EXPECT_EQ(uri.SchemeText, "http");
  EXPECT_EQ(uri.UserInfoName, "user");
  EXPECT_EQ(uri.UserInfoPassword, "secret");
  EXPECT_EQ(uri.HostText, "2001:db8::1");
  EXPECT_EQ(uri.PortText, "8080");
  EXPECT_TRUE(uri.IsIPv6Host);
  EXPECT_EQ(uri.FolderPath, "/dir/sub/");
  EXPECT_EQ(uri.DocumentName, "file.html");
  EXPECT_EQ(uri.ParamText, "?x=1&y=2");
  EXPECT_EQ(uri.Fragment, "top");
  EXPECT_EQ(uri.UriText, "http://user:secret@[2001:db8::1]:8080/dir/sub/file.html?x=1&y=2#top");
}

TEST(TIdURITest, SplitsOtherAbsoluteTargets) {
  struct Case {
    const char* target;
    const char* host;
    const char* port;
    bool ipv6;
    const char* user;
    const char* password;
    const char* folder;
    const char* document;
    const char* params;
    const char* fragment;
  };
  const Case cases[] = {
      {"https://example.com:8443/a.html", "example.com", "8443", false, "", "", "/", "a.html", "", ""},
      {"http://host", "host", "", false, "", "", "/", "", "", ""},
      {"http://[::1]/", "::1", "", true, "", "", "/", "", "", ""},
      {"http://:pw@host/x", "host", "", false, "", "", "/", "x", "", ""},
      {"http://u@host/d/#f", "host", "", false, "u", "", "/d/", "", "", "f"},
      {"http://host/d/doc#f?x", "host", "", false, "", "", "/d/", "doc", "?x", "f"},
      {"http://host\\d\\e.txt", "host", "", false, "", "", "/d/", "e.txt", "", ""},
  };
  for (const auto& c : cases) {
    const TIdURI uri(c.target);
    EXPECT_EQ(uri.SchemeText.empty(), false) << c.target;
    EXPECT_EQ(uri.HostText, c.host) << c.target;
    EXPECT_EQ(uri.PortText, c.port) << c.target;
    EXPECT_EQ(uri.IsIPv6Host, c.ipv6) << c.target;
    EXPECT_EQ(uri.UserInfoName, c.user) << c.target;
    EXPECT_EQ(uri.UserInfoPassword, c.password) << c.target;
    EXPECT_EQ(uri.FolderPath, c.folder) << c.target;
    EXPECT_EQ(uri.DocumentName, c.document) << c.target;
    EXPECT_EQ(uri.ParamText, c.params) << c.target;
    EXPECT_EQ(uri.Fragment, c.fragment) << c.target;
  }
}

}  // namespace
}  // namespace httpserver
