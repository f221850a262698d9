// The pages that show a folder's entries, for folders without an index.html when listings are on: the
// plain listing, and the listing with upload controls when uploads are on.
#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace httpserver {

class TProtectedFiles;

/// The HTML page listing the folder `folderPath` (a folder under the web root) as the document path
/// `documentPath` (which ends with "/"). Protected files are left out, and so are names starting with
/// a dot unless `showHidden`. With `archiveLinks` the page offers the folder as a zip and a tar. Runs
/// on the connection's thread.
std::string FolderListingPage(const std::string& folderPath, std::string_view documentPath,
                              const TProtectedFiles& protectedFiles, bool showHidden = false,
                              bool archiveLinks = false);

/// The links that download the folder shown as one archive, a paragraph of both pages.
std::string ArchiveLinksParagraph();

/// What the visitor may do in the folder shown, for the page with upload controls.
struct TListingControls {
  /// r: the entries are listed (false: a drop box, an upload page without its contents).
  bool ShowEntries = true;
  /// w: file picker (several files), folder picker, drop zone, "New folder".
  bool CanAdd = false;
  /// d: a "Delete" button per entry and the "Replace existing files" box.
  bool CanDelete = false;
  /// Whether one entry (name, is a folder) is shown; unset: all visible entries.
  std::function<bool(const std::string& name, bool folder)> ShowEntry;
  /// The folder is offered as a zip and a tar (shown only with the entries).
  bool ArchiveLinks = false;
};

/// The listing page with upload controls (used when uploads are on). Same entries, order, escaping
/// and hidden/protected rules as FolderListingPage. Its forms post multipart bodies to the folder
/// itself; its script and style sheet come from kUploadAssetPrefix (UploadPageAssets.h), so it needs
/// kUploadPagePolicy instead of the policy of the other generated pages. Runs on the connection's
/// thread.
std::string UploadFolderPage(const std::string& folderPath, std::string_view documentPath,
                             const TProtectedFiles& protectedFiles, bool showHidden,
                             const TListingControls& controls);

}  // namespace httpserver
