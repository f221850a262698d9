#include "app/DateTimeText.h"

#include <cmath>
#include <ctime>

#include "platform/SysUtils.h"

namespace httpserver {

namespace {

// Time of day in whole milliseconds; 0 is exactly midnight.
std::int64_t MillisecondsOfDay(TDateTime value) {
  int hour = 0, minute = 0, second = 0, msec = 0;
  DecodeTime(value, hour, minute, second, msec);
  return ((hour * 60LL + minute) * 60 + second) * 1000 + msec;
}

// Parses `text` with `pattern` as a whole (trailing blanks allowed).
bool ParseWhole(const std::string& text, const char* pattern, std::tm& tm) {
  tm = std::tm{};
  tm.tm_isdst = -1;
  const char* end = ::strptime(text.c_str(), pattern, &tm);
  if (end == nullptr) return false;
  while (*end != '\0' && IsBlank(*end)) ++end;
  return *end == '\0';
}

bool ParseDateTime(std::string_view text, std::tm& tm) {
  const std::string trimmed = Trim(text);
  if (trimmed.empty()) return false;
  return ParseWhole(trimmed, "%x %X", tm) || ParseWhole(trimmed, "%x", tm);
}

}  // namespace

std::string FormatLocalDateTime(const char* pattern, TDateTime value) {
  const std::tm tm = ToTm(value);
  char buffer[256];
  const std::size_t length = std::strftime(buffer, sizeof buffer, pattern, &tm);
  return std::string(buffer, length);
}

std::string DateTimeToStr(TDateTime value) {
  if (MillisecondsOfDay(value) == 0) return FormatLocalDateTime("%x", value);
  return FormatLocalDateTime("%x %X", value);
}

std::string TimeToStr(TDateTime value) {
  return FormatLocalDateTime("%X", value);
}

bool TryStrToDateTime(std::string_view text, TDateTime& value) {
  std::tm tm{};
  if (!ParseDateTime(text, tm)) return false;
  return TryFromTm(tm, value);
}

std::string StampedLogLine(TDateTime now, std::string_view text) {
  return Format("%-20s %.*s", DateTimeToStr(now).c_str(), static_cast<int>(text.size()), text.data());
}

std::string TestTimeText(TDateTime value) {
  int year = 0, month = 0, day = 0;
  DecodeDate(value, year, month, day);
  return FormatLocalDateTime("%A, ", value) + std::to_string(day) +
         FormatLocalDateTime(". %B %Y, %H:%M:%S", value);
}

std::optional<std::int64_t> SecondsSince(std::string_view startText, TDateTime now) {
  std::tm start{};
  if (!ParseDateTime(startText, start)) return std::nullopt;
  std::tm current = ToTm(now);
  current.tm_isdst = -1;
  start.tm_isdst = -1;
  const std::time_t startSeconds = std::mktime(&start);
  const std::time_t nowSeconds = std::mktime(&current);
  if (startSeconds == static_cast<std::time_t>(-1) || nowSeconds == static_cast<std::time_t>(-1)) {
    return std::nullopt;
  }
  return static_cast<std::int64_t>(nowSeconds) - static_cast<std::int64_t>(startSeconds);
}

}  // namespace httpserver
