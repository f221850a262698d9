// The entries a folder page shows: what both listing pages read from the disk.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <ctime>
#include <functional>
#include <string>
#include <string_view>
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

/// Calls `visit` for each visible entry of the folder `folderPath`, in the order the folder gives them,
/// with its name, what stat says of it (links followed) and whether the name may be a link itself.
/// What is visible is what ReadFolderEntries lists. Nothing is kept between entries, so a folder of any
/// size costs no memory of its own.
using TFolderEntryVisitor =
    std::function<void(std::string_view name, const struct stat& info, bool mayBeLink)>;
void VisitFolderEntries(const std::string& folderPath, const TProtectedFiles& protectedFiles, bool showHidden,
                        const TFolderEntryVisitor& visit);

/// The visible entries of the folder `folderPath`, folders first, then files, each group in byte
/// order of the names. Links are followed; entries that are neither files nor folders, links that lead
/// nowhere and protected files are left out, and so are names starting with a dot unless `showHidden`.
/// A folder that cannot be read has none.
std::vector<TFolderEntry> ReadFolderEntries(const std::string& folderPath,
                                            const TProtectedFiles& protectedFiles, bool showHidden);

/// `time` as "YYYY-MM-DD HH:MM" in GMT; empty when it cannot be converted.
std::string GmtMinuteText(std::time_t time);

}  // namespace httpserver
