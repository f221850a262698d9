/*
 * Formats text, turns error numbers into messages and exceptions, and compares, searches, trims
 * and parses strings by ASCII rules, independent of the locale. The case-blind functions fold byte
 * by byte, and the search tests each position with the equality check. The integer parsers share
 * one strict 64-bit parse and differ in how they report failure: a flag, a fallback or an
 * exception.
 */
#include "platform/SysUtils.h"

#include <cerrno>
#include <charconv>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <limits>

namespace httpserver {

std::string Format(const char* format, ...) {
  va_list args;
  va_start(args, format);
  va_list copy;
  // The first vsnprintf uses up args, so a second pass needs its own copy, taken beforehand.
  va_copy(copy, args);
  char small[256];
  const int needed = std::vsnprintf(small, sizeof small, format, args);
  va_end(args);
  std::string result;
  if (needed < 0) {
    va_end(copy);
    return result;
  }
  // The count excludes the terminator: 255 characters still fit in the buffer, while 256 need the
  // second pass.
  if (static_cast<std::size_t>(needed) < sizeof small) {
    result.assign(small, static_cast<std::size_t>(needed));
  } else {
    result.resize(static_cast<std::size_t>(needed));
    // The extra byte is for the terminator, which lands on the string's own closing null.
    std::vsnprintf(result.data(), result.size() + 1, format, copy);
  }
  va_end(copy);
  return result;
}

std::string SysErrorMessage(int errorNumber) {
  char buffer[256];
  // GNU strerror_r returns the text, which may or may not live in `buffer`.
  const char* text = strerror_r(errorNumber, buffer, sizeof buffer);
  // The text may live in the local buffer, so it is copied into the returned string before the
  // buffer goes away.
  return text;
}

void RaiseFileOpenError(const std::string& fileName, int errorNumber) {
  throw EFOpenError(Format("Cannot open file \"%s\". %s", fileName.c_str(), SysErrorMessage(errorNumber).c_str()));
}

std::string UpperCase(std::string_view text) {
  std::string result(text);
  for (char& c : result) c = UpCaseChar(c);
  return result;
}

std::string LowerCase(std::string_view text) {
  std::string result(text);
  for (char& c : result) c = LowCaseChar(c);
  return result;
}

bool SameText(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (UpCaseChar(a[i]) != UpCaseChar(b[i])) return false;
  }
  return true;
}

int CompareText(std::string_view a, std::string_view b) {
  const std::size_t n = a.size() < b.size() ? a.size() : b.size();
  for (std::size_t i = 0; i < n; ++i) {
    // Compared as unsigned, so bytes above 127 sort after ASCII whether or not char is signed.
    const auto ca = static_cast<unsigned char>(UpCaseChar(a[i]));
    const auto cb = static_cast<unsigned char>(UpCaseChar(b[i]));
    if (ca != cb) return ca < cb ? -1 : 1;
  }
  if (a.size() == b.size()) return 0;
  return a.size() < b.size() ? -1 : 1;
}

std::size_t PosText(std::string_view part, std::string_view text, std::size_t start) {
  // An empty part is never found, unlike with std::string_view::find.
  if (part.empty() || part.size() > text.size()) return std::string_view::npos;
  for (std::size_t i = start; i + part.size() <= text.size(); ++i) {
    if (SameText(part, text.substr(i, part.size()))) return i;
  }
  return std::string_view::npos;
}

std::string TrimLeft(std::string_view text) {
  std::size_t first = 0;
  while (first < text.size() && IsBlank(text[first])) ++first;
  return std::string(text.substr(first));
}

std::string TrimRight(std::string_view text) {
  std::size_t end = text.size();
  while (end > 0 && IsBlank(text[end - 1])) --end;
  return std::string(text.substr(0, end));
}

std::string Trim(std::string_view text) {
  std::size_t first = 0;
  while (first < text.size() && IsBlank(text[first])) ++first;
  // Stopping at first keeps the length from going below zero: an all-blank text gives an empty
  // string.
  std::size_t end = text.size();
  while (end > first && IsBlank(text[end - 1])) --end;
  return std::string(text.substr(first, end - first));
}

std::string IntToStr(std::int64_t value) { return std::to_string(value); }

bool TryStrToInt64(std::string_view text, std::int64_t& value) {
  if (text.empty()) return false;
  std::size_t start = 0;
  if (text[0] == '+') start = 1;  // from_chars accepts '-' but not '+'
  // Refuses a lone "+", and "+-5", which from_chars would otherwise read as -5 once the plus is
  // skipped.
  if (start == text.size() || (start == 1 && text[start] == '-')) return false;
  const char* first = text.data() + start;
  const char* last = text.data() + text.size();
  const auto [ptr, ec] = std::from_chars(first, last, value);
  // The whole text must be used: "12x" answers false, though value already holds 12 by then.
  return ec == std::errc() && ptr == last;
}

std::int64_t StrToInt64Def(std::string_view text, std::int64_t fallback) {
  std::int64_t value = 0;
  return TryStrToInt64(text, value) ? value : fallback;
}

int StrToIntDef(std::string_view text, int fallback) {
  std::int64_t value = 0;
  // The range is checked before narrowing: 3000000000 parses as 64-bit but yields the fallback.
  if (!TryStrToInt64(text, value) || value < std::numeric_limits<int>::min() ||
      value > std::numeric_limits<int>::max()) {
    return fallback;
  }
  return static_cast<int>(value);
}

int StrToInt(std::string_view text) {
  std::int64_t value = 0;
  if (!TryStrToInt64(text, value) || value < std::numeric_limits<int>::min() ||
      value > std::numeric_limits<int>::max()) {
    throw EConvertError(Format("'%s' is not a valid integer value", std::string(text).c_str()));
  }
  return static_cast<int>(value);
}

}  // namespace httpserver
