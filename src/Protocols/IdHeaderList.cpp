#include "Protocols/IdHeaderList.h"

#include "Protocols/IdGlobalProtocols.h"
#include "platform/SysUtils.h"

namespace httpserver {

namespace {

bool IsContinuation(const std::string& line) {
  return !line.empty() && (line[0] == ' ' || line[0] == '\t');
}

}  // namespace

std::string TIdHeaderList::LineName(int index) const {
  if (index < 0 || index >= Count()) return {};
  const std::string& line = Strings(index);
  const std::size_t colon = line.find(':');
  return colon == std::string::npos ? std::string() : line.substr(0, colon);
}

std::string TIdHeaderList::LineValue(int index) const {
  if (index < 0 || index >= Count()) return {};
  const std::string& line = Strings(index);
  // The value starts one character after the name, which is the colon on every well-formed line.
  const std::size_t start = LineName(index).size() + 1;
  std::string value = start < line.size() ? line.substr(start) : std::string();
  if (JoinContinuations) {
    for (int next = index + 1; next < Count() && IsContinuation(Strings(next)); ++next) {
      value = Trim(value) + " " + Trim(Strings(next));
    }
  }
  return Trim(value);
}

int TIdHeaderList::FindName(std::string_view name) const {
  for (int i = 0; i < Count(); ++i) {
    if (TextEquals(LineName(i), name)) return i;
  }
  return -1;
}

std::string TIdHeaderList::ValueByName(std::string_view name) const {
  return LineValue(FindName(name));
}

void TIdHeaderList::CollectValues(std::string_view name, TStringList* destination) const {
  if (destination == nullptr) return;
  for (int i = 0; i < Count(); ++i) {
    if (TextEquals(LineName(i), name)) destination->Add(LineValue(i));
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
      PutFolded(line, index);
    } else {
      Put(index, std::move(line));
    }
  } else if (index >= 0) {
    if (FoldOnSet) DropContinuationLines(index);
    Delete(index);
  }
}

void TIdHeaderList::DropContinuationLines(int index) {
  const int next = index + 1;
  while (next < Count() && IsContinuation(Strings(next))) Delete(next);
}

void TIdHeaderList::PutFolded(std::string_view line, int index) {
  std::vector<std::string> pieces = SplitFolded(line);
  if (pieces.empty()) pieces.emplace_back();
  Put(index, std::move(pieces.back()));
  for (std::size_t i = pieces.size() - 1; i-- > 0;) Insert(index, std::move(pieces[i]));
}

std::vector<std::string> TIdHeaderList::SplitFolded(std::string_view line) const {
  std::string wrapped = WrapLine(line, "\r\n ", "\t ,", FoldWidth);
  std::vector<std::string> pieces;
  while (!wrapped.empty()) pieces.push_back(TrimRight(CutToken(wrapped, "\r\n")));
  return pieces;
}

}  // namespace httpserver
