// The entries a folder page shows: what both listing pages read from the disk.
#pragma once

#include <cstdint>
#include <ctime>
#include <string>
#include <vector>

namespace httpserver {

class TProtectedFiles;

/// One entry of a listed folder.
struct TFolderEntry {
  std::string Name;
  bool Folder = false;
  std::int64_t Size = 0;
  std::time_t Modified = 0;
  /// The modification time in nanoseconds, as validators take it.
  std::int64_t ModifiedNanoseconds = 0;
};

/// The visible entries of the folder `folderPath`, folders first, then files, each group in byte
/// order of the names. Links are followed; entries that are neither files nor folders, links that lead
/// nowhere and protected files are left out, and so are names starting with a dot unless `showHidden`.
/// A folder that cannot be read has none.
std::vector<TFolderEntry> ReadFolderEntries(const std::string& folderPath,
                                            const TProtectedFiles& protectedFiles, bool showHidden);

/// `time` as "YYYY-MM-DD HH:MM" in GMT; empty when it cannot be converted.
std::string GmtMinuteText(std::time_t time);

}  // namespace httpserver
