// The header block of one HTTP message as an ordered list of wire-form lines.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/Classes.h"

namespace httpserver {

/// Header lines ("Name: value" and continuation lines) with access by name; names match without regard
/// to letter case and are never trimmed. Owned by the header record or object that creates it; not
/// shared between threads.
class TIdHeaderList : public TStringList {
 public:
  /// Reading a value also takes in the continuation lines below its line.
  bool JoinContinuations = true;
  /// Writing a value folds the line into continuation lines within FoldWidth.
  bool FoldOnSet = true;
  /// Column limit of folding.
  int FoldWidth = 78;

  TIdHeaderList() = default;

  /// Text before the first colon of the line, unchanged; empty without a colon or outside the list.
  std::string LineName(int index) const;
  /// Value of the line with its continuation lines joined, trimmed; empty outside the list.
  std::string LineValue(int index) const;
  /// Index of the first line whose name matches, or -1.
  int FindName(std::string_view name) const;
  /// Value of the first matching line; empty when none matches.
  std::string ValueByName(std::string_view name) const;
  /// Appends the value of every matching line, in order, to `destination` (nothing when it is null).
  void CollectValues(std::string_view name, TStringList* destination) const;
  /// Replaces the first matching line in place, appends one, or removes it for an empty value.
  void SetValueByName(std::string_view name, std::string_view value);
  /// Deletes the continuation lines directly below the line at `index`.
  void DropContinuationLines(int index);
  /// Puts the folded form of `line` at `index`, the continuation lines below it.
  void PutFolded(std::string line, int index);
  /// The folded form of one line: the first piece, then continuation pieces that begin with a space.
  std::vector<std::string> SplitFolded(std::string_view line) const;
};

}  // namespace httpserver
