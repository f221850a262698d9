#include "app/DateTimeText.h"

#include <langinfo.h>

#include <cmath>
#include <ctime>

#include "platform/SysUtils.h"

namespace httpserver {

namespace {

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

// Appends DateTimeToStr's text. Every log line is stamped, several per connection within the same
// second: each thread keeps the text of its last second, with the locale's formats it was made with.
void AppendDateTimeText(std::string& out, TDateTime value) {
  // In whole milliseconds, as the date and time are decoded: exactly midnight has the date alone.
  const std::int64_t totalMs = std::llround(value * kMSecsPerDay);
  if (totalMs % 86400000 == 0) {
    out += FormatLocalDateTime("%x", value);
    return;
  }
  if (totalMs < 0) {
    out += FormatLocalDateTime("%x %X", value);
    return;
  }
  struct TLastText {
    std::int64_t second = -1;
    const char* dateFormat = nullptr;
    const char* timeFormat = nullptr;
    std::string text;
  };
  thread_local TLastText last;
  const std::int64_t second = totalMs / 1000;
  const char* dateFormat = ::nl_langinfo(D_FMT);
  const char* timeFormat = ::nl_langinfo(T_FMT);
  if (second != last.second || dateFormat != last.dateFormat || timeFormat != last.timeFormat) {
    last.text = FormatLocalDateTime("%x %X", value);
    last.second = second;
    last.dateFormat = dateFormat;
    last.timeFormat = timeFormat;
  }
  out += last.text;
}

}  // namespace

std::string FormatLocalDateTime(const char* pattern, TDateTime value) {
  const std::tm tm = ToTm(value);
  char buffer[256];
  const std::size_t length = std::strftime(buffer, sizeof buffer, pattern, &tm);
  return std::string(buffer, length);
}

std::string DateTimeToStr(TDateTime value) {
  std::string text;
  AppendDateTimeText(text, value);
  return text;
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
  // The stamp padded to 20 columns, a blank, then the text up to a NUL, as printf's "%-20s %s".
  const std::string_view shown = text.substr(0, text.find('\0'));
  std::string line;
  line.reserve(21 + shown.size());
  AppendDateTimeText(line, now);
  if (line.size() < 20) line.append(20 - line.size(), ' ');
  line += ' ';
  line.append(shown);
  return line;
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
