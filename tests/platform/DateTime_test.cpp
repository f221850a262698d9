/*
 * Checks arithmetic on a TDateTime, a count of days from 30 December 1899 whose fraction is the
 * time of day. Dates and times are encoded apart, added and decoded again, and the zone checks
 * feed encoded dates through Unix seconds to get the offset at that moment.
 */
#include "platform/DateTime.h"

#include <gtest/gtest.h>

#include "platform/SysUtils.h"
#include "support/TimeZoneGuard.h"

namespace httpserver {
namespace {

TEST(TDateTime, EncodeAndDecodeRoundTrip) {
  EXPECT_EQ(EncodeDate(1899, 12, 30), 0.0);
  EXPECT_EQ(EncodeDate(1970, 1, 1), kUnixDateDelta);
  // 2000 is a leap year, so 29 February lies between these dates.
  EXPECT_EQ(EncodeDate(2000, 3, 1) - EncodeDate(2000, 2, 28), 2.0);
  struct Case {
    int y, m, d, h, n, s;
  };
  for (const Case& c : {Case{1994, 11, 6, 8, 49, 37}, Case{1, 1, 1, 0, 0, 0}, Case{9999, 12, 31, 23, 59, 59},
                        Case{2024, 2, 29, 12, 0, 1}}) {
    const TDateTime value = EncodeDate(c.y, c.m, c.d) + EncodeTime(c.h, c.n, c.s, 0);
    int y, m, d, h, n, s, ms;
    DecodeDate(value, y, m, d);
    DecodeTime(value, h, n, s, ms);
    EXPECT_EQ((std::vector<int>{y, m, d, h, n, s, ms}), (std::vector<int>{c.y, c.m, c.d, c.h, c.n, c.s, 0}));
  }
  EXPECT_EQ(DayOfWeek(EncodeDate(1994, 11, 6)), 1);  // a Sunday
  EXPECT_EQ(DayOfWeek(EncodeDate(1899, 12, 30)), 7);
}

TEST(TDateTime, ImpossibleDatesAndTimesAreRefused) {
  TDateTime value = 0;
  EXPECT_FALSE(TryEncodeDate(2023, 2, 29, value));
  EXPECT_FALSE(TryEncodeDate(2023, 13, 1, value));
  EXPECT_FALSE(TryEncodeDate(0, 1, 1, value));
  EXPECT_FALSE(TryEncodeTime(24, 0, 0, 0, value));
  EXPECT_FALSE(TryEncodeTime(0, 60, 0, 0, value));
  // 1900 divides by 100 but not by 400, so it had no 29 February.
  EXPECT_THROW(EncodeDate(1900, 2, 29), EConvertError);
}

TEST(TDateTime, UnixConversionAndZoneOffsets) {
  EXPECT_EQ(DateTimeToUnix(UnixToDateTime(784111777)), 784111777);
  {
    test::TimeZoneGuard zone("UTC0");
    EXPECT_EQ(LocalUtcOffsetMinutes(), 0);
  }
  {
    test::TimeZoneGuard zone("XST-5:30");  // five and a half hours east of UTC
    EXPECT_EQ(LocalUtcOffsetMinutes(), 330);
    // The two clocks are read one after the other, hence the tolerance of one second.
    EXPECT_NEAR(Now() - NowUtc(), 330.0 / 1440.0, 1.0 / 86400.0);
  }
  {
    // Summer time runs from the last Sunday of March to that of October.
    test::TimeZoneGuard zone("CET-1CEST,M3.5.0,M10.5.0/3");
    EXPECT_EQ(LocalUtcOffsetMinutes(DateTimeToUnix(EncodeDate(2024, 1, 15))), 60);
    EXPECT_EQ(LocalUtcOffsetMinutes(DateTimeToUnix(EncodeDate(2024, 7, 15))), 120);
  }
}

}  // namespace
}  // namespace httpserver
