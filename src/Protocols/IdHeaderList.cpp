/*
 * Finds, reads and rewrites header lines by name inside a string list that holds them in order.
 * Look-ups go through one name matcher; a value is then read from the matching line together with
 * the indented lines below it. Writing runs the other way: the old continuation lines are dropped,
 * the new line is split at the width, and its pieces take consecutive places. Such a write shifts
 * later lines, so an index found earlier may no longer fit.
 */
#include "Protocols/IdHeaderList.h"

#include <algorithm>

#include "Protocols/IdGlobalProtocols.h"
#include "platform/SysUtils.h"

namespace httpserver {

namespace {

bool IsContinuation(const std::string& line) {
  return !line.empty() && (line[0] == ' ' || line[0] == '\t');
}

// The text before the first colon; empty without one.
std::string_view NameOf(std::string_view line) {
  const std::size_t colon = line.find(':');
  return colon == std::string_view::npos ? std::string_view() : line.substr(0, colon);
}

// Matches the names of lines against one name, the look-up of every header field: without a scan
// for the colon when the name cannot hold one.
class TNameMatch {
 public:
  explicit TNameMatch(std::string_view name)
      : name_(name), plain_(!name.empty() && name.find(':') == std::string_view::npos) {}

  bool operator()(std::string_view line) const {
    if (!plain_) return TextEquals(NameOf(line), name_);
    // For the name "Host", the line "Host: a" passes because character 4 is a colon and the four
    // before it match. The name holds no colon, so this must be the line's first one, as NameOf
    // would find.
    return line.size() > name_.size() && line[name_.size()] == ':' &&
           TextEquals(line.substr(0, name_.size()), name_);
  }

 private:
  std::string_view name_;
  bool plain_;
};

}  // namespace

std::string TIdHeaderList::LineName(int index) const {
  if (index < 0 || index >= Count()) return {};
  return std::string(NameOf(Strings(index)));
}

std::string TIdHeaderList::LineValue(int index) const {
  if (index < 0 || index >= Count()) return {};
  const std::string& line = Strings(index);
  // The value starts one character after the name, which is the colon on every well-formed line.
  const std::size_t start = NameOf(line).size() + 1;
  const std::string_view rest =
      start < line.size() ? std::string_view(line).substr(start) : std::string_view();
  if (!JoinContinuations || index + 1 >= Count() || !IsContinuation(Strings(index + 1))) return Trim(rest);
  std::string value(rest);
  for (int next = index + 1; next < Count() && IsContinuation(Strings(next)); ++next) {
    // Both sides are trimmed and joined by one space: "A: x" followed by " y" and " z" grows from
    // "x" to "x y" to "x y z".
    value = Trim(value) + " " + Trim(Strings(next));
  }
  return Trim(value);
}

int TIdHeaderList::FindName(std::string_view name) const {
  const TNameMatch matches(name);
  int index = 0;
  for (const std::string& line : *this) {
    if (matches(line)) return index;
    ++index;
  }
  return -1;
}

std::string TIdHeaderList::ValueByName(std::string_view name) const {
  // A miss passes -1 on, which the range check in LineValue turns into an empty string.
  return LineValue(FindName(name));
}

void TIdHeaderList::CollectValues(std::string_view name, TStringList* destination) const {
  if (destination == nullptr) return;
  const TNameMatch matches(name);
  for (int i = 0; i < Count(); ++i) {
    if (matches(Strings(i))) destination->Add(LineValue(i));
  }
}

void TIdHeaderList::SetValueByName(std::string_view name, std::string_view value) {
  int index = FindName(name);
  if (!value.empty()) {
    if (index < 0) index = Add(std::string());
    std::string line(name);
    line += ": ";
    line += value;
    if (FoldOnSet) {
      DropContinuationLines(index);
      PutFolded(std::move(line), index);
    } else {
      Put(index, std::move(line));
    }
  } else if (index >= 0) {
    // The continuation lines go first; after Delete they would sit below the previous header and
    // be read as part of its value.
    if (FoldOnSet) DropContinuationLines(index);
    Delete(index);
  }
}

void TIdHeaderList::DropContinuationLines(int index) {
  // The position stays fixed because Delete moves the following lines up into it.
  const int next = index + 1;
  while (next < Count() && IsContinuation(Strings(next))) Delete(next);
}

void TIdHeaderList::PutFolded(std::string line, int index) {
  // A line shorter than the width without a line break stays one piece (the common case).
  if (line.size() < static_cast<std::size_t>(std::max(FoldWidth, 0)) &&
      line.find('\r') == std::string::npos) {
    while (!line.empty() && IsBlank(line.back())) line.pop_back();
    Put(index, std::move(line));
    return;
  }
  std::vector<std::string> pieces = SplitFolded(line);
  if (pieces.empty()) pieces.emplace_back();
  Put(index, std::move(pieces.back()));
  // Inserting backwards at one index restores the order: pieces a, b, c give c, then b c, then a b
  // c.
  for (std::size_t i = pieces.size() - 1; i-- > 0;) Insert(index, std::move(pieces[i]));
}

std::vector<std::string> TIdHeaderList::SplitFolded(std::string_view line) const {
  // The break text ends in a space, so cutting at CRLF leaves that space at the head of the next
  // piece and marks it as a continuation.
  std::string wrapped = WrapLine(line, "\r\n ", "\t ,", FoldWidth);
  std::vector<std::string> pieces;
  while (!wrapped.empty()) pieces.push_back(TrimRight(CutToken(wrapped, "\r\n")));
  return pieces;
}

}  // namespace httpserver
