/*
 * Converts between calendar fields, Unix seconds and TDateTime. Encoding checks its fields and
 * turns them into a day number or a fraction of a day; decoding first rounds the value to whole
 * milliseconds in SplitDateTime, so the date, time and weekday taken from one value agree. Unix
 * times and the clock readers shift by kUnixDateDelta, and local offsets come from the system's
 * time zone rules. No state is kept between calls.
 */
#include "platform/DateTime.h"

#include <sys/time.h>

#include <cmath>

#include "platform/SysUtils.h"

namespace httpserver {

namespace {

// Row 1 is for leap years; column 0 is a filler so that months 1 to 12 index directly.
constexpr int kDaysBeforeMonth[2][13] = {
    {0, 0, 31, 59, 90, 120, 151, 181, 212, 243, 273, 304, 334},
    {0, 0, 31, 60, 91, 121, 152, 182, 213, 244, 274, 305, 335},
};

// Days from 1 January of year 1 to 30 December 1899.
constexpr std::int64_t kDateDelta = 693593;

std::int64_t DaysSinceYearOne(int year, int month, int day) {
  // Leap days are counted over the completed years. For 1 January 1970, y = 1969 gives 718685 +
  // 492 - 19 + 4 = 719162, and less kDateDelta that is 25569, the value of kUnixDateDelta.
  const std::int64_t y = year - 1;
  return y * 365 + y / 4 - y / 100 + y / 400 + kDaysBeforeMonth[IsLeapYear(year) ? 1 : 0][month] + day - 1;
}

// Splits into whole days and milliseconds of the day, rounding to the nearest millisecond.
void SplitDateTime(TDateTime value, std::int64_t& days, std::int64_t& msecOfDay) {
  // Rounding before the split lets 23:59:59.9996 carry into the next day.
  const auto totalMs = static_cast<std::int64_t>(std::llround(value * kMSecsPerDay));
  // Division truncates towards zero: -1.25 is -108000000 ms, which gives day -1 and, once the sign
  // is dropped, 21600000 ms or 06:00.
  days = totalMs / 86400000;
  msecOfDay = totalMs % 86400000;
  if (msecOfDay < 0) {
    // Negative values keep the time of day as a positive fraction after the integral part.
    msecOfDay = -msecOfDay;
  }
}

double NowUnixSeconds(std::time_t& seconds) {
  struct timeval tv {};
  ::gettimeofday(&tv, nullptr);
  seconds = tv.tv_sec;
  return static_cast<double>(tv.tv_sec) + static_cast<double>(tv.tv_usec) / 1e6;
}

}  // namespace

bool IsLeapYear(int year) { return (year % 4 == 0) && (year % 100 != 0 || year % 400 == 0); }

int DaysInMonth(int year, int month) {
  static constexpr int kDays[13] = {0, 31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (month < 1 || month > 12) return 0;
  return month == 2 && IsLeapYear(year) ? 29 : kDays[month];
}

bool TryEncodeDate(int year, int month, int day, TDateTime& date) {
  if (year < 1 || year > 9999 || month < 1 || month > 12 || day < 1 || day > DaysInMonth(year, month)) {
    return false;
  }
  date = static_cast<double>(DaysSinceYearOne(year, month, day) - kDateDelta);
  return true;
}

bool TryEncodeTime(int hour, int minute, int second, int msec, TDateTime& time) {
  if (hour < 0 || hour >= 24 || minute < 0 || minute >= 60 || second < 0 || second >= 60 || msec < 0 ||
      msec >= 1000) {
    return false;
  }
  time = (((hour * 60.0 + minute) * 60.0 + second) * 1000.0 + msec) / kMSecsPerDay;
  return true;
}

TDateTime EncodeDate(int year, int month, int day) {
  TDateTime date = 0;
  if (!TryEncodeDate(year, month, day, date)) throw EConvertError("Invalid argument to date encode");
  return date;
}

TDateTime EncodeTime(int hour, int minute, int second, int msec) {
  TDateTime time = 0;
  if (!TryEncodeTime(hour, minute, second, msec, time)) throw EConvertError("Invalid argument to time encode");
  return time;
}

void DecodeDate(TDateTime value, int& year, int& month, int& day) {
  std::int64_t days = 0;
  std::int64_t msec = 0;
  SplitDateTime(value, days, msec);
  // Civil date from a day count relative to 1 January 1970 (proleptic Gregorian calendar).
  const std::int64_t z = days - static_cast<std::int64_t>(kUnixDateDelta) + 719468;
  // Years are counted from 1 March here, so a leap day comes last. An era is 400 years or 146097
  // days, and the negative branch makes the division round down. The value 25569 gives z = 719468,
  // era = 4 and doe = 135080.
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const std::int64_t doe = z - era * 146097;
  // Taking out the leap days first makes 365 an exact divisor: 134991 / 365 gives year 369 of the
  // era, and doy becomes 306.
  const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  // Five months from March span 153 days. A doy of 306 gives mp = 10 and day 1, so January, which
  // belongs to the next calendar year: 369 + 1600 + 1 = 1970.
  const std::int64_t mp = (5 * doy + 2) / 153;
  day = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  year = static_cast<int>(yoe + era * 400 + (month <= 2 ? 1 : 0));
}

void DecodeTime(TDateTime value, int& hour, int& minute, int& second, int& msec) {
  std::int64_t days = 0;
  std::int64_t ms = 0;
  SplitDateTime(value, days, ms);
  hour = static_cast<int>(ms / 3600000);
  minute = static_cast<int>(ms / 60000 % 60);
  second = static_cast<int>(ms / 1000 % 60);
  msec = static_cast<int>(ms % 1000);
}

int DayOfWeek(TDateTime value) {
  std::int64_t days = 0;
  std::int64_t ms = 0;
  SplitDateTime(value, days, ms);
  // 30 December 1899 was a Saturday (7).
  std::int64_t index = (days + 6) % 7;
  // The remainder takes the sign of the dividend: day -7 gives -1, which becomes 6 and so Saturday
  // again.
  if (index < 0) index += 7;
  return static_cast<int>(index) + 1;
}

TDateTime UnixToDateTime(std::int64_t seconds) { return kUnixDateDelta + static_cast<double>(seconds) / kSecsPerDay; }

std::int64_t DateTimeToUnix(TDateTime value) {
  // Rounds, because a second is not an exact binary fraction of a day and truncation could lose
  // one.
  return static_cast<std::int64_t>(std::llround((value - kUnixDateDelta) * kSecsPerDay));
}

int LocalUtcOffsetMinutes(std::time_t when) {
  std::tm local {};
  if (::localtime_r(&when, &local) == nullptr) throw EOSError(SysErrorMessage(errno));
  return static_cast<int>(local.tm_gmtoff / 60);
}

TDateTime LocalToUtc(TDateTime local) {
  // The offset depends on the instant, which is what is sought: take the offset at the local
  // reading as if it were UTC, then the offset at the instant that gives.
  const auto offsetAt = [](TDateTime utc) {
    return LocalUtcOffsetMinutes(static_cast<std::time_t>(DateTimeToUnix(utc))) / 1440.0;
  };
  // Where clocks go from +1 to +2 hours at 01:00 UTC, local 01:30 that day first gets +2, which
  // points to 23:30 UTC; the offset there is +1, so the result is 00:30 UTC.
  return local - offsetAt(local - offsetAt(local));
}

int LocalUtcOffsetMinutes() { return LocalUtcOffsetMinutes(std::time(nullptr)); }

TDateTime NowUtc() {
  std::time_t seconds = 0;
  return kUnixDateDelta + NowUnixSeconds(seconds) / kSecsPerDay;
}

TDateTime Now() {
  std::time_t seconds = 0;
  // One clock reading supplies both the time and the instant whose offset is added, so they cannot
  // straddle a clock change.
  const double unix = NowUnixSeconds(seconds);
  std::tm local {};
  ::localtime_r(&seconds, &local);
  return kUnixDateDelta + (unix + static_cast<double>(local.tm_gmtoff)) / kSecsPerDay;
}

std::tm ToTm(TDateTime value) {
  std::tm tm {};
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0, msec = 0;
  DecodeDate(value, year, month, day);
  DecodeTime(value, hour, minute, second, msec);
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = minute;
  tm.tm_sec = second;
  tm.tm_wday = DayOfWeek(value) - 1;
  TDateTime jan1 = 0;
  TryEncodeDate(year, 1, 1, jan1);
  tm.tm_yday = static_cast<int>(std::floor(value) - jan1);
  // A TDateTime does not record whether daylight saving applies, so the field says unknown.
  tm.tm_isdst = -1;
  return tm;
}

bool TryFromTm(const std::tm& tm, TDateTime& value) {
  TDateTime date = 0;
  TDateTime time = 0;
  if (!TryEncodeDate(tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, date)) return false;
  // A leap second (tm_sec of 60) is refused here, and `value` is then left as it was.
  if (!TryEncodeTime(tm.tm_hour, tm.tm_min, tm.tm_sec, 0, time)) return false;
  value = date + time;
  return true;
}

}  // namespace httpserver
