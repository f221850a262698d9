// The [ACCESS] section as the rows of a table: one folder, one who and its rights per row.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace httpserver {

/// One entry of the access rules: `Folder` ("/" or "/a/b" below the web root), `Who` (a user name,
/// "+" for any user whose credentials were accepted, "*" for anyone) and `Rights` ("r", "w", "d"
/// letters, or "-" for none).
struct TAccessRow {
  std::string Folder;
  std::string Who;
  std::string Rights;
  bool operator==(const TAccessRow&) const = default;
};

/// The rows of the section's lines (folder, "who:rights, who:rights"), in order; entries without a
/// colon become rows with empty rights, which saving refuses.
std::vector<TAccessRow> AccessRowsOf(const std::vector<std::pair<std::string, std::string>>& lines);

/// The section's lines for `rows`: one line per row. Raises EAccessRulesError when the rules would
/// not be read back (a folder that is not absolute, a who or rights that do not fit).
std::vector<std::pair<std::string, std::string>> AccessLinesOf(const std::vector<TAccessRow>& rows);

}  // namespace httpserver
