// The folder page with upload controls. Every control is a plain form that works without the script;
// upload.js only adds drag and drop, progress and cancelling on top of the same requests.
#include "Protocols/IdURI.h"
#include "app/ContentCoding.h"
#include "app/FolderEntries.h"
#include "app/FolderListing.h"
#include "app/SessionPage.h"
#include "app/UploadPageAssets.h"

namespace httpserver {

namespace {

// FindUploadPageAsset strips the same prefix and looks up the rest, so a name passed here must be
// in its table or the link finds nothing.
std::string AssetPath(std::string_view name) {
  return std::string(kUploadAssetPrefix) + std::string(name);
}

// Inserts the title as it is, so the caller must have escaped it. The script is deferred: it runs
// once the page is parsed, when its lookups by id can find the forms and the table.
std::string Head(const std::string& title) {
  return "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n"
         "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n<title>" +
         title + "</title>\n<link rel=\"stylesheet\" href=\"" + AssetPath("upload.css") +
         "\">\n<script src=\"" + AssetPath("upload.js") + "\" defer></script>\n</head>\n";
}

// The fields go in the order the server reads them: "replace" must come before the files it governs.
std::string UploadForms(const TListingControls& controls) {
  // The ids are what upload.js looks up, so renaming one here switches off that part of the
  // script. The drop hint starts hidden and the script reveals it, because the folder drops it
  // promises need the script.
  std::string html =
      "<form id=\"upload-form\" class=\"upload\" method=\"post\" enctype=\"multipart/form-data\">\n"
      "<label id=\"drop-zone\" class=\"drop-zone\" for=\"upload-files\"><span>Choose files to upload"
      "<span class=\"drop-hint\" hidden> or drop files and folders here</span></span></label>\n";
  // Replacing destroys the old file, so it is offered only with the right to delete. Without the
  // box the script finds no "replace" input and sends no such field.
  if (controls.CanDelete) {
    html +=
        "<label class=\"replace\"><input type=\"checkbox\" name=\"replace\" value=\"1\"> "
        "Replace existing files</label>\n";
  }
  // Both pickers use the field name "file", so the server gets the same kind of part from either
  // one.
  html +=
      "<div class=\"pickers\">\n"
      "<label class=\"picker\">Choose files <input id=\"upload-files\" type=\"file\" name=\"file\" multiple>"
      "</label>\n"
      "<label class=\"picker\">Choose a folder <input id=\"upload-folder\" type=\"file\" name=\"file\" "
      "webkitdirectory multiple></label>\n"
      "</div>\n"
      "<button id=\"upload-submit\" class=\"primary\" type=\"submit\">Upload</button>\n"
      "<ul id=\"upload-queue\" class=\"queue\"></ul>\n"
      "</form>\n"
      "<form class=\"mkdir\" method=\"post\" enctype=\"multipart/form-data\">\n"
      "<label>Folder name <input type=\"text\" name=\"mkdir\" required maxlength=\"255\" "
      "autocomplete=\"off\">"
      "</label>\n"
      "<button type=\"submit\">New folder</button>\n"
      "</form>\n";
  return html;
}

// The name lands in two quoted attributes and must be escaped for both. The browser undoes the
// escaping, so the form posts the real name. The class "delete" is what the script's confirmation
// looks for.
std::string DeleteForm(const std::string& name) {
  const std::string escaped = HtmlEscape(name);
  return "<form class=\"delete\" method=\"post\" enctype=\"multipart/form-data\">"
         "<input type=\"hidden\" name=\"delete\" value=\"" +
         escaped + "\"><button type=\"submit\" aria-label=\"Delete " + escaped + "\">Delete</button></form>";
}

/// The cell of a row's actions: none without the right to delete, so the table keeps three columns;
/// an empty cell for the parent link, whose `name` is empty.
std::string ActionsCell(const TListingControls& controls, const std::string& name) {
  if (!controls.CanDelete) return {};
  return "<td class=\"actions\">" + (name.empty() ? std::string() : DeleteForm(name)) + "</td>";
}

// Nothing is escaped here: the caller passes an encoded href, escaped text, and an actions cell
// that is either complete with its tags or empty.
std::string Row(const std::string& href, const std::string& text, const std::string& size,
                const std::string& modified, const std::string& actionsCell) {
  return "<tr><td class=\"name\"><a href=\"" + href + "\">" + text + "</a></td><td class=\"size\">" + size +
         "</td><td class=\"modified\">" + modified + "</td>" + actionsCell + "</tr>\n";
}

// The extra heading and ActionsCell both depend on CanDelete, which keeps header and rows at the
// same number of cells. The script swaps the table by its id "entries" after uploads, so that id
// must stay.
std::string EntriesTable(const std::string& folderPath, std::string_view documentPath,
                         const TProtectedFiles& protectedFiles, bool showHidden,
                         const TListingControls& controls) {
  std::string html =
      "<table id=\"entries\" class=\"entries\">\n<tr><th>Name</th><th class=\"size\">Size</th>"
      "<th class=\"modified\">Modified (GMT)</th>" +
      std::string(controls.CanDelete ? "<th class=\"actions\"></th>" : "") + "</tr>\n";
  if (documentPath != "/") html += Row("../", "../", "", "", ActionsCell(controls, ""));
  for (const TFolderEntry& entry :
       WithoutPrecompressedSiblings(ReadFolderEntries(folderPath, protectedFiles, showHidden))) {
    // An unset ShowEntry lets every entry through. It is asked with the raw name, before any
    // encoding.
    if (controls.ShowEntry && !controls.ShowEntry(entry.Name, entry.Folder)) continue;
    const std::string slash = entry.Folder ? "/" : "";
    const std::string size = entry.Folder ? "" : std::to_string(entry.Size);
    // One name needs two encodings: a folder "my docs" links to my%20docs/ but reads my docs/. The
    // slash is added after encoding so that it stays a separator.
    html += Row(PercentEncode(entry.Name, kUnreservedMarks) + slash, HtmlEscape(entry.Name) + slash, size,
                GmtMinuteText(entry.Modified), ActionsCell(controls, entry.Name));
  }
  return html + "</table>\n";
}

}  // namespace

// Two rights act independently: CanAdd brings the forms, ShowEntries brings the table. With CanAdd
// alone the page is a drop box; with both, the forms stand above the listing. The title is escaped
// once and used for the page title and the heading.
std::string UploadFolderPage(const std::string& folderPath, std::string_view documentPath,
                             const TProtectedFiles& protectedFiles, bool showHidden,
                             const TListingControls& controls) {
  const std::string title = (controls.ShowEntries ? "Index of " : "Upload to ") + HtmlEscape(documentPath);
  std::string page = Head(title) + "<body>\n<h1>" + title + "</h1>\n";
  if (controls.CanAdd) page += UploadForms(controls);
  if (controls.ShowEntries) {
    // Offered only beside a listing, since an archive would reveal the contents that the other
    // branch withholds.
    if (controls.ArchiveLinks) page += ArchiveLinksParagraph();
    page += EntriesTable(folderPath, documentPath, protectedFiles, showHidden, controls);
  } else {
    // A drop box: the folder is not read at all, so nothing about its contents can leak.
    page += controls.CanAdd ? "<p class=\"drop-box\">Files can be dropped here; the contents of this folder "
                              "are not shown.</p>\n"
                            : "<p class=\"drop-box\">The contents of this folder are not shown.</p>\n";
  }
  page += "</body>\n</html>\n";
  return page;
}

}  // namespace httpserver
