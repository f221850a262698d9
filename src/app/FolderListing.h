// The page that lists a folder's entries, for folders without an index.html when listings are on.
#pragma once

#include <string>
#include <string_view>

namespace httpserver {

class TProtectedFiles;

/// The HTML page listing the folder `folderPath` (a folder under the web root) as the document path
/// `documentPath` (which ends with "/"). Protected files are left out, and so are names starting with
/// a dot unless `showHidden`. Runs on the connection's thread.
std::string FolderListingPage(const std::string& folderPath, std::string_view documentPath,
                              const TProtectedFiles& protectedFiles, bool showHidden = false);

}  // namespace httpserver
