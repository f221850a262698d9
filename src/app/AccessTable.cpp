/*
 * Converts access rules between configuration lines, where one folder may list several
 * comma-separated entries, and table rows with one entry each. Reading is lenient and saving is
 * strict. A line with two entries comes back from saving as two lines for the same folder.
 */
#include "app/AccessTable.h"

#include "app/sharing/AccessRules.h"
#include "platform/SysUtils.h"

namespace httpserver {

std::vector<TAccessRow> AccessRowsOf(const std::vector<std::pair<std::string, std::string>>& lines) {
  std::vector<TAccessRow> rows;
  for (const auto& [folder, entries] : lines) {
    std::size_t start = 0;
    // The last entry sets start to size + 1, which ends the loop; empty entries, as in "a:r,,b:w",
    // are skipped.
    while (start <= entries.size()) {
      std::size_t comma = entries.find(',', start);
      if (comma == std::string::npos) comma = entries.size();
      const std::string entry = Trim(std::string_view(entries).substr(start, comma - start));
      start = comma + 1;
      if (entry.empty()) continue;
      const auto colon = entry.rfind(':');
      if (colon == std::string::npos) {
        rows.push_back({folder, entry, ""});
      } else {
        rows.push_back({folder, Trim(std::string_view(entry).substr(0, colon)),
                        Trim(std::string_view(entry).substr(colon + 1))});
      }
    }
  }
  return rows;
}

std::vector<std::pair<std::string, std::string>> AccessLinesOf(const std::vector<TAccessRow>& rows) {
  std::vector<std::pair<std::string, std::string>> lines;
  for (const TAccessRow& row : rows) {
    const std::string folder = Trim(row.Folder);
    const std::string who = Trim(row.Who);
    const std::string rights = Trim(row.Rights);
    // These characters separate entries or their parts in the written line, so a name containing
    // one would be read back differently.
    if (folder.empty() || who.empty() || rights.empty() || who.find_first_of(",:= \t") != std::string::npos) {
      throw EAccessRulesError(
          "Each row needs a folder, who (a user name, + or *) and rights (r, w, d or -).");
    }
    lines.emplace_back(folder, who + ":" + rights);
  }
  TAccessRules::Parse(lines);  // raises for what would not be read back
  return lines;
}

}  // namespace httpserver
