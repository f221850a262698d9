/*
 * Decides how a request for a stored file is answered: whether its preconditions let it proceed,
 * which byte ranges it selects and whether If-Range lets those ranges apply. The decisions rest on
 * the file's size and on validators made from its size and modification time, and no state is kept
 * between calls. Helpers turn header text into tags, dates and numbers, and report unreadable
 * input by a short list or a false result, which each decision then reads in its own way.
 */
#include "Protocols/IdHTTPConditions.h"

#include <algorithm>
#include <charconv>
#include <ctime>
#include <limits>

#include "Protocols/IdGlobalProtocols.h"
#include "Protocols/IdHeaderList.h"
#include "platform/Classes.h"
#include "platform/DateTime.h"
#include "platform/SysUtils.h"

namespace httpserver {

namespace {

struct TEntityTag {
  bool Weak = false;
  std::string Opaque;  // with its quotes
};

/// The entity tags of an If-Match / If-None-Match list; `any` is set by "*". Reading stops at the
/// first element that is not an entity tag.
std::vector<TEntityTag> EntityTagsOf(std::string_view list, bool& any) {
  std::vector<TEntityTag> tags;
  any = false;
  std::size_t i = 0;
  const auto skipSeparators = [&] {
    while (i < list.size() && (list[i] == ' ' || list[i] == '\t' || list[i] == ',')) ++i;
  };
  // Blanks and commas separate alike, so empty list elements vanish. `W/"a", "b"` gives a weak "a"
  // and a strong "b".
  for (skipSeparators(); i < list.size(); skipSeparators()) {
    if (list[i] == '*') {
      any = true;
      ++i;
      continue;
    }
    TEntityTag tag;
    if (list.substr(i, 2) == "W/") {
      tag.Weak = true;
      i += 2;
    }
    // The bound is tested again because "W/" may have been the last text. Tags read before the bad
    // element are kept.
    if (i >= list.size() || list[i] != '"') break;
    // The closing quote ends a tag, so a comma between the quotes belongs to it.
    const std::size_t close = list.find('"', i + 1);
    if (close == std::string_view::npos) break;
    tag.Opaque = std::string(list.substr(i, close - i + 1));
    tags.push_back(std::move(tag));
    i = close + 1;
  }
  return tags;
}

/// Every value of the lines named `name`, joined as one list; `present` tells whether any was sent.
std::string ListValue(const TIdHeaderList& lines, std::string_view name, bool& present) {
  // Presence is reported apart from the text, because a line with an empty value still counts: it
  // makes If-Match fail and keeps If-None-Match's date counterpart from being read.
  present = lines.FindName(name) >= 0;
  if (!present) return {};
  TStringList values;
  lines.CollectValues(name, &values);
  std::string joined;
  for (const std::string& value : values) {
    if (!joined.empty()) joined += ", ";
    joined += value;
  }
  return joined;
}

/// An HTTP date as Unix seconds; false when it cannot be read.
bool ReadHttpDate(std::string_view text, std::int64_t& seconds) {
  std::string rest(text);
  const TDateTime parsed = ParseInternetDate(rest);
  if (parsed == 0) return false;
  // Subtracting the zone offset gives UTC: 14:00 at +0200 is 12:00.
  seconds = DateTimeToUnix(parsed - (rest.size() >= 5 ? ZoneOffsetOf(rest) : 0));
  return true;
}

/// The date of a header line, when there is one that can be read and it is not in the future
/// (a date from the future says nothing about the file).
bool HeaderDate(const TIdHeaderList& lines, std::string_view name, std::int64_t& seconds) {
  // `seconds` may be overwritten even when the answer is false, so callers use it only after true.
  if (lines.FindName(name) < 0) return false;
  return ReadHttpDate(lines.ValueByName(name), seconds) &&
         seconds <= static_cast<std::int64_t>(std::time(nullptr));
}

bool AllDigits(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

/// Decimal digits to a value, saturating at the 64-bit maximum.
std::int64_t DigitsValue(std::string_view digits) {
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  std::int64_t value = 0;
  for (char c : digits) {
    const int digit = c - '0';
    // Tested before multiplying, since signed overflow is undefined. 922337203685477580 followed
    // by 7 gives exactly the maximum; followed by 8 it saturates, and further digits leave it
    // there.
    value = value > (kMax - digit) / 10 ? kMax : value * 10 + digit;
  }
  return value;
}

}  // namespace

// Two numbers of at most 16 digits, two quotes and a dash need 35 of the 36 bytes. Size 255 and
// time 4096 give "ff-1000", quotes included.
void TIdFileValidators::AppendETag(std::string& out, std::int64_t size, std::int64_t modifiedNanoseconds) {
  // Two numbers in hexadecimal, written without a format: every file response carries one.
  char text[2 * 17 + 2];
  char* end = text;
  *end++ = '"';
  // The unsigned cast writes a time before 1970 without a minus sign: -1 becomes sixteen f digits.
  for (const std::uint64_t number :
       {static_cast<std::uint64_t>(size), static_cast<std::uint64_t>(modifiedNanoseconds)}) {
    if (end != text + 1) *end++ = '-';
    end = std::to_chars(end, text + sizeof text, number, 16).ptr;
  }
  *end++ = '"';
  out.append(text, end);
}

// Division truncates toward zero, hence the shift by one for negative times: -1 ns gives second
// -1, and -1000000000 ns also gives -1, not -2.
TIdFileValidators TIdFileValidators::Of(std::int64_t size, std::int64_t modifiedNanoseconds) {
  TIdFileValidators validators;
  AppendETag(validators.ETag, size, modifiedNanoseconds);
  // Whole seconds, rounded down also before 1970.
  validators.ModifiedSeconds = modifiedNanoseconds >= 0 ? modifiedNanoseconds / 1000000000
                                                        : (modifiedNanoseconds + 1) / 1000000000 - 1;
  return validators;
}

TIdPrecondition EvaluatePreconditions(const TIdHeaderList& requestLines, bool getOrHead,
                                      const TIdFileValidators& validators) {
  bool present = false;
  bool any = false;
  std::int64_t date = 0;

  const std::string ifMatch = ListValue(requestLines, "If-Match", present);
  if (present) {
    const std::vector<TEntityTag> tags = EntityTagsOf(ifMatch, any);
    // An empty or unreadable list holds no tag, so the condition fails.
    const bool holds = any || std::any_of(tags.begin(), tags.end(), [&](const TEntityTag& tag) {
                         return !tag.Weak && tag.Opaque == validators.ETag;
                       });
    if (!holds) return TIdPrecondition::Failed;
  } else if (HeaderDate(requestLines, "If-Unmodified-Since", date) && validators.ModifiedSeconds > date) {
    return TIdPrecondition::Failed;
  }

  const std::string ifNoneMatch = ListValue(requestLines, "If-None-Match", present);
  if (present) {
    // EntityTagsOf resets `any`, so a "*" in If-Match has no effect here.
    const std::vector<TEntityTag> tags = EntityTagsOf(ifNoneMatch, any);
    const bool matches = any || std::any_of(tags.begin(), tags.end(), [&](const TEntityTag& tag) {
                           return tag.Opaque == validators.ETag;
                         });
    // For other methods a match is a failure: a PUT with "*" is refused because the file exists.
    if (matches) return getOrHead ? TIdPrecondition::NotModified : TIdPrecondition::Failed;
  } else if (getOrHead && HeaderDate(requestLines, "If-Modified-Since", date) &&
             validators.ModifiedSeconds <= date) {
    // Both sides are whole seconds: a file changed at 100.9 s counts as unmodified since 100.
    return TIdPrecondition::NotModified;
  }
  return TIdPrecondition::Proceed;
}

TIdRangeSelection SelectByteRanges(std::string_view rangeHeader, std::int64_t size) {
  TIdRangeSelection selection;
  const std::string header = Trim(rangeHeader);
  const std::size_t equals = header.find('=');
  if (equals == std::string::npos || !TextEquals(Trim(header.substr(0, equals)), "bytes")) return selection;

  std::vector<std::string> specs;
  std::string list = header.substr(equals + 1);
  while (!list.empty()) {
    std::string spec = Trim(CutToken(list, ","));
    if (!spec.empty()) specs.push_back(std::move(spec));
  }
  // The outcome is still Whole here, so too many ranges are ignored rather than refused.
  if (specs.size() > kMaxByteRanges) return selection;

  // From here an early return means Unsatisfiable. Ranges are gathered in a local list so that
  // such a return carries none.
  selection.Outcome = TIdRangeSelection::Kind::Unsatisfiable;
  std::vector<TIdByteRange> ranges;
  for (const std::string& spec : specs) {
    const std::size_t dash = spec.find('-');
    if (dash == std::string::npos) return selection;
    const std::string_view firstText = std::string_view(spec).substr(0, dash);
    const std::string_view lastText = std::string_view(spec).substr(dash + 1);
    if (firstText.empty()) {
      // The last n bytes.
      if (!AllDigits(lastText)) return selection;
      const std::int64_t suffix = DigitsValue(lastText);
      // "-50" of 200 bytes gives 150-199; of 30 bytes, 0-29. "-0" or an empty file adds nothing.
      if (suffix > 0 && size > 0) ranges.push_back({size - std::min(suffix, size), size - 1});
      continue;
    }
    if (!AllDigits(firstText) || (!lastText.empty() && !AllDigits(lastText))) return selection;
    const std::int64_t first = DigitsValue(firstText);
    const std::int64_t last = lastText.empty() ? size - 1 : DigitsValue(lastText);
    // "5-3" is malformed. "200-" against 100 bytes also has last (99) below first, but it merely
    // lies past the end and is dropped below.
    if (last < first && !lastText.empty()) return selection;
    if (first < size) ranges.push_back({first, std::min(last, size - 1)});
  }
  if (specs.empty() || ranges.empty()) return selection;

  // A copy is sorted, so the answer keeps the order the client asked for.
  std::vector<TIdByteRange> sorted = ranges;
  std::sort(sorted.begin(), sorted.end(),
            [](const TIdByteRange& a, const TIdByteRange& b) { return a.First < b.First; });
  for (std::size_t i = 1; i < sorted.size(); ++i) {
    // Once sorted by first byte, comparing neighbours finds any overlap. Adjoining ranges such as
    // 0-4 and 5-9 pass. A new selection is returned because the current one already says
    // Unsatisfiable.
    if (sorted[i].First <= sorted[i - 1].Last) return TIdRangeSelection{};  // overlapping: the whole
  }
  selection.Outcome = TIdRangeSelection::Kind::Partial;
  selection.Ranges = std::move(ranges);
  return selection;
}

bool IfRangeHolds(std::string_view ifRange, const TIdFileValidators& validators) {
  const std::string value = Trim(ifRange);
  if (value.empty()) return true;
  if (value.front() == '"' || value.starts_with("W/")) {
    bool any = false;
    const std::vector<TEntityTag> tags = EntityTagsOf(value, any);
    return tags.size() == 1 && !tags.front().Weak && tags.front().Opaque == validators.ETag;
  }
  std::int64_t date = 0;
  // Equality is required, so a date later than the modification time does not hold either, nor
  // does an unreadable one.
  return ReadHttpDate(value, date) && date == validators.ModifiedSeconds;
}

}  // namespace httpserver
