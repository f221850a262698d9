// Local date and time texts of the log lines, in the C library's current LC_TIME locale.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/DateTime.h"

namespace httpserver {

/// strftime of the local date-time `value` with `pattern`.
std::string FormatLocalDateTime(const char* pattern, TDateTime value);
/// The locale's short date, a blank and its long time ("%x %X"); the time is left out when `value`
/// is exactly midnight.
std::string DateTimeToStr(TDateTime value);
/// The locale's long time ("%X").
std::string TimeToStr(TDateTime value);
/// Reads back a text of DateTimeToStr; false when it is not one.
bool TryStrToDateTime(std::string_view text, TDateTime& value);

/// "%-20s %s" of the date-time text of `now` and `text`: the log line of the server's events.
std::string StampedLogLine(TDateTime now, std::string_view text);

/// "dddd, d. mmmm yyyy, hh:mm:ss" in the locale's weekday and month names (the test timer's line).
std::string TestTimeText(TDateTime value);

/// Whole seconds from the local date-time text `startText` (as DateTimeToStr wrote it) to the local
/// date-time `now`, counted on the real clock (a change to or from summer time in between is taken
/// into account); empty when the text cannot be read.
std::optional<std::int64_t> SecondsSince(std::string_view startText, TDateTime now);

}  // namespace httpserver
