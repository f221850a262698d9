#include "app/DateTimeText.h"

#include <gtest/gtest.h>

#include <clocale>

#include "support/TimeZoneGuard.h"

namespace httpserver {
namespace {

// Every test here runs in the C locale and in UTC, whatever the machine says.
class DateTimeTextTest : public ::testing::Test {
 protected:
  DateTimeTextTest() : zone_("UTC") { std::setlocale(LC_TIME, "C"); }
  test::TimeZoneGuard zone_;
};

TDateTime At(int year, int month, int day, int hour, int minute, int second) {
  return EncodeDate(year, month, day) + EncodeTime(hour, minute, second, 0);
}

TEST_F(DateTimeTextTest, ShortDateAndLongTimeReadBack) {
  const TDateTime value = At(2024, 2, 29, 23, 5, 9);
  const std::string text = DateTimeToStr(value);
  EXPECT_EQ(text, "02/29/24 23:05:09");
  TDateTime back = 0;
  ASSERT_TRUE(TryStrToDateTime(text, back));
  EXPECT_EQ(DateTimeToStr(back), text);
  EXPECT_EQ(TimeToStr(value), "23:05:09");
}

TEST_F(DateTimeTextTest, MidnightLeavesOutTheTime) {
  EXPECT_EQ(DateTimeToStr(At(2024, 3, 1, 0, 0, 0)), "03/01/24");
  EXPECT_EQ(DateTimeToStr(At(2024, 3, 1, 0, 0, 0) + 1.0 / 86400000.0), "03/01/24 00:00:00");
  TDateTime back = 0;
  ASSERT_TRUE(TryStrToDateTime("03/01/24", back));
  EXPECT_EQ(back, EncodeDate(2024, 3, 1));
}

TEST_F(DateTimeTextTest, UnreadableTextsAreRefused) {
  TDateTime back = 0;
  for (const char* text : {"", "yesterday", "02/29/24 23:05:09 trailing", "13/45/24 10:00:00"}) {
    EXPECT_FALSE(TryStrToDateTime(text, back)) << text;
    EXPECT_FALSE(SecondsSince(text, At(2024, 3, 1, 0, 0, 0)).has_value()) << text;
  }
}

TEST_F(DateTimeTextTest, StampedLinePadsTheDateTimeToTwentyCharacters) {
  // "%x %X" in the C locale is 17 characters: three blanks of fill, then the separating blank.
  EXPECT_EQ(StampedLogLine(At(2024, 5, 6, 7, 8, 9), "User logged in"), "05/06/24 07:08:09    User logged in");
  // Midnight has the date alone, padded the same way.
  EXPECT_EQ(StampedLogLine(At(2024, 5, 6, 0, 0, 0), "x"), "05/06/24" + std::string(12, ' ') + " x");
}

TEST_F(DateTimeTextTest, ConsecutiveStampsFollowTheClock) {
  // The same second twice, the next one, back again, the next day: each text is its own.
  const TDateTime tenOClock = At(2024, 5, 6, 10, 0, 0);
  const double ms = 1.0 / 86400000.0;
  const struct {
    TDateTime value;
    const char* text;
  } stamps[] = {
      {tenOClock + 100 * ms, "05/06/24 10:00:00"},     {tenOClock + 999 * ms, "05/06/24 10:00:00"},
      {tenOClock + 1000 * ms, "05/06/24 10:00:01"},    {tenOClock + 500 * ms, "05/06/24 10:00:00"},
      {tenOClock + 1 + 500 * ms, "05/07/24 10:00:00"},
  };
  for (const auto& stamp : stamps) EXPECT_EQ(DateTimeToStr(stamp.value), stamp.text);
  // Text after a NUL is left out, as it always was.
  EXPECT_EQ(StampedLogLine(tenOClock, std::string_view("in\0side", 7)), "05/06/24 10:00:00    in");
}

TEST_F(DateTimeTextTest, TestTimeUsesLongNamesAndDayWithoutLeadingZero) {
  EXPECT_EQ(TestTimeText(At(2024, 5, 6, 7, 8, 9)), "Monday, 6. May 2024, 07:08:09");
  EXPECT_EQ(TestTimeText(At(2023, 12, 31, 23, 59, 45)), "Sunday, 31. December 2023, 23:59:45");
}

TEST_F(DateTimeTextTest, DurationCountsWholeSecondsFromTheStoredStart) {
  const TDateTime start = At(2024, 5, 6, 10, 0, 0);
  const TDateTime end = start + 1 + EncodeTime(2, 3, 4, 999);
  EXPECT_EQ(SecondsSince(DateTimeToStr(start), end), 93784);
  EXPECT_EQ(SecondsSince(DateTimeToStr(start), start), 0);
}

TEST(DateTimeTextZoneTest, DurationAcrossASummerTimeChangeIsRealTime) {
  test::TimeZoneGuard zone("CET-1CEST,M3.5.0,M10.5.0/3");
  std::setlocale(LC_TIME, "C");
  // Clocks went from 02:00 to 03:00 on 31 March 2024: 01:30 to 03:30 local is one real hour.
  const TDateTime start = At(2024, 3, 31, 1, 30, 0);
  EXPECT_EQ(SecondsSince(DateTimeToStr(start), At(2024, 3, 31, 3, 30, 0)), 3600);
}

}  // namespace
}  // namespace httpserver
