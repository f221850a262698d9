// Changes single values of an initialisation file while keeping every other byte of it.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/SysUtils.h"

namespace httpserver {

/// A file that could not be read or replaced, or a key or value that cannot be written as a line.
HTTPSERVER_DECLARE_EXCEPTION(EIniWriteError, Exception);

/// The text of an initialisation file with edits that touch only the lines they change: comments,
/// the order of lines, unknown keys and the line endings (CRLF or LF) stay as they were. Sections
/// and keys match without regard to case, as `TIniFile` reads them; a changed line keeps its text up
/// to the value, and new lines take the ending the file uses first.
class TIniEditor {
 public:
  explicit TIniEditor(std::string_view text = {});
  /// Reads `fileName`; a missing file gives an empty text, any other failure raises EIniWriteError.
  static TIniEditor Load(const std::string& fileName);

  /// Sets the first `key` of `section` to `value`, adding the key at the end of the section (or the
  /// section at the end of the file) when there is none.
  void SetValue(std::string_view section, std::string_view key, std::string_view value);
  /// Removes every `key` line of `section`; true when there was one.
  bool RemoveKey(std::string_view section, std::string_view key);
  /// Replaces every key line of `section` by `entries` (keys may repeat), where the first of them
  /// stood; comments of the section stay.
  void ReplaceSection(std::string_view section,
                      const std::vector<std::pair<std::string, std::string>>& entries);

  std::string Text() const;

 private:
  struct Line {
    std::string body;
    std::string ending;
  };
  /// The section a line opens, or nothing for other lines.
  static std::optional<std::string> SectionOf(const Line& line);
  /// The key of a key=value line, or nothing for other lines.
  static std::optional<std::string> KeyOf(const Line& line);
  Line MakeLine(std::string_view key, std::string_view value) const;
  /// The index after the last non-blank line of the first instance of `section`, or nothing.
  std::optional<std::size_t> EndOfSection(std::string_view section) const;
  /// Gives the last line an ending so that lines can follow it.
  void EndLastLine();

  std::vector<Line> lines_;
  std::string newLine_ = "\n";
};

/// Replaces `fileName` with `contents` atomically: a temporary file beside it is written, flushed to
/// the disk and renamed over it. The file keeps its mode unless `mode` is given (a new file gets
/// `mode`, else 0644). A file without any write permission counts as read-only and is refused, as is
/// any failure; the file is then left as it was. A symbolic link is followed to its file.
void ReplaceFileAtomically(const std::string& fileName, std::string_view contents,
                           std::optional<mode_t> mode = std::nullopt);

}  // namespace httpserver
