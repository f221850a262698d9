/*
 * Checks how cookies are read from header text, kept in collections and written back. Text goes in
 * through AddCookieHeaderValue for the many pairs of a request line, or ParseCookieText for one
 * cookie with its attributes, and comes out through CookieHeaderText, ServerCookieText and
 * ClientCookieText. The cookie style decides whether an expires date is written, and max-age and
 * expires are converted into each other, so several tests check both. Tests of dates set a time
 * zone other than GMT first.
 */
#include "Protocols/IdCookie.h"

#include <gtest/gtest.h>

#include <cmath>

#include "Protocols/IdGlobalProtocols.h"
#include "platform/DateTime.h"
#include "platform/SysUtils.h"
#include "support/TimeZoneGuard.h"

namespace httpserver {
namespace {

// The defaulted comparison lets a whole vector of pairs be compared in one expectation.
struct NameValue {
  std::string name;
  std::string value;
  bool operator==(const NameValue&) const = default;
};

std::vector<NameValue> NamesAndValues(const TIdCookies& cookies) {
  std::vector<NameValue> result;
  for (int i = 0; i < cookies.Count(); ++i)
    result.push_back({cookies.Items(i).CookieName, cookies.Items(i).CookieValue});
  return result;
}

// Seconds between the instant a GMT date text names and the UTC time now.
double SecondsAheadOfUtcNow(std::string text) {
  // ParseInternetDate takes what it has read off the front of the text, which is why the parameter
  // is a copy. Just "GMT" may be left, and 0 would mean that no date was read.
  const TDateTime when = ParseInternetDate(text);
  EXPECT_NE(when, 0);
  EXPECT_EQ(text, "GMT");
  // The difference of two TDateTime values is in days, so it is multiplied up to seconds.
  return (when - NowUtc()) * kSecsPerDay;
}

TEST(IdCookieTest, CookieHeaderValuesSplitIntoItems) {
  const std::pair<const char*, std::vector<NameValue>> cases[] = {
      {"a=1; b=2;c=3", {{"a", "1"}, {"b", "2"}, {"c", "3"}}},
      {"a=1 ; b=2", {{"a", "1 "}, {"b", "2"}}},          // the piece before a cut is not trimmed
      {"a=1;;b=2", {{"a", "1"}, {"", ""}, {"b", "2"}}},  // an empty piece gives an empty item
      {"token=a=b=c", {{"token", "a=b=c"}}},             // everything after the first "="
      {"flag", {{"", ""}}},
      {"a=1;", {{"a", "1"}}},
      {"", {}},
  };
  for (const auto& [value, expected] : cases) {
    // A new collection for each case, because header values add to what is already there. Note the
    // empty pieces: "a=1;;b=2" gives three items, but "a=1;" gives one, since nothing after the
    // last semicolon is no piece.
    TIdServerCookies cookies;
    cookies.AddCookieHeaderValue(value);
    EXPECT_EQ(NamesAndValues(cookies), expected) << value;
  }
}

TEST(IdCookieTest, FindCookieIndexAcrossHeaderLines) {
  TIdServerCookies cookies;
  cookies.AddCookieHeaderValue("x=1; IDHTTPSESSIONID=first");
  cookies.AddCookieHeaderValue("idhttpsessionid=second");
  ASSERT_EQ(cookies.Count(), 3);
  // Indexes run on across header lines: x is 0, "first" is 1 and "second" is 2. The lower-case
  // name of the second line matches too.
  const int first = cookies.FindCookieIndex(0, "IDHTTPSESSIONID");
  EXPECT_EQ(first, 1);
  EXPECT_EQ(cookies.CookieAt(first).CookieValue, "first");
  // Searching from one past the last hit walks through all cookies of a name; -1 ends the walk,
  // also when the start lies beyond the last item.
  const int next = cookies.FindCookieIndex(first + 1, "IDHTTPSESSIONID");
  EXPECT_EQ(next, 2);
  EXPECT_EQ(cookies.CookieAt(next).CookieValue, "second");
  EXPECT_EQ(cookies.FindCookieIndex(next + 1, "IDHTTPSESSIONID"), -1);
  EXPECT_EQ(cookies.FindCookieIndex(99, "x"), -1);
  EXPECT_EQ(cookies.FindCookieIndex(0, "missing"), -1);
}

TEST(IdCookieTest, SessionCookieComposesToNameValueAndPath) {
  TIdServerCookies cookies;
  TIdServerCookie& cookie = cookies.AddServerCookie();
  cookie.CookieName = "IDHTTPSESSIONID";
  cookie.CookieValue = "V1234";
  cookie.PathAttr = "/";
  EXPECT_EQ(cookie.CookieStyle, TIdCookieStyle::csNetscape);
  EXPECT_EQ(cookie.ServerCookieText(), "IDHTTPSESSIONID=V1234; path=/");
  EXPECT_EQ(cookie.ClientCookieText(), "IDHTTPSESSIONID=V1234");
  EXPECT_EQ(cookie.ExpiresAttr, "");
}

TEST(IdCookieTest, ServerCookieSendsMaxAgeAsExpiresInGmt) {
  // In this zone a local time written as GMT would be off by four or five hours, far outside the
  // tolerance of 3 seconds below.
  test::TimeZoneGuard zone("EST5EDT,M3.2.0,M11.1.0");
  TIdServerCookie cookie;
  cookie.CookieName = "n";
  cookie.CookieValue = "v";
  cookie.PathAttr = "/";
  cookie.MaxAgeSeconds = 3600;
  const std::string text = cookie.CookieHeaderText();
  ASSERT_TRUE(text.starts_with("n=v; path=/; expires=")) << text;
  EXPECT_EQ(text.find("max-age"), std::string::npos);
  // The 8 skips "expires=". The few seconds allowed cover the time that passes between composing
  // the text and reading the clock here.
  EXPECT_NEAR(SecondsAheadOfUtcNow(text.substr(text.find("expires=") + 8)), 3600, 3);
}

TEST(IdCookieTest, ComposingSkipsEmptyValuesAndFollowsTheStyle) {
  TIdCookieRFC2109 cookie;
  cookie.CookieName = "n";  // no value: the name is not written
  cookie.PathAttr = "/x";
  cookie.ExpiresAttr = "Sun, 06 Nov 1994 08:49:37 GMT";
  cookie.DomainAttr = ".example.com";
  cookie.SecureFlag = true;
  cookie.CommentAttr = "c";
  cookie.VersionAttr = "1";
  // In the RFC 2109 style the expires date set above is left out; switching the same cookie to
  // csNetscape brings it in after the path.
  EXPECT_EQ(cookie.CookieHeaderText(), "path=/x; domain=.example.com; secure; comment=c; version=1");
  cookie.CookieStyle = TIdCookieStyle::csNetscape;
  EXPECT_EQ(
      cookie.CookieHeaderText(),
      "path=/x; expires=Sun, 06 Nov 1994 08:49:37 GMT; domain=.example.com; secure; comment=c; version=1");

  TIdCookieRFC2109 aged;
  aged.CookieName = "a";
  aged.CookieValue = "1";
  // Zero is a real max-age and is written; -1 is the value that stands for none.
  aged.MaxAgeSeconds = 0;
  EXPECT_EQ(aged.CookieHeaderText(), "a=1; max-age=0");
}

TEST(IdCookieTest, ParsingAttributesInMixedCase) {
  TIdCookies cookies;
  auto& netscape = cookies.Add(std::make_unique<TIdNetscapeCookie>());
  // Attribute names match in any case, the quotes around the path are dropped, and the comma
  // inside the date does not end the attribute, because the text is cut at semicolons.
  netscape.ParseCookieText(
      "id=42; Path=\"/docs\"; DoMain=.example.com; EXPIRES=Sun, 06 Nov 2044 08:49:37 GMT; sEcUrE");
  EXPECT_EQ(netscape.CookieName, "id");
  EXPECT_EQ(netscape.CookieValue, "42");
  EXPECT_EQ(netscape.PathAttr, "/docs");
  EXPECT_EQ(netscape.DomainAttr, ".example.com");
  EXPECT_EQ(netscape.ExpiresAttr, "Sun, 06 Nov 2044 08:49:37 GMT");
  EXPECT_TRUE(netscape.SecureFlag);
  EXPECT_EQ(netscape.CookieHeaderText(),
            "id=42; path=/docs; expires=Sun, 06 Nov 2044 08:49:37 GMT; domain=.example.com; secure");

  TIdCookieRFC2109& rfc = cookies.AddCookieItem();
  rfc.ParseCookieText("id=42; expires=Sun, 06 Nov 2044 08:49:37 GMT; Version=1; Comment=hi");
  EXPECT_EQ(rfc.PathAttr, "/");  // a missing path becomes "/"
  EXPECT_EQ(rfc.VersionAttr, "1");
  EXPECT_EQ(rfc.CommentAttr, "hi");
  EXPECT_FALSE(rfc.SecureFlag);
  EXPECT_EQ(rfc.MaxAgeSeconds, -1);  // read from MAX-AGE after the expires date
  // The style stays as it was because no Max-Age was given; ParsedMaxAgeBecomesAnExpiresDate shows
  // it change to csNetscape.
  EXPECT_EQ(rfc.CookieStyle, TIdCookieStyle::csRFC2109);

  // Without semicolons the text is split at line ends.
  TIdCookieRFC2109& lines = cookies.AddCookieItem();
  lines.ParseCookieText("k=v\r\nPATH=/p");
  EXPECT_EQ(lines.CookieValue, "v");
  EXPECT_EQ(lines.PathAttr, "/p");
}

TEST(IdCookieTest, HttpOnlyAndSameSiteComposeAfterSecureAndParseBack) {
  TIdServerCookie cookie;
  cookie.CookieName = "IDHTTPSESSIONID";
  cookie.CookieValue = "V1234";
  cookie.PathAttr = "/";
  cookie.HttpOnlyFlag = true;
  cookie.SameSiteAttr = "Lax";
  EXPECT_EQ(cookie.ServerCookieText(), "IDHTTPSESSIONID=V1234; path=/; HttpOnly; SameSite=Lax");
  cookie.SecureFlag = true;
  const std::string text = cookie.ServerCookieText();
  EXPECT_EQ(text, "IDHTTPSESSIONID=V1234; path=/; secure; HttpOnly; SameSite=Lax");

  TIdCookies cookies;
  TIdCookieRFC2109& parsed = cookies.AddCookieItem();
  // Feeding the composed text back in shows that the writer's spelling is one the parser
  // understands.
  parsed.ParseCookieText(text);
  EXPECT_TRUE(parsed.SecureFlag);
  EXPECT_TRUE(parsed.HttpOnlyFlag);
  EXPECT_EQ(parsed.SameSiteAttr, "Lax");
  TIdCookieRFC2109& other = cookies.AddCookieItem();
  other.ParseCookieText("a=1; httponly; samesite=Strict");
  EXPECT_TRUE(other.HttpOnlyFlag);
  EXPECT_EQ(other.SameSiteAttr, "Strict");
  // The item is used again on purpose: a new text has to clear the flag and the attribute left by
  // the one before.
  other.ParseCookieText("a=1; path=/");
  EXPECT_FALSE(other.HttpOnlyFlag);
  EXPECT_EQ(other.SameSiteAttr, "");
}

TEST(IdCookieTest, ParsedMaxAgeBecomesAnExpiresDate) {
  test::TimeZoneGuard zone("CET-1CEST,M3.5.0,M10.5.0/3");
  TIdCookies cookies;
  TIdCookieRFC2109& cookie = cookies.AddCookieItem();
  cookie.ParseCookieText("s=1; Max-Age=600");
  // Reading Max-Age stores a date and moves the cookie to csNetscape, so composing it writes
  // expires and no max-age.
  EXPECT_EQ(cookie.CookieStyle, TIdCookieStyle::csNetscape);
  // The seconds are worked out from the stored date, so they may have run down a little from 600
  // by now.
  EXPECT_GE(cookie.MaxAgeSeconds, 597);
  EXPECT_LE(cookie.MaxAgeSeconds, 600);
  EXPECT_NEAR(SecondsAheadOfUtcNow(cookie.ExpiresAttr), 600, 3);
  const std::string text = cookie.CookieHeaderText();
  EXPECT_EQ(text, "s=1; path=/; expires=" + cookie.ExpiresAttr);

  // An unreadable date keeps the max-age it had.
  cookie.MaxAgeSeconds = 5;
  // The text is stored even though no date can be read from it; just the recalculation of the
  // max-age is left out.
  cookie.SetExpiresText("not a date");
  EXPECT_EQ(cookie.MaxAgeSeconds, 5);
  EXPECT_EQ(cookie.ExpiresAttr, "not a date");
}

TEST(IdCookieTest, TheSameTextIsNotParsedTwice) {
  TIdCookies cookies;
  cookies.AddFromText("");
  EXPECT_EQ(cookies.CookieAt(0).PathAttr, "");  // an empty text leaves a new item empty

  TIdCookieRFC2109& cookie = cookies.AddCookieItem();
  cookie.ParseCookieText("a=1");
  // The value is altered by hand as a marker. Parsing "a=1" again leaves "changed" in place, while
  // "a=2" differs from the last text and is parsed.
  cookie.CookieValue = "changed";
  cookie.ParseCookieText("a=1");
  EXPECT_EQ(cookie.CookieValue, "changed");
  cookie.ParseCookieText("a=2");
  EXPECT_EQ(cookie.CookieValue, "2");
}

TEST(IdCookieTest, CopyCookieTakesRfc2109SourcesOnly) {
  TIdServerCookie source;
  source.CookieName = "n";
  source.CookieValue = "v";
  source.PathAttr = "/p";
  source.DomainAttr = "example.com";
  TIdCookieRFC2109 copy;
  copy.CopyCookie(source);
  EXPECT_EQ(copy.CookieName, "n");
  EXPECT_EQ(copy.CookieValue, "v");
  EXPECT_EQ(copy.PathAttr, "/p");
  EXPECT_EQ(copy.DomainAttr, "example.com");
  // The style is copied as well: csNetscape comes from the server cookie, whereas a plain RFC 2109
  // cookie starts as csRFC2109.
  EXPECT_EQ(copy.CookieStyle, TIdCookieStyle::csNetscape);

  TIdNetscapeCookie plain;
  plain.CookieName = "other";
  // A source of the other class is passed over without an error, and the copy keeps its fields.
  copy.CopyCookie(plain);
  EXPECT_EQ(copy.CookieName, "n");
}

TEST(IdCookieTest, CollectionOwnsItemsOfAnyCookieClass) {
  TIdCookies cookies;
  cookies.AddFromText("a=1");
  cookies.Add(std::make_unique<TIdNetscapeCookie>()).CookieName = "plain";
  cookies.AddFromText("c=3");
  EXPECT_EQ(cookies.Items(1).CookieName, "plain");
  // CookieAt casts to the RFC 2109 class, which item 1 is not. Items returns the common type and
  // works for each of the three, while index 3 is past the end.
  EXPECT_THROW(cookies.CookieAt(1), EInvalidCast);
  EXPECT_THROW(cookies.Items(3), EListError);
  EXPECT_EQ(cookies.Items(2).Index(), 2);
  EXPECT_EQ(cookies.Items(2).Collection(), &cookies);
  // Removing the middle item moves "c" from index 2 to 1, and the Index the item reports follows.
  cookies.Delete(1);
  EXPECT_EQ(cookies.Count(), 2);
  EXPECT_EQ(cookies.Items(1).CookieName, "c");
  EXPECT_EQ(cookies.Items(1).Index(), 1);
  cookies.Clear();
  EXPECT_EQ(cookies.Count(), 0);
}

TEST(IdCookieTest, MatchesHost) {
  struct Case {
    const char* domain;
    const char* host;
    bool matches;
  };
  const Case cases[] = {
      {"192.168.1.10", "192.168.1.10", true},
      {".1.10", "192.168.1.10", false},  // a dotted quad must match exactly
      {".example.com", "www.example.com", true},
      {"example.com", "www.example.com", true},
      {".example.com", "example.com", false},      // longer than the host
      {".Example.com", "www.example.com", false},  // host names compare exactly
      {".Example.COM", ".example.com", true},      // a domain compares without regard to case
      {".example.com", ".example.org", false},
  };
  for (const auto& c : cases) {
    TIdNetscapeCookie cookie;
    cookie.DomainAttr = c.domain;
    EXPECT_EQ(cookie.MatchesHost(c.host), c.matches) << c.domain << " / " << c.host;
  }
}

}  // namespace
}  // namespace httpserver
