// TDateTime: days since 30 December 1899 as a double, the time of day as the fraction, 0 = none.
#pragma once

#include <cstdint>
#include <ctime>

namespace httpserver {

using TDateTime = double;

constexpr double kMSecsPerDay = 86400000.0;
constexpr double kSecsPerDay = 86400.0;
/// TDateTime of 1 January 1970 00:00:00.
constexpr TDateTime kUnixDateDelta = 25569.0;

bool IsLeapYear(int year);
int DaysInMonth(int year, int month);

/// Calendar date (year 1..9999) to TDateTime; false for an impossible date.
bool TryEncodeDate(int year, int month, int day, TDateTime& date);
/// Time of day (hour < 24, minute < 60, second < 60, msec < 1000) as a fraction; false when out of range.
bool TryEncodeTime(int hour, int minute, int second, int msec, TDateTime& time);
/// As TryEncodeDate, raising EConvertError for an impossible date.
TDateTime EncodeDate(int year, int month, int day);
/// As TryEncodeTime, raising EConvertError for an impossible time.
TDateTime EncodeTime(int hour, int minute, int second, int msec);

void DecodeDate(TDateTime value, int& year, int& month, int& day);
void DecodeTime(TDateTime value, int& hour, int& minute, int& second, int& msec);
/// Day of the week, 1 = Sunday ... 7 = Saturday.
int DayOfWeek(TDateTime value);

/// Whole seconds since the Unix epoch (UTC) to TDateTime and back.
TDateTime UnixToDateTime(std::int64_t seconds);
std::int64_t DateTimeToUnix(TDateTime value);

/// Local date and time now.
TDateTime Now();
/// UTC date and time now.
TDateTime NowUtc();

/// The UTC date-time of a local one: the inverse of adding the local offset in effect at an instant
/// (for a local time that occurs twice at a clock change, the later instant).
TDateTime LocalToUtc(TDateTime local);

/// Local time minus UTC in minutes at the instant `when` (Unix seconds), from localtime_r/tm_gmtoff.
int LocalUtcOffsetMinutes(std::time_t when);
/// Local time minus UTC in minutes now.
int LocalUtcOffsetMinutes();

/// Broken-down local time of a TDateTime holding local time (for strftime).
std::tm ToTm(TDateTime value);
/// TDateTime of a broken-down time (tm_year, tm_mon, tm_mday, tm_hour, tm_min, tm_sec).
bool TryFromTm(const std::tm& tm, TDateTime& value);

}  // namespace httpserver
