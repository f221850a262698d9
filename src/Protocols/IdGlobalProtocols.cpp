/*
 * Cuts, compares and reads the short texts found in HTTP messages, and turns dates into text and
 * back. Reading a date is the longest path: GmtTextToLocal hands a copy to ParseInternetDate,
 * which consumes it token by token with CutToken, looks names up with IndexInList, reads numbers
 * with TextToInt and leaves the zone behind for ZoneOffsetOf. Unreadable numbers and dates yield a
 * fallback or 0 instead of an exception, so callers have to test for those values. The functions
 * keep no state of their own between calls.
 */
#include "Protocols/IdGlobalProtocols.h"

#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <limits>
#include <type_traits>

#include "platform/Classes.h"
#include "platform/SysUtils.h"

namespace httpserver {

namespace {

// Starts at Sunday because DayOfWeek counts from 1 for Sunday; the date writers index with
// DayOfWeek(value) - 1.
constexpr std::string_view kDayNames[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr std::string_view kMonthNames[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
// Compared exactly with input that has been upper-cased first, so the entries must stay in
// capitals. A month's index plus 1 is its number, which makes the order matter too.
constexpr std::string_view kUpperDayNames[] = {"SUN", "MON", "TUE", "WED", "THU", "FRI", "SAT"};
constexpr std::string_view kUpperMonthNames[] = {"JAN", "FEB", "MAR", "APR", "MAY", "JUN",
                                                 "JUL", "AUG", "SEP", "OCT", "NOV", "DEC"};

constexpr const char* kTimeZoneInfoFailed = "Failed attempting to retrieve time zone information.";

int HexDigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decimal values must fit the signed type; hexadecimal values may use its full unsigned width, so that
// "$FFFFFFFF" reads as -1 for a 32-bit result.
template <typename T>
T ReadInteger(std::string_view input, T fallback) {
  using U = std::make_unsigned_t<T>;
  const std::string text = Trim(input);
  const std::size_t n = text.size();
  std::size_t i = 0;
  bool negative = false;
  if (i < n && (text[i] == '+' || text[i] == '-')) {
    negative = text[i] == '-';
    ++i;
  }
  bool hex = false;
  if (i < n && (text[i] == '$' || text[i] == 'x' || text[i] == 'X')) {
    hex = true;
    ++i;
  } else if (i + 1 < n && text[i] == '0' && (text[i + 1] == 'x' || text[i + 1] == 'X')) {
    hex = true;
    i += 2;
  }
  // Catches an empty text, a lone sign and a bare prefix such as "$" or "0x", none of which leaves
  // a digit to read.
  if (i == n) return fallback;

  U magnitude = 0;
  if (hex) {
    for (; i < n; ++i) {
      const int digit = HexDigitValue(text[i]);
      if (digit < 0) return fallback;
      // The next shift would push set bits out of the type. With 32 bits the bound is $0FFFFFFF,
      // so eight significant digits fit and a ninth gives the fallback, while leading zeros cost
      // nothing.
      if (magnitude > (std::numeric_limits<U>::max() >> 4)) return fallback;
      magnitude = static_cast<U>((magnitude << 4) | static_cast<U>(digit));
    }
  } else {
    // The negative side reaches one further: for a 32-bit int the limit is 2147483648 after a
    // minus sign and 2147483647 otherwise.
    const U limit = negative ? static_cast<U>(static_cast<U>(std::numeric_limits<T>::max()) + 1U)
                             : static_cast<U>(std::numeric_limits<T>::max());
    for (; i < n; ++i) {
      const char c = text[i];
      if (c < '0' || c > '9') return fallback;
      const auto digit = static_cast<U>(c - '0');
      // Tested before multiplying, so the arithmetic cannot wrap. With limit 2147483647 and
      // magnitude 214748364, digit 7 gives 2147483640 / 10 = 214748364 and passes, whereas digit 8
      // gives 214748363 and falls back.
      if (magnitude > (limit - digit) / 10U) return fallback;
      magnitude = static_cast<U>(magnitude * 10U + digit);
    }
  }
  // Unsigned negation wraps, which gives the two's complement value without signed overflow.
  if (negative) magnitude = static_cast<U>(U{0} - magnitude);
  return static_cast<T>(magnitude);
}

bool InRange16(int value) {
  return value >= 0 && value <= 65535;
}

// Local time minus UTC in minutes at the Unix instant `when`.
int OffsetMinutesAt(std::time_t when) {
  std::tm local{};
  if (::localtime_r(&when, &local) == nullptr) throw EIdFailedToRetreiveTimeZoneInfo(kTimeZoneInfoFailed);
  // tm_gmtoff counts seconds east of UTC with daylight saving included, so 19800 becomes 330
  // minutes; leftover seconds are dropped.
  return static_cast<int>(local.tm_gmtoff / 60);
}

TDateTime MinutesToDays(int minutes) {
  return static_cast<double>(minutes) / 1440.0;
}

}  // namespace

std::string CutToken(std::string& input, std::string_view delimiter, bool remove) {
  // An empty delimiter counts as not found; find would match it at 0 and yield an empty token with
  // the input unchanged.
  const std::size_t at = delimiter.empty() ? std::string::npos : input.find(delimiter);
  if (at == std::string::npos) {
    std::string result = input;
    if (remove) input.clear();
    return result;
  }
  std::string result = input.substr(0, at);
  if (remove) input.erase(0, at + delimiter.size());
  return result;
}

std::size_t FindLast(std::string_view part, std::string_view text) {
  if (part.empty() || part.size() > text.size()) return std::string::npos;
  // Starts one past the last possible position and tests before decrementing, so the unsigned
  // index stops after 0 instead of wrapping. For 5 characters and a part of 2, the first
  // comparison is at 3.
  for (std::size_t i = text.size() - part.size() + 1; i-- > 0;) {
    if (SameText(part, text.substr(i, part.size()))) return i;
  }
  return std::string::npos;
}

int IndexInList(std::string_view text, std::span<const std::string_view> list, bool matchCase) {
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (matchCase ? text == list[i] : SameText(text, list[i])) return static_cast<int>(i);
  }
  return -1;
}

int IndexInList(std::string_view text, std::initializer_list<std::string_view> list, bool matchCase) {
  return IndexInList(text, std::span<const std::string_view>(list.begin(), list.size()), matchCase);
}

// Needs its own loop, since a vector of std::string cannot be viewed as a span of string_view.
int IndexInList(std::string_view text, const std::vector<std::string>& list, bool matchCase) {
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (matchCase ? text == list[i] : SameText(text, list[i])) return static_cast<int>(i);
  }
  return -1;
}

bool TextEquals(std::string_view a, std::string_view b) {
  return SameText(a, b);
}

bool CharIsInSet(std::string_view text, int charPos, std::string_view charSet) {
  if (charPos < 1) throw EIdException("Invalid ACharPos in CharIsInSet.");
  if (static_cast<std::size_t>(charPos) > text.size()) return false;
  return charSet.find(text[static_cast<std::size_t>(charPos) - 1]) != std::string_view::npos;
}

int TextToInt(std::string_view text, int fallback) {
  return ReadInteger<int>(text, fallback);
}

std::int64_t TextToInt64(std::string_view text, std::int64_t fallback) {
  return ReadInteger<std::int64_t>(text, fallback);
}

// Scans once, keeping in breakPos the latest place where a break is allowed, and copies a segment
// once the column passes the limit. With a blank as break character and maxColumn 5, "aaa bbb ccc"
// is cut into "aaa ", "bbb " and "ccc": the break character stays at the end of its segment.
std::string WrapLine(std::string_view text, std::string_view breakText, std::string_view breakChars,
                     int maxColumn) {
  // Positions count from 1, as in the column arithmetic below.
  const std::size_t length = text.size();
  const auto at = [&](std::size_t pos) { return text[pos - 1]; };
  const auto isBreakChar = [&](char c) { return breakChars.find(c) != std::string_view::npos; };
  const auto maxCol = static_cast<std::ptrdiff_t>(maxColumn);

  std::size_t pos = 1;
  std::ptrdiff_t column = 1;
  std::size_t lineStart = 1;
  std::size_t breakPos = 0;
  bool inQuote = false;
  bool existingBreak = false;
  std::string result;
  result.reserve(length + length / 8);

  while (pos <= length) {
    const char ch = at(pos);
    if (!breakText.empty() && ch == breakText.front()) {
      if (!inQuote) {
        existingBreak = SameText(text.substr(pos - 1, breakText.size()), breakText);
        if (existingBreak) {
          // Moves to the last character of the break text, so that the increment below steps past
          // it and the copied segment includes it.
          pos += breakText.size() - 1;
          breakPos = pos;
        }
      }
    } else if (isBreakChar(ch)) {
      if (!inQuote) breakPos = pos;
    } else if (ch == '"') {
      inQuote = !inQuote;
    }
    ++pos;
    ++column;
    if (inQuote) continue;
    // Requiring breakPos beyond lineStart keeps a used break from being taken again; a word longer
    // than the limit therefore runs on until a break character turns up.
    if (!(existingBreak || (column > maxCol && breakPos > lineStart))) continue;

    // Characters scanned since the break already belong to the new line: in the example above, pos
    // 6 and breakPos 4 give column 2.
    column = static_cast<std::ptrdiff_t>(pos) - static_cast<std::ptrdiff_t>(breakPos);
    result.append(text.substr(lineStart - 1, breakPos - lineStart + 1));
    if (ch != '"') {
      // Blanks and line ends after the break open the next segment rather than end this one.
      while (pos <= length && (isBreakChar(at(pos)) || at(pos) == '\r' || at(pos) == '\n')) ++pos;
      if (!existingBreak && pos < length) result.append(breakText);
    }
    ++breakPos;
    lineStart = breakPos;
    existingBreak = false;
  }
  if (lineStart <= length) result.append(text.substr(lineStart - 1));
  return result;
}

std::string HttpDateText(TDateTime value) {
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0, msec = 0;
  DecodeDate(value, year, month, day);
  DecodeTime(value, hour, minute, second, msec);
  if (year >= 0 && year <= 9999) {
    // Filled in by hand rather than formatted: every file response carries one or two of these.
    char text[] = "Ddd, DD Mmm YYYY hh:mm:ss GMT";
    const auto put = [&text](std::size_t at, int number, std::size_t width) {
      // Writes digits from right to left, which pads with zeros: 6 in width 2 becomes "06".
      for (std::size_t i = width; i-- > 0; number /= 10) text[at + i] = static_cast<char>('0' + number % 10);
    };
    kDayNames[DayOfWeek(value) - 1].copy(text, 3);
    put(5, day, 2);
    kMonthNames[month - 1].copy(text + 8, 3);
    put(12, year, 4);
    put(17, hour, 2);
    put(20, minute, 2);
    put(23, second, 2);
    return std::string(text, sizeof text - 1);
  }
  // Years that do not fit the four-digit template take this slower path.
  const std::string time = Format("%.2d:%.2d:%.2d", hour, minute, second);
  return Format("%s, %.2d %s %.4d %s %s", std::string(kDayNames[DayOfWeek(value) - 1]).c_str(), day,
                std::string(kMonthNames[month - 1]).c_str(), year, time.c_str(), "GMT");
}

std::string CookieDateText(std::int64_t seconds) {
  // Local now plus the UTC bias is UTC now; reading the clock once avoids a step at a zone change.
  const TDateTime expires = NowUtc() + static_cast<double>(seconds) / kSecsPerDay;
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0, msec = 0;
  DecodeDate(expires, year, month, day);
  DecodeTime(expires, hour, minute, second, msec);
  const std::string time = Format("%.2d:%.2d:%.2d", hour, minute, second);
  return Format("%s, %d-%s-%d %s GMT", std::string(kDayNames[DayOfWeek(expires) - 1]).c_str(), day,
                std::string(kMonthNames[month - 1]).c_str(), year, time.c_str());
}

TDateTime ParseInternetDate(std::string& text) {
  std::string v = Trim(text);
  text = v;
  if (v.empty()) return 0;

  // A leading day name, short or full, carries nothing the date needs.
  if (v.size() >= 3 && IndexInList(UpperCase(v.substr(0, 3)), kUpperDayNames) >= 0) {
    // Turns "Sun,06 Nov 1994" into "Sun, 06 Nov 1994"; otherwise the cut at the blank would remove
    // the day number along with the name.
    if (v.size() >= 4 && v[3] == ',' && !(v.size() >= 5 && v[4] == ' ')) v.insert(v.begin() + 4, ' ');
    CutToken(v, " ");
    v = TrimLeft(v);
  }

  // RFC 850 dates separate their parts with hyphens.
  const std::size_t hyphen = v.find('-', 1);
  const std::size_t space = v.find(' ');
  // Only a hyphen before the first blank counts, so the one in a zone such as "-0500" does not
  // change the delimiter.
  const std::string delimiter = (hyphen != std::string::npos && hyphen < space) ? "-" : " ";

  int day = 0;
  int month = 0;
  const auto readDay = [&] {
    day = TextToInt(CutToken(v, delimiter), 1);
    // asctime pads a one-digit day with a second blank, which would otherwise give an empty next
    // token.
    v = TrimLeft(v);
  };
  const auto readMonth = [&] {
    // An unknown name has index -1 and so gives month 0, which TryEncodeDate refuses below.
    month = IndexInList(UpperCase(CutToken(v, delimiter)), kUpperMonthNames) + 1;
    v = TrimLeft(v);
  };
  // Peeks at the first token without removing it, to tell "Nov 6" from "06 Nov".
  if (IndexInList(UpperCase(CutToken(v, delimiter, false)), kUpperMonthNames) >= 0) {
    readMonth();
    readDay();
  } else {
    readDay();
    readMonth();
  }

  // asctime puts the time before the year: a token that is no year swaps with the rest.
  std::string yearText = CutToken(v, " ");
  int year = TextToInt(yearText, 1900);
  if (year == 1900) {
    year = TextToInt(v, 1900);
    v = yearText;
  }
  text = v;
  if (!InRange16(day) || !InRange16(year)) return 0;
  // Two-digit years pivot at 80: 79 becomes 2079 and 94 becomes 1994.
  if (year < 80) {
    year += 2000;
  } else if (year < 100) {
    year += 1900;
  }

  TDateTime result = 0;
  if (!TryEncodeDate(year, month, day, result)) return 0;

  bool morning = false;
  bool afternoon = false;
  if (const std::size_t am = v.find("AM"); am != std::string::npos) {
    v.erase(am);
    morning = true;
  }
  if (const std::size_t pm = v.find("PM"); pm != std::string::npos) {
    v.erase(pm);
    afternoon = true;
  }

  // The time is optional; without a colon the result stays at midnight. Missing seconds read as 0,
  // because cutting an emptied text gives an empty token.
  if (v.find(':') != std::string::npos) {
    std::string timeText = CutToken(v, " ");
    int hour = TextToInt(CutToken(timeText, ":"), 0);
    const int minute = TextToInt(CutToken(timeText, ":"), 0);
    const int second = TextToInt(CutToken(timeText, " "), 0);
    v = TrimLeft(v);
    text = v;
    if (!InRange16(hour) || !InRange16(minute) || !InRange16(second)) return 0;
    // Twelve-hour clock: 12 AM becomes 0, 12 PM stays 12 and 3 PM becomes 15.
    if (morning) {
      if (hour == 12) hour = 0;
    } else if (afternoon && hour < 12) {
      hour += 12;
    }
    TDateTime time = 0;
    if (!TryEncodeTime(hour, minute, second, 0, time)) return 0;
    result += time;
  }

  text = TrimLeft(v);
  return result;
}

TDateTime ZoneOffsetOf(std::string_view zoneText) {
  // Five characters hold the sign, hours and minutes; anything behind them, such as a zone name in
  // brackets, is ignored.
  const std::string zone = Trim(zoneText).substr(0, 5);
  if (zone.empty() || (zone[0] != '+' && zone[0] != '-')) return 0;
  std::int64_t hours = 0;
  std::int64_t minutes = 0;
  if (zone.size() < 5 || !TryStrToInt64(std::string_view(zone).substr(1, 2), hours) ||
      !TryStrToInt64(std::string_view(zone).substr(3, 2), minutes)) {
    return 0;
  }
  TDateTime offset = 0;
  if (!TryEncodeTime(static_cast<int>(hours), static_cast<int>(minutes), 0, 0, offset)) return 0;
  // "+0530" gives 5.5 / 24, about 0.229 of a day, and "-0500" about -0.208.
  return zone[0] == '-' ? -offset : offset;
}

TDateTime GmtTextToLocal(std::string_view text) {
  if (text.empty()) return 0;
  // ParseInternetDate shortens its argument, so it works on a copy whose remainder is the zone.
  std::string rest(text);
  const TDateTime parsed = ParseInternetDate(rest);
  if (parsed == 0) return 0;
  // The offset is subtracted because it says how far the zone is ahead: 10:00 +0200 is 08:00 UTC.
  // A shorter rest, such as "GMT", counts as UTC.
  const TDateTime utc = parsed - (rest.size() >= 5 ? ZoneOffsetOf(rest) : 0);
  // The local offset is taken at the instant itself, so a summer date read in winter (or the reverse)
  // still lands on the local time the system shows for it.
  return utc + MinutesToDays(OffsetMinutesAt(static_cast<std::time_t>(DateTimeToUnix(utc))));
}

TDateTime LocalOffsetFromUtc() {
  return MinutesToDays(OffsetMinutesAt(std::time(nullptr)));
}

// Reads the zone itself instead of calling OffsetMinutesAt, so a failure carries the system's own
// error text. Five hours west, tm_gmtoff is -18000, which gives 300 / 1440, about 0.208.
TDateTime UtcBiasDays() {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  if (::localtime_r(&now, &local) == nullptr) throw EIdException(SysErrorMessage(errno));
  return -static_cast<double>(local.tm_gmtoff / 60) / 1440.0;
}

std::int64_t FileSizeOf(const std::string& fileName) {
  // The local stream closes the file on return, also when reading the size raises.
  TFileStream stream(fileName, TFileStream::Mode::ReadDenyWrite);
  return stream.Size();
}

}  // namespace httpserver
