/*
 * Pins down the text, number, date, zone and file helpers by running tables of inputs through them
 * and comparing results. Dates are day counts with the time as a fraction, so they compare within
 * a tolerance, while exactly 0 stands for a text that could not be read. CutToken and
 * ParseInternetDate consume the string they are given, so the tests pass copies and check the
 * remainder as well as the result. Tests that depend on the local zone hold a TimeZoneGuard for as
 * long as their checks run.
 */
#include "Protocols/IdGlobalProtocols.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "platform/Classes.h"
#include "support/TimeZoneGuard.h"

namespace httpserver {
namespace {

using test::TimeZoneGuard;

// Dates compare to the second: the fraction of a day is not exact in binary.
constexpr double kOneSecond = 1.0 / 86400.0;

// The date gives whole days and the time a fraction of a day, so adding them yields one instant:
// noon adds 0.5. Milliseconds are fixed at 0 because the texts under test hold whole seconds at
// best.
TDateTime At(int year, int month, int day, int hour = 0, int minute = 0, int second = 0) {
  return EncodeDate(year, month, day) + EncodeTime(hour, minute, second, 0);
}

// Without a delimiter the whole text is the token; removal then empties the input, while reading
// without removal leaves it as it was. Only the first delimiter counts, and a multi-byte one is
// cut as a unit: "a\r\nb\r\nc" leaves "b\r\nc".
TEST(CutTokenTest, ReturnsTextBeforeDelimiterAndOptionallyRemovesIt) {
  struct Case {
    const char* input;
    const char* delimiter;
    bool remove;
    const char* token;
    const char* rest;
  };
  const Case cases[] = {
      {"Host: a:80", ":", true, "Host", " a:80"},
      {"Host: a:80", ":", false, "Host", "Host: a:80"},
      {"a\r\nb\r\nc", "\r\n", true, "a", "b\r\nc"},
      {"no delimiter", ";", true, "no delimiter", ""},
      {"no delimiter", ";", false, "no delimiter", "no delimiter"},
      {"Case", "c", true, "Case", ""},  // bytes compare exactly
      {";lead", ";", true, "", "lead"},
      {"", ";", true, "", ""},
  };
  for (const auto& c : cases) {
    // CutToken shortens its argument in place, so each case needs a string of its own, and the
    // remainder can be checked only after the call.
    std::string input = c.input;
    EXPECT_EQ(CutToken(input, c.delimiter, c.remove), c.token) << c.input;
    EXPECT_EQ(input, c.rest) << c.input;
  }
}

TEST(TextUtilitiesTest, FindLastIgnoresCaseAndFindsTheLastOccurrence) {
  // The offset counts from 0: "AB" stands at 2 and "aB" at 6, so the later one wins although its
  // case differs.
  EXPECT_EQ(FindLast("ab", "xxABxxaBxx"), 6u);
  EXPECT_EQ(FindLast("AB", "ab"), 0u);
  // A pattern longer than the text gives npos, so the search must not compute a start position
  // below zero.
  EXPECT_EQ(FindLast("abc", "ab"), std::string::npos);
  EXPECT_EQ(FindLast("q", "abc"), std::string::npos);
}

TEST(TextUtilitiesTest, IndexInListAndTextEquals) {
  // The result is the position from 0, or -1 when nothing matches. Case counts unless the third
  // argument is false, and both a braced list and a vector are accepted.
  EXPECT_EQ(IndexInList("POST", {"HEAD", "GET", "POST"}), 2);
  EXPECT_EQ(IndexInList("post", {"HEAD", "GET", "POST"}), -1);
  EXPECT_EQ(IndexInList("post", {"HEAD", "GET", "POST"}, false), 2);
  const std::vector<std::string> names = {"a", "b"};
  EXPECT_EQ(IndexInList("b", names), 1);
  EXPECT_EQ(IndexInList("c", names), -1);

  EXPECT_TRUE(TextEquals("Content-Length", "content-LENGTH"));
  EXPECT_FALSE(TextEquals("Host ", "Host"));
  // Only ASCII letters fold: bytes above 127 must match exactly.
  EXPECT_FALSE(TextEquals("\xe4", "\xc4"));
}

TEST(TextUtilitiesTest, CharIsInSetCountsFromOneAndRejectsPositionsBelowOne) {
  // In "a b" position 2 is the space. Position 4 lies past the end and gives false, whereas
  // position 0 raises, so the two ends of the range behave differently.
  EXPECT_TRUE(CharIsInSet("a b", 2, " \t"));
  EXPECT_FALSE(CharIsInSet("a b", 1, " \t"));
  EXPECT_FALSE(CharIsInSet("a b", 4, " \t"));
  EXPECT_FALSE(CharIsInSet("", 1, " "));
  // The error is caught by hand because its exact message is part of what is checked; FAIL covers
  // the case where nothing is raised.
  try {
    CharIsInSet("abc", 0, "a");
    FAIL() << "position 0 accepted";
  } catch (const EIdException& e) {
    EXPECT_STREQ(e.what(), "Invalid ACharPos in CharIsInSet.");
  }
}

TEST(TextToIntTest, ReadsDecimalAndHexadecimalFormsOrGivesTheFallback) {
  struct Case {
    const char* text;
    int expected;
  };
  // No case expects -99 as a parsed number, so a fallback cannot be mistaken for a reading. A
  // value such as 0 or -1 would not do, since both are valid results below.
  constexpr int kFallback = -99;
  // The smallest int is written as -2147483647 - 1 because 2147483648 does not fit an int literal
  // before the minus sign applies. Decimal input is held to the signed range, while eight
  // hexadecimal digits may fill all 32 bits: $80000000 becomes that smallest value.
  const Case cases[] = {
      {"42", 42},
      {" \t42\r\n", 42},
      {"+7", 7},
      {"-7", -7},
      {"007", 7},
      {"0", 0},
      {"$1F", 31},
      {"$1f", 31},
      {"x1F", 31},
      {"X1f", 31},
      {"0x10", 16},
      {"0X10", 16},
      {"-$10", -16},
      {"+0x10", 16},
      {"$FFFFFFFF", -1},  // hexadecimal uses the full 32 bits
      {"$80000000", -2147483647 - 1},
      {"2147483647", 2147483647},
      {"-2147483648", -2147483647 - 1},
      {"2147483648", kFallback},
      {"-2147483649", kFallback},
      {"99999999999999999999", kFallback},
      {"$100000000", kFallback},
      {"", kFallback},
      {"   ", kFallback},
      {"+", kFallback},
      {"-", kFallback},
      {"$", kFallback},
      {"0x", kFallback},
      {"x", kFallback},
      {"12a", kFallback},
      {"1 2", kFallback},
      {"--1", kFallback},
      {"$-1", kFallback},
      {"$G1", kFallback},
      {"1.5", kFallback},
  };
  // The text is printed in quotes so that blank and empty inputs can be told apart in a failure
  // message.
  for (const auto& c : cases) EXPECT_EQ(TextToInt(c.text, kFallback), c.expected) << '"' << c.text << '"';
}

TEST(TextToIntTest, SixtyFourBitForms) {
  struct Case {
    const char* text;
    std::int64_t expected;
  };
  constexpr std::int64_t kFallback = -1234;
  // The limits move to 64 bits: $100000000, a fallback in the int version, now reads as
  // 4294967296. Sixteen hexadecimal digits may fill the whole value and give -1, and a seventeenth
  // overflows into the fallback.
  const Case cases[] = {
      {"9223372036854775807", INT64_MAX},
      {"-9223372036854775808", INT64_MIN},
      {"9223372036854775808", kFallback},
      {"4294967296", 4294967296LL},
      {"$100000000", 4294967296LL},
      {"$FFFFFFFFFFFFFFFF", -1},
      {"$10000000000000000", kFallback},
      {" 0x7fffffffffffffff ", INT64_MAX},
      {"1e3", kFallback},
  };
  for (const auto& c : cases) EXPECT_EQ(TextToInt64(c.text, kFallback), c.expected) << '"' << c.text << '"';
}

// The arguments are the line, the break text to insert, the characters to break after and the
// column limit. In the first case the second space is column 8, so the break text goes in after
// it; that space stays, and the blank before "ccc" belongs to the break text.
TEST(WrapLineTest, BreaksAfterBreakCharactersOutsideQuotes) {
  // Breaks after the last space that keeps the segment within the column limit.
  EXPECT_EQ(WrapLine("aaa bbb ccc", "\r\n ", " ", 8), "aaa bbb \r\n ccc");
  // A break text already in the line counts as a break and is not doubled.
  EXPECT_EQ(WrapLine("aaa\r\n bbb", "\r\n ", " ", 78), "aaa\r\n bbb");
  // Nothing to break at: the segment exceeds the limit.
  EXPECT_EQ(WrapLine("abcdefghijkl", "\r\n ", " ", 5), "abcdefghijkl");
  // No break text when at most one character would follow it.
  EXPECT_EQ(WrapLine("aaaa b", "\r\n ", " ", 4), "aaaa b");
  // Short lines stay as they are.
  EXPECT_EQ(WrapLine("short", "\r\n ", " ", 78), "short");
  // Empty input must come back empty, without a stray break text.
  EXPECT_EQ(WrapLine("", "\r\n ", " ", 78), "");
}

TEST(HttpDateTextTest, FormatsFixedEnglishNamesWithoutZoneConversion) {
  struct Case {
    TDateTime value;
    const char* text;
  };
  // The rows cover all seven weekday names, a leap day and the last second of a day. The year is
  // padded to four digits, so 999 becomes 0999.
  const Case cases[] = {
      {At(1994, 11, 6, 8, 49, 37), "Sun, 06 Nov 1994 08:49:37 GMT"},
      {At(1994, 11, 7), "Mon, 07 Nov 1994 00:00:00 GMT"},
      {At(2000, 2, 29, 23, 59, 59), "Tue, 29 Feb 2000 23:59:59 GMT"},
      {At(2024, 1, 3, 12), "Wed, 03 Jan 2024 12:00:00 GMT"},
      {At(2024, 5, 9, 1, 2, 3), "Thu, 09 May 2024 01:02:03 GMT"},
      {At(2024, 8, 30), "Fri, 30 Aug 2024 00:00:00 GMT"},
      {At(2024, 12, 28), "Sat, 28 Dec 2024 00:00:00 GMT"},
      {At(999, 3, 1), "Fri, 01 Mar 0999 00:00:00 GMT"},
  };
  // The local zone must not leak into the text.
  const TimeZoneGuard zone("UTC-5:30");
  // With the zone 330 minutes ahead of UTC, any conversion to or from local time would shift every
  // expected text.
  for (const auto& c : cases) EXPECT_EQ(HttpDateText(c.value), c.text);
}

TEST(CookieDateTextTest, WritesTheExpiryInstantInGmt) {
  // A zone far from UTC shows that the text is written in GMT, not in local time.
  const TimeZoneGuard zone("UTC+11");
  // The clock is read on both sides of the call, so the expiry must lie between the two readings
  // plus 3600 seconds. The text holds whole seconds only, hence the extra second allowed at each
  // end.
  const TDateTime before = NowUtc();
  const std::string text = CookieDateText(3600);
  const TDateTime after = NowUtc();
  // This check must stop the test, because the subtraction below would wrap around on a shorter
  // text.
  ASSERT_GE(text.size(), 4u);
  EXPECT_EQ(text.substr(text.size() - 4), " GMT");

  // Parsing consumes its argument, and the full text is still needed for the searches below.
  std::string rest = text;
  const TDateTime parsed = ParseInternetDate(rest);
  EXPECT_EQ(rest, "GMT");
  EXPECT_GE(parsed, before + 3600 * kOneSecond - kOneSecond);
  EXPECT_LE(parsed, after + 3600 * kOneSecond + kOneSecond);
  // Day and year without leading zeros, hyphen separated.
  int year = 0, month = 0, day = 0;
  DecodeDate(parsed, year, month, day);
  // The surrounding comma, space and hyphen make the match exact: for day 6, ", 6-" is found in
  // neither ", 06-" nor ", 16-".
  EXPECT_NE(text.find(Format(", %d-", day)), std::string::npos) << text;
  EXPECT_NE(text.find(Format("-%d ", year)), std::string::npos) << text;
}

TEST(ParseInternetDateTest, ReadsTheThreeFormsAsOneInstant) {
  struct Case {
    const char* text;
    const char* rest;
  };
  // The remainder is the zone, which the parser leaves for its caller to interpret. The form that
  // ends in the year has no zone and leaves nothing.
  const Case cases[] = {
      {"Sun, 06 Nov 1994 08:49:37 GMT", "GMT"},
      {"Sunday, 06-Nov-94 08:49:37 GMT", "GMT"},
      {"Sun Nov  6 08:49:37 1994", ""},
      {"  Sun,06 Nov 1994 08:49:37 GMT  ", "GMT"},
      {"06 Nov 1994 08:49:37 GMT", "GMT"},
      {"sun, 6-Nov-1994 08:49:37 GMT", "GMT"},
      {"Sun, 06 nov 1994 08:49:37 +0000", "+0000"},
  };
  const TDateTime expected = At(1994, 11, 6, 8, 49, 37);
  for (const auto& c : cases) {
    std::string text = c.text;
    EXPECT_NEAR(ParseInternetDate(text), expected, kOneSecond / 10) << c.text;
    EXPECT_EQ(text, c.rest) << c.text;
  }
}

TEST(ParseInternetDateTest, YearsHoursAndUnreadableTexts) {
  struct Case {
    const char* text;
    TDateTime expected;  // 0 = unreadable
  };
  // Two-digit years turn at 80: 79 gives 2079 and 80 gives 1980. With AM or PM, 12:30 becomes
  // 00:30 or 12:30 and 1:00 PM becomes 13:00, but lower-case "pm" leaves the hour at 1.
  // Out-of-range days, hours, minutes or years make the whole text unreadable rather than being
  // clamped.
  const Case cases[] = {
      {"Thu, 01 Jun 79 10:00:00 GMT", At(2079, 6, 1, 10)},
      {"Sun, 01 Jun 80 10:00:00 GMT", At(1980, 6, 1, 10)},
      {"Tue, 01 Jun 99 10:00:00 GMT", At(1999, 6, 1, 10)},
      {"01 Jun 0 10:00:00 GMT", At(2000, 6, 1, 10)},
      {"Fri, 01 Jun 2001", At(2001, 6, 1)},
      // 1900 in the year position counts as missing: the rest is read as the year.
      {"06 Nov 1900 1994", At(1994, 11, 6)},
      {"Sun, 06 Nov 1994 12:30:00 AM GMT", At(1994, 11, 6, 0, 30)},
      {"Sun, 06 Nov 1994 12:30:00 PM GMT", At(1994, 11, 6, 12, 30)},
      {"Sun, 06 Nov 1994 1:00:00 PM GMT", At(1994, 11, 6, 13)},
      {"Sun, 06 Nov 1994 11:00:00 AM GMT", At(1994, 11, 6, 11)},
      {"Sun, 06 Nov 1994 1:00:00 pm GMT", At(1994, 11, 6, 1)},
      {"Sun, 06 Nov 1994 08:49 GMT", At(1994, 11, 6, 8, 49)},
      {"Sun, 06 November 1994 08:49:37 GMT", 0},
      {"Sun, 31 Feb 1994 08:49:37 GMT", 0},
      {"Sun, 06 Nov 1994 24:00:00 GMT", 0},
      {"Sun, 06 Nov 1994 08:60:00 GMT", 0},
      {"Sun, 06 Nov 1994 08:-1:00 GMT", 0},
      {"Sun, 06 Nov 70000 08:49:37 GMT", 0},
      {"Sun, -6 Nov 1994 08:49:37 GMT", 0},
      {"", 0},
      {"   ", 0},
      {"garbage", 0},
  };
  for (const auto& c : cases) {
    std::string text = c.text;
    const TDateTime parsed = ParseInternetDate(text);
    // An unreadable text must give exactly 0, since callers compare with that value; a readable
    // one is compared within a tenth of a second.
    if (c.expected == 0) {
      EXPECT_EQ(parsed, 0) << c.text;
    } else {
      EXPECT_NEAR(parsed, c.expected, kOneSecond / 10) << c.text;
    }
  }
}

TEST(ZoneOffsetOfTest, ReadsSignedHoursAndMinutes) {
  struct Case {
    const char* text;
    int minutes;
  };
  const Case cases[] = {
      {"+0130", 90}, {"-0800", -480}, {" +0000 ", 0}, {"+2359", 1439}, {"-0130 trailing", -90},
      {"GMT", 0},    {"GMT+0100", 0}, {"+2400", 0},   {"+0160", 0},    {"+01", 0},
      {"+ab00", 0},  {"", 0},         {"0130", 0},
  };
  // The offset is a fraction of a day, and 1440 minutes per day turn it back: +0130 is 0.0625, or
  // 90 minutes. Malformed or out-of-range zones give 0, the same as GMT.
  for (const auto& c : cases) EXPECT_NEAR(ZoneOffsetOf(c.text) * 1440.0, c.minutes, 1e-6) << c.text;
}

TEST(LocalOffsetTest, FollowsTheTimeZoneInEffect) {
  struct Case {
    const char* zone;
    int aheadMinutes;
  };
  // POSIX zone strings count west of UTC as positive, the opposite of the offsets here.
  const Case cases[] = {{"UTC0", 0}, {"UTC-5:30", 330}, {"EST5", -300}, {"UTC+11", -660}};
  for (const auto& c : cases) {
    // The guard lives for one pass of the loop, so both checks run under the zone of their own
    // case.
    const TimeZoneGuard zone(c.zone);
    EXPECT_NEAR(LocalOffsetFromUtc() * 1440.0, c.aheadMinutes, 1e-6) << c.zone;
    // The bias is the same amount with the opposite sign: a zone 330 minutes ahead of UTC has a
    // bias of -330.
    EXPECT_NEAR(UtcBiasDays() * 1440.0, -c.aheadMinutes, 1e-6) << c.zone;
  }
}

TEST(GmtTextToLocalTest, AppliesTheZoneThenTheLocalOffset) {
  struct Case {
    const char* zone;
    const char* text;
    TDateTime expected;
  };
  // The written offset is subtracted and the local one added: 08:49:37 +0130 is 07:19:37 GMT,
  // which is 09:19:37 two hours ahead of UTC. The EST5 row crosses midnight, so the date must move
  // back with the time.
  const Case cases[] = {
      {"UTC0", "Sun, 06 Nov 1994 08:49:37 GMT", At(1994, 11, 6, 8, 49, 37)},
      {"UTC0", "Sun, 06 Nov 1994 08:49:37 +0130", At(1994, 11, 6, 7, 19, 37)},
      {"UTC0", "Sun, 06 Nov 1994 08:49:37 -0030", At(1994, 11, 6, 9, 19, 37)},
      {"UTC0", "Sun, 06 Nov 1994 08:49:37 GMT+0100", At(1994, 11, 6, 8, 49, 37)},
      {"UTC-2", "Sun, 06 Nov 1994 08:49:37 GMT", At(1994, 11, 6, 10, 49, 37)},
      {"UTC-2", "Sun, 06 Nov 1994 08:49:37 +0130", At(1994, 11, 6, 9, 19, 37)},
      {"EST5", "Sun, 06 Nov 1994 02:00:00 GMT", At(1994, 11, 5, 21)},
      // A zone with daylight saving uses the offset in effect at the date itself.
      {"CET-1CEST,M3.5.0,M10.5.0/3", "Sat, 15 Jan 2022 12:00:00 GMT", At(2022, 1, 15, 13)},
      {"CET-1CEST,M3.5.0,M10.5.0/3", "Fri, 15 Jul 2022 12:00:00 GMT", At(2022, 7, 15, 14)},
      {"UTC0", "", 0},
      {"UTC0", "not a date", 0},
  };
  for (const auto& c : cases) {
    const TimeZoneGuard zone(c.zone);
    const TDateTime local = GmtTextToLocal(c.text);
    // Unreadable text must stay exactly 0; adding the local offset to it would turn the marker
    // into a date.
    if (c.expected == 0) {
      EXPECT_EQ(local, 0) << c.text;
    } else {
      EXPECT_NEAR(local, c.expected, kOneSecond / 10) << c.zone << " " << c.text;
    }
  }
}

TEST(FileSizeOfTest, GivesTheSizeOrRaisesTheFileOpenError) {
  // The process id in the name keeps test runs at the same time from sharing one file.
  const auto path =
      std::filesystem::temp_directory_path() / ("IdGlobalProtocols_test_" + std::to_string(::getpid()));
  {
    // The inner block closes the stream before the size is read; otherwise buffered bytes might
    // not have reached the file yet.
    std::ofstream out(path, std::ios::binary);
    out << std::string(12345, 'x');
  }
  EXPECT_EQ(FileSizeOf(path.string()), 12345);
  std::filesystem::remove(path);
  try {
    FileSizeOf(path.string());
    FAIL() << "missing file accepted";
  } catch (const EFOpenError& e) {
    // Searching backwards from position 0 can match only at the start, so this is a prefix test.
    // The rest of the message is left open.
    EXPECT_EQ(std::string(e.what()).rfind("Cannot open file \"" + path.string() + "\". ", 0), 0u) << e.what();
  }
}

}  // namespace
}  // namespace httpserver
