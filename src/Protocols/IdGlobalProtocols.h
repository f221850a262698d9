// Text utilities of the HTTP message model (tokens, case-blind comparison, integer reading, line
// wrapping) and the HTTP date texts with the local time zone offsets.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/IdException.h"
#include "platform/DateTime.h"

namespace httpserver {

/// Raised when the operating system cannot tell the local time zone.
HTTPSERVER_DECLARE_EXCEPTION(EIdFailedToRetreiveTimeZoneInfo, EIdException);

/// Returns the text of `input` before the first `delimiter` (bytes compared exactly); with `remove` set,
/// `input` keeps only the text after the delimiter. Without a delimiter the whole input is returned and,
/// with `remove` set, `input` is emptied.
std::string CutToken(std::string& input, std::string_view delimiter, bool remove = true);

/// 0-based start of the last occurrence of `part` in `text`, compared without regard to letter case;
/// std::string::npos when there is none (or `part` is empty).
std::size_t FindLast(std::string_view part, std::string_view text);

/// Index of the first entry of `list` equal to `text` (exactly with `matchCase`, else without regard to
/// letter case), or -1.
int IndexInList(std::string_view text, std::span<const std::string_view> list, bool matchCase = true);
int IndexInList(std::string_view text, std::initializer_list<std::string_view> list, bool matchCase = true);
int IndexInList(std::string_view text, const std::vector<std::string>& list, bool matchCase = true);

/// True when the texts are equal without regard to letter case (A-Z, a-z only).
bool TextEquals(std::string_view a, std::string_view b);

/// True when `text` has a character at `charPos` (counted from 1) and it is one of `charSet`.
/// Raises EIdException for a position below 1.
bool CharIsInSet(std::string_view text, int charPos, std::string_view charSet);

/// Reads a whole trimmed text as an integer: optional sign, then decimal digits or hexadecimal digits
/// after "$", "x" or "0x" (either case). Anything else, an empty text or an out-of-range decimal value
/// gives `fallback`. Hexadecimal values use the full unsigned width of the type.
int TextToInt(std::string_view text, int fallback);
std::int64_t TextToInt64(std::string_view text, std::int64_t fallback);

/// Breaks `text` after break characters outside double quotes so that segments keep within `maxColumn`,
/// inserting `breakText` at each break; break texts already present count as breaks.
std::string WrapLine(std::string_view text, std::string_view breakText, std::string_view breakChars,
                     int maxColumn);

/// "Sun, 06 Nov 1994 08:49:37 GMT" for the date-time as given (no zone conversion).
std::string HttpDateText(TDateTime value);

/// Cookie expiry text ("Sun, 6-Nov-1994 08:49:37 GMT") for the instant `seconds` from now.
std::string CookieDateText(std::int64_t seconds);

/// Reads an RFC 1123, RFC 850 or asctime date; 0 when unreadable. `text` keeps the unread rest (the zone).
TDateTime ParseInternetDate(std::string& text);

/// "+hhmm" / "-hhmm" as a signed fraction of a day; 0 for anything else.
TDateTime ZoneOffsetOf(std::string_view zoneText);

/// Local date-time of an HTTP date text; 0 when empty or unreadable.
/// Raises EIdFailedToRetreiveTimeZoneInfo when the local time zone cannot be read.
TDateTime GmtTextToLocal(std::string_view text);

/// Local time minus UTC now, as a fraction of a day. Raises EIdFailedToRetreiveTimeZoneInfo.
TDateTime LocalOffsetFromUtc();

/// UTC minus local time now, as a fraction of a day (positive west of UTC). Raises EIdException.
TDateTime UtcBiasDays();

/// Size in bytes of the file, opened read-only; raises EFOpenError when it cannot be opened.
std::int64_t FileSizeOf(const std::string& fileName);

}  // namespace httpserver
