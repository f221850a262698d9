/*
 * Checks how request and response header records turn raw header lines into fields and back.
 * ParseHeaderLines reads RawLines into fields, BuildHeaderLines discards RawLines and writes them
 * anew from the fields, and ResetFields and Assign each touch a chosen subset. The tests fill one
 * side, run one step and inspect the other, often starting from leftover values so that a field
 * that was not overwritten shows up. Dates are local time in the fields and GMT in the lines, so
 * tests that convert them fix the zone first.
 */
#include "Protocols/IdHTTPHeaderInfo.h"

#include <gtest/gtest.h>

#include "Protocols/IdGlobalProtocols.h"
#include "platform/DateTime.h"
#include "platform/SysUtils.h"
#include "support/TimeZoneGuard.h"

namespace httpserver {
namespace {

// Gives the lines as a vector, so that a whole list can be compared, order included, in one check.
std::vector<std::string> Lines(const TStringList& list) {
  return list.Lines();
}

// Clears the list first, so a line's index follows from its place in the call; tests that later
// replace a line by index depend on that.
void SetLines(TStringList& list, std::initializer_list<const char*> lines) {
  list.Clear();
  for (const char* line : lines) list.Add(line);
}

TEST(IdHTTPHeaderInfoTest, NewRecordsHoldTheirDefaults) {
  TIdRequestHeaderInfo request;
  // A length of -1 means none is known, which keeps it distinct from an empty body of length 0.
  EXPECT_EQ(request.ContentLength(), -1);
  EXPECT_FALSE(request.ContentLengthGiven());
  EXPECT_EQ(request.Accept, "text/html, */*");
  EXPECT_EQ(request.UserAgent, "Mozilla/3.0 (compatible; HTTPServer Library)");
  EXPECT_EQ(request.ContentType, "");
  EXPECT_EQ(request.RawLines.FoldWidth, 1024);
  EXPECT_EQ(request.CustomHeaders().FoldWidth, 78);
  TIdResponseHeaderInfo response;
  EXPECT_EQ(response.ContentType, "text/html");
  EXPECT_EQ(response.ContentLength(), -1);
}

TEST(IdHTTPHeaderInfoTest, ContentLengthReading) {
  // A null value stands for a missing header. The reading stops at the 32-bit limit although the
  // field is wider: 2147483648 gives -1. A negative number is stored as it is, but the flag is
  // true only from 0 upwards.
  const std::tuple<const char*, std::int64_t, bool> cases[] = {
      {nullptr, -1, false},
      {"0", 0, true},
      {"  42  ", 42, true},
      {"abc", -1, false},
      {"2147483647", 2147483647, true},
      {"2147483648", -1, false},
      {"-5", -5, false},
      {"12 34", -1, false},
  };
  for (const auto& [value, length, given] : cases) {
    TIdRequestHeaderInfo request;
    request.RawLines.Add("Host: h");
    if (value) request.RawLines.Add(std::string("Content-Length: ") + value);
    // Parsing sets the length and its flag together, so both are checked after a single call.
    request.ParseHeaderLines();
    EXPECT_EQ(request.ContentLength(), length) << (value ? value : "(absent)");
    EXPECT_EQ(request.ContentLengthGiven(), given) << (value ? value : "(absent)");
  }
  // The setter decides the flag too.
  TIdResponseHeaderInfo response;
  response.SetContentLength(0);
  EXPECT_TRUE(response.ContentLengthGiven());
  response.SetContentLength(-1);
  EXPECT_FALSE(response.ContentLengthGiven());
}

TEST(IdHTTPHeaderInfoTest, ContentRangeReadingAndWriting) {
  struct Case {
    const char* value;
    std::int64_t start, end, length;
    const char* written;
  };
  // An unknown length, written "*", reads as 0, and 0 is written back as "*". Unreadable numbers
  // also read as 0, which leaves nothing to write, so the header is then absent after building.
  const Case cases[] = {
      {"bytes 100-199/500", 100, 199, 500, "bytes 100-199/500"},
      {"bytes */500", 0, 0, 500, "bytes */500"},
      {"bytes 0-0/10", 0, 0, 10, "bytes */10"},  // an end of 0 does not count as a range
      {"bytes 5-9/*", 5, 9, 0, "bytes 5-9/*"},
      {"bytes x-y/z", 0, 0, 0, nullptr},
  };
  for (const auto& c : cases) {
    TIdResponseHeaderInfo parsed;
    // A first parse leaves 1, 2 and 3 in the fields. A second parse that skipped a field instead
    // of resetting it would leave one of these values behind.
    SetLines(parsed.RawLines, {"Content-Range: bytes 1-2/3"});
    parsed.ParseHeaderLines();
    parsed.RawLines.Put(0, std::string("Content-Range: ") + c.value);
    parsed.ParseHeaderLines();
    EXPECT_EQ(parsed.ContentRangeStart, c.start) << c.value;
    EXPECT_EQ(parsed.ContentRangeEnd, c.end) << c.value;
    EXPECT_EQ(parsed.ContentRangeInstanceLength, c.length) << c.value;
    // Building works from the fields alone, so the written text shows what survived the parse
    // rather than an echo of the input line.
    parsed.BuildHeaderLines();
    EXPECT_EQ(parsed.RawLines.ValueByName("Content-Range"), c.written ? c.written : "") << c.value;
  }
  // Parsing a message without the header clears an earlier range.
  TIdResponseHeaderInfo response;
  // The record has no lines at all, so the 9 can disappear only if parsing resets the range when
  // the header is missing.
  response.ContentRangeEnd = 9;
  response.ParseHeaderLines();
  EXPECT_EQ(response.ContentRangeEnd, 0);
}

TEST(IdHTTPHeaderInfoTest, DatesAreReadFromGmtAndExpiresMayBeSeconds) {
  // The zone is one hour ahead of UTC, so 08:49:37 GMT must appear in the fields as 09:49:37.
  test::TimeZoneGuard zone("CET-1");
  TIdResponseHeaderInfo response;
  SetLines(response.RawLines, {"Date: Sun, 06 Nov 1994 08:49:37 GMT",
                               "Last-Modified: Sunday, 06-Nov-94 08:49:37 GMT", "Expires: 3600"});
  // A plain number in Expires counts seconds from the moment of parsing, so the clock is read
  // before and after. Dividing by the seconds per day gives the day fraction: 3600 seconds are
  // 1/24.
  const TDateTime before = Now();
  response.ParseHeaderLines();
  const TDateTime after = Now();
  const TDateTime local = EncodeDate(1994, 11, 6) + EncodeTime(9, 49, 37, 0);
  EXPECT_NEAR(response.Date, local, 1e-9);
  EXPECT_NEAR(response.LastModified, local, 1e-9);
  EXPECT_GE(response.Expires, before + 3600 / kSecsPerDay);
  EXPECT_LE(response.Expires, after + 3600 / kSecsPerDay);

  // A second value of 0 or more is counted from now, and -1 marks values that are not. Of those, a
  // date is converted to local time and an unreadable text gives 0.
  const std::pair<const char*, double> expires[] = {
      {"0", 0}, {"Sun, 06 Nov 1994 08:49:37 GMT", -1}, {"junk", -1}};
  for (const auto& [value, secondsAhead] : expires) {
    // Index 2 is the Expires line, because it was given third above; changing that order would
    // overwrite another header.
    response.RawLines.Put(2, std::string("Expires: ") + value);
    const TDateTime start = Now();
    response.ParseHeaderLines();
    if (secondsAhead >= 0) {
      // The clock moves on between the reading and the parse, so two seconds of difference are
      // allowed.
      EXPECT_NEAR(response.Expires, start, 2 / kSecsPerDay) << value;
    } else if (std::string(value) == "junk") {
      EXPECT_EQ(response.Expires, 0) << value;
    } else {
      EXPECT_NEAR(response.Expires, local, 1e-9) << value;
    }
  }

  // Building writes the same instant in GMT, so a date read comes back as it was sent.
  response.BuildHeaderLines();
  EXPECT_EQ(response.RawLines.ValueByName("Date"), "Sun, 06 Nov 1994 08:49:37 GMT");
}

TEST(IdHTTPHeaderInfoTest, RequestParseBuildRoundTrip) {
  // With local time equal to GMT, the dates pass through unchanged and the test concerns only the
  // fields.
  test::TimeZoneGuard zone("UTC0");
  TIdRequestHeaderInfo sent;
  sent.Connection = "keep-alive";
  sent.ContentType = "application/x-www-form-urlencoded";
  sent.SetContentLength(12);
  sent.ContentEncoding = "gzip";
  sent.ContentLanguage = "en";
  sent.ContentVersion = "1";
  sent.Date = EncodeDate(2024, 2, 29) + EncodeTime(23, 59, 58, 0);
  sent.Pragma = "no-cache";
  sent.Host = "example.com:8080";
  sent.Accept = "*/*";
  sent.AcceptCharSet = "utf-8";
  sent.AcceptEncoding = "gzip, deflate";
  sent.AcceptLanguage = "de, en;q=0.5";
  sent.From = "me@example.com";
  sent.Referer = "http://example.com/";
  sent.UserAgent = "test/1.0";
  // The field holds the range without its unit. Building puts "bytes=" in front, and parsing keeps
  // what follows the "=", so both records end up with "0-499".
  sent.Range = "0-499";
  sent.BuildHeaderLines();
  EXPECT_EQ(sent.RawLines.ValueByName("Range"), "bytes=0-499");

  TIdRequestHeaderInfo received;
  // Only the lines pass from one record to the other, so every field that matches below was
  // carried by the header text.
  received.RawLines.Assign(sent.RawLines);
  // This copy is taken before the parse, as there would be nothing to compare with afterwards.
  const auto raw = Lines(received.RawLines);
  received.ParseHeaderLines();
  EXPECT_EQ(Lines(received.RawLines), raw);  // parsing never changes the lines
  EXPECT_EQ(received.Connection, sent.Connection);
  EXPECT_EQ(received.ContentType, sent.ContentType);
  EXPECT_EQ(received.ContentLength(), 12);
  EXPECT_EQ(received.ContentEncoding, sent.ContentEncoding);
  EXPECT_EQ(received.ContentLanguage, sent.ContentLanguage);
  EXPECT_EQ(received.ContentVersion, sent.ContentVersion);
  // The tolerance is in days: 1e-9 is less than a tenth of a millisecond, enough for rounding but
  // not for a lost second.
  EXPECT_NEAR(received.Date, sent.Date, 1e-9);
  EXPECT_EQ(received.Pragma, sent.Pragma);
  EXPECT_EQ(received.Host, sent.Host);
  EXPECT_EQ(received.Accept, sent.Accept);
  EXPECT_EQ(received.AcceptCharSet, sent.AcceptCharSet);
  EXPECT_EQ(received.AcceptEncoding, sent.AcceptEncoding);
  EXPECT_EQ(received.AcceptLanguage, sent.AcceptLanguage);
  EXPECT_EQ(received.From, sent.From);
  EXPECT_EQ(received.Referer, sent.Referer);
  EXPECT_EQ(received.UserAgent, sent.UserAgent);
  EXPECT_EQ(received.Range, "0-499");

  // Absent headers read as empty, even where the record has a default.
  TIdRequestHeaderInfo bare;
  // Neither Accept nor User-Agent is among these lines, so parsing must overwrite the defaults
  // that a new record holds.
  SetLines(bare.RawLines, {"Host: h", "Range: 0-499"});
  bare.ParseHeaderLines();
  EXPECT_EQ(bare.Accept, "");
  EXPECT_EQ(bare.UserAgent, "");
  EXPECT_EQ(bare.Range, "");  // no "=" in the value
}

TEST(IdHTTPHeaderInfoTest, ResponseParseBuildRoundTrip) {
  test::TimeZoneGuard zone("UTC0");
  TIdResponseHeaderInfo sent;
  sent.ContentType = "text/plain";
  // A length of 0 must be written as a header, since only -1 means there is none to send.
  sent.SetContentLength(0);
  sent.CacheControl = "no-store";
  sent.Expires = EncodeDate(2030, 1, 2) + EncodeTime(3, 4, 5, 0);
  sent.ContentRangeStart = 10;
  sent.ContentRangeEnd = 19;
  sent.ContentRangeInstanceLength = 100;
  sent.AcceptRanges = "bytes";
  sent.BuildHeaderLines();

  TIdResponseHeaderInfo received;
  received.RawLines.Assign(sent.RawLines);
  // The two WWW-Authenticate lines differ in letter case and stand apart, yet must land in one
  // list in their order of arrival. The proxy line has a list of its own.
  received.RawLines.Add("WWW-Authenticate: Basic realm=\"a\"");
  received.RawLines.Add("Location: /moved");
  received.RawLines.Add("Server: test");
  received.RawLines.Add("Proxy-Connection: close");
  received.RawLines.Add("www-authenticate: Digest realm=\"b\"");
  received.RawLines.Add("Proxy-Authenticate: Basic realm=\"p\"");
  received.ParseHeaderLines();
  EXPECT_EQ(received.ContentType, "text/plain");
  EXPECT_EQ(received.ContentLength(), 0);
  EXPECT_TRUE(received.ContentLengthGiven());
  EXPECT_NEAR(received.Expires, sent.Expires, 1e-9);
  EXPECT_EQ(received.ContentRangeStart, 10);
  EXPECT_EQ(received.ContentRangeEnd, 19);
  EXPECT_EQ(received.ContentRangeInstanceLength, 100);
  EXPECT_EQ(received.AcceptRanges, "bytes");
  EXPECT_EQ(received.Location, "/moved");
  EXPECT_EQ(received.Server, "test");
  EXPECT_EQ(received.ProxyConnection, "close");
  EXPECT_EQ(Lines(received.WWWAuthenticate()),
            (std::vector<std::string>{"Basic realm=\"a\"", "Digest realm=\"b\""}));
  EXPECT_EQ(Lines(received.ProxyAuthenticate()), (std::vector<std::string>{"Basic realm=\"p\""}));
  received.ParseHeaderLines();  // the lists are refilled, not appended to
  EXPECT_EQ(received.WWWAuthenticate().Count(), 2);
}

TEST(IdHTTPHeaderInfoTest, ResponseLinesInOrderWithCustomLines) {
  test::TimeZoneGuard zone("UTC0");
  // The expected order has three parts: the general fields, the custom lines, then fields such as
  // Accept-Ranges and Content-Range. A custom line therefore joins an earlier field of the same
  // name as a second line, while a later field of that name takes over the custom line's place.
  TIdResponseHeaderInfo response;
  response.Connection = "close";
  response.ContentVersion = "2";
  response.ContentEncoding = "gzip";
  response.ContentLanguage = "en";
  response.ContentType = "text/plain";
  response.SetContentLength(5);
  response.CacheControl = "no-cache";
  response.Date = EncodeDate(1994, 11, 6) + EncodeTime(8, 49, 37, 0);
  response.Expires = response.Date;
  response.Pragma = "no-cache";
  response.ContentRangeEnd = 4;
  response.AcceptRanges = "bytes";
  // One custom line named like a line written before them, one like a line written after them.
  SetLines(response.CustomHeaders(), {"Pragma: custom", "Accept-Ranges: none", "X-Extra: 1"});
  response.RawLines.Add("Lost: line");  // building starts from an empty list
  response.BuildHeaderLines();
  EXPECT_EQ(Lines(response.RawLines), (std::vector<std::string>{
                                          "Connection: close",
                                          "Content-Version: 2",
                                          "Content-Encoding: gzip",
                                          "Content-Language: en",
                                          "Content-Type: text/plain",
                                          "Content-Length: 5",
                                          "Cache-control: no-cache",
                                          "Date: Sun, 06 Nov 1994 08:49:37 GMT",
                                          "Expires: Sun, 06 Nov 1994 08:49:37 GMT",
                                          "Pragma: no-cache",
                                          "Pragma: custom",
                                          "Accept-Ranges: bytes",  // replaced in place
                                          "X-Extra: 1",
                                          "Content-Range: bytes 0-4/*",
                                      }));

  // A custom line holding a line break becomes two lines, as whole text would.
  SetLines(response.CustomHeaders(), {"A: 1\r\nB: 2"});
  // The content type has to be cleared, because the default of a response would otherwise add a
  // line of its own.
  TIdResponseHeaderInfo empty;
  empty.ContentType = "";
  empty.SetCustomHeaders(response.CustomHeaders());
  empty.BuildHeaderLines();
  EXPECT_EQ(Lines(empty.RawLines), (std::vector<std::string>{"A: 1", "B: 2"}));  // no Content-Length for -1
}

TEST(IdHTTPHeaderInfoTest, BasicAuthorizationLine) {
  TIdRequestHeaderInfo request;
  // Without BasicAuthentication a build writes no Authorization line and creates no handler.
  request.BuildHeaderLines();
  EXPECT_EQ(request.RawLines.FindName("Authorization"), -1);
  EXPECT_EQ(request.AuthHandler, nullptr);

  request.BasicAuthentication = true;
  request.BuildHeaderLines();
  EXPECT_EQ(request.RawLines.ValueByName("Authorization"), "Basic Og==");  // empty user and password

  // The handler made by the first build keeps supplying the value.
  request.Username = "u";
  request.Password = "p";
  // The user name and password are taken up when the handler is created, so values set after that
  // do not reach the line. They have to be in place before the first build with
  // BasicAuthentication on.
  request.BuildHeaderLines();
  EXPECT_EQ(request.RawLines.ValueByName("Authorization"), "Basic Og==");

  // A new record has no handler yet, so its first build picks up the names already set. The value
  // is the base64 form of "u:p".
  TIdRequestHeaderInfo fresh;
  fresh.BasicAuthentication = true;
  fresh.Username = "u";
  fresh.Password = "p";
  fresh.BuildHeaderLines();
  EXPECT_EQ(fresh.RawLines.ValueByName("Authorization"), "Basic dTpw");
  // This check must stop the test when it fails, because the next line uses the pointer.
  ASSERT_NE(fresh.AuthHandler, nullptr);
  EXPECT_STREQ(fresh.AuthHandler->ClassName(), "TIdBasicAuthentication");
}

TEST(IdHTTPHeaderInfoTest, ResetFieldsKeepsWhatItShould) {
  TIdRequestHeaderInfo request;
  request.RawLines.Add("Content-Length: 7");
  // Parsing the length sets its flag, which makes it visible that the reset changes the number
  // alone.
  request.ParseHeaderLines();
  request.CacheControl = "cc";
  request.Pragma = "p";
  request.CustomHeaders().Add("X: 1");
  request.Accept = "a";
  request.AcceptCharSet = "c";
  request.AcceptEncoding = "e";
  request.UserAgent = "ua";
  request.BasicAuthentication = true;
  request.Range = "1-2";
  request.Host = "h";
  request.ContentType = "t";
  request.Date = 1;
  request.ResetFields();
  EXPECT_EQ(request.ContentLength(), -1);
  EXPECT_TRUE(request.ContentLengthGiven());  // not touched by a reset
  EXPECT_EQ(request.CacheControl, "cc");
  EXPECT_EQ(request.Pragma, "p");
  EXPECT_EQ(request.CustomHeaders().Count(), 1);
  EXPECT_EQ(request.RawLines.Count(), 0);
  // Accept and UserAgent return to the defaults of a new record, unlike a parse without these
  // headers, which leaves them empty.
  EXPECT_EQ(request.Accept, "text/html, */*");
  EXPECT_EQ(request.AcceptCharSet, "");
  EXPECT_EQ(request.AcceptEncoding, "e");
  EXPECT_EQ(request.UserAgent, "Mozilla/3.0 (compatible; HTTPServer Library)");
  EXPECT_FALSE(request.BasicAuthentication);
  EXPECT_EQ(request.Range, "");
  EXPECT_EQ(request.Host, "h");
  EXPECT_EQ(request.ContentType, "");
  EXPECT_EQ(request.Date, 0);

  TIdResponseHeaderInfo response;
  response.ContentType = "image/png";
  response.Location = "/x";
  response.Server = "s";
  response.AcceptRanges = "bytes";
  response.ProxyConnection = "close";
  response.WWWAuthenticate().Add("Basic");
  response.ProxyAuthenticate().Add("Basic");
  response.ResetFields();
  // The same inherited field resets differently by kind: a response goes back to "text/html", a
  // request to an empty type.
  EXPECT_EQ(response.ContentType, "text/html");
  EXPECT_EQ(response.Location, "");
  EXPECT_EQ(response.Server, "");
  EXPECT_EQ(response.AcceptRanges, "");
  // The proxy connection is kept, while the other response fields checked here are cleared or
  // return to their default.
  EXPECT_EQ(response.ProxyConnection, "close");
  EXPECT_EQ(response.WWWAuthenticate().Count(), 0);
  EXPECT_EQ(response.ProxyAuthenticate().Count(), 0);
}

// Fills the fields shared by requests and responses through their common base. The numbers all
// differ, so a copy into the wrong field shows, and the fields that Assign leaves out are filled
// too, so that their absence can be checked.
void FillEntity(TIdEntityHeaderInfo& header) {
  header.RawLines.Add("X: raw");
  header.CacheControl = "cc";
  header.Connection = "close";
  header.ContentEncoding = "gzip";
  header.ContentLanguage = "en";
  header.ContentType = "text/plain";
  header.ContentVersion = "1";
  // The setter turns the length flag on, so a false flag in the destination proves that the flag
  // was not copied.
  header.SetContentLength(10);
  header.ContentRangeStart = 1;
  header.ContentRangeEnd = 2;
  header.ContentRangeInstanceLength = 3;
  header.Date = 4;
  header.Expires = 5;
  header.LastModified = 6;
  header.Pragma = "p";
  header.CustomHeaders().Add("Y: custom");
}

void ExpectEntityCopied(const TIdEntityHeaderInfo& header) {
  EXPECT_EQ(Lines(header.RawLines), std::vector<std::string>{"X: raw"});
  EXPECT_EQ(header.ContentEncoding, "gzip");
  EXPECT_EQ(header.ContentLanguage, "en");
  EXPECT_EQ(header.ContentType, "text/plain");
  EXPECT_EQ(header.ContentVersion, "1");
  EXPECT_EQ(header.ContentLength(), 10);
  EXPECT_FALSE(header.ContentLengthGiven());  // the flag is not copied
  EXPECT_EQ(header.ContentRangeStart, 1);
  EXPECT_EQ(header.ContentRangeEnd, 2);
  EXPECT_EQ(header.ContentRangeInstanceLength, 3);
  // The dates are small whole numbers, which a copy keeps exactly, so no tolerance is needed.
  EXPECT_EQ(header.Date, 4);
  EXPECT_EQ(header.Expires, 5);
  EXPECT_EQ(header.LastModified, 6);
  EXPECT_EQ(header.CacheControl, "");
  EXPECT_EQ(header.Connection, "");
  EXPECT_EQ(header.Pragma, "");
  EXPECT_EQ(header.CustomHeaders().Count(), 0);
}

// The pair of kinds decides what is copied: records of different kinds exchange the entity fields,
// while two requests exchange request fields only. Each block uses new objects, so nothing carries
// over.
TEST(IdHTTPHeaderInfoTest, AssignFieldsByKindOfSourceAndDestination) {
  {
    TIdResponseHeaderInfo source;
    FillEntity(source);
    TIdRequestHeaderInfo destination;
    destination.Assign(source);
    ExpectEntityCopied(destination);
  }
  {
    TIdRequestHeaderInfo source;
    FillEntity(source);
    TIdResponseHeaderInfo destination;
    destination.ContentType = "";
    destination.Assign(source);  // a request into another kind: as an entity
    ExpectEntityCopied(destination);
  }
  {
    TIdRequestHeaderInfo source;
    // The entity fields are filled although a copy between requests leaves them out; the empty
    // type and lines checked at the end would prove nothing otherwise.
    FillEntity(source);
    source.Accept = "a";
    source.AcceptCharSet = "cs";
    source.AcceptEncoding = "ae";
    source.AcceptLanguage = "al";
    source.From = "f";
    source.Username = "u";
    source.Password = "pw";
    source.Referer = "r";
    source.UserAgent = "ua";
    source.BasicAuthentication = true;
    source.Range = "0-1";
    source.Host = "not copied";
    TIdRequestHeaderInfo destination;
    destination.Assign(source);
    EXPECT_EQ(destination.Accept, "a");
    EXPECT_EQ(destination.AcceptCharSet, "cs");
    EXPECT_EQ(destination.AcceptEncoding, "ae");
    EXPECT_EQ(destination.AcceptLanguage, "al");
    EXPECT_EQ(destination.From, "f");
    EXPECT_EQ(destination.Username, "u");
    EXPECT_EQ(destination.Password, "pw");
    EXPECT_EQ(destination.Referer, "r");
    EXPECT_EQ(destination.UserAgent, "ua");
    EXPECT_TRUE(destination.BasicAuthentication);
    EXPECT_EQ(destination.Range, "0-1");
    EXPECT_EQ(destination.Host, "");
    EXPECT_EQ(destination.ContentType, "");  // request to request copies the request fields only
    EXPECT_EQ(destination.RawLines.Count(), 0);
  }
  {
    TIdRequestHeaderInfo request;
    TIdBasicAuthentication auth;
    try {
      auth.Assign(request);
      // Unlike FAIL, this records the failure without leaving the test, so the opposite direction
      // below is still checked.
      ADD_FAILURE() << "no error";
    } catch (const EConvertError& e) {
      // The message names the source class first and the destination second, although the call is
      // made on the destination.
      EXPECT_EQ(e.Message(), "Cannot assign a TIdRequestHeaderInfo to a TIdBasicAuthentication");
    }
    // The refusal works both ways: a request cannot take its values from an authentication object
    // either.
    EXPECT_THROW(request.Assign(auth), EConvertError);
  }
}

}  // namespace
}  // namespace httpserver
