/*
 * Builds the plain HTML page of a folder as one string: the head, the archive links if asked for,
 * then a table with one row per entry. Each name is percent-encoded for its link and HTML-escaped
 * for its text, because the two places have different special characters.
 */
#include "app/FolderListing.h"

#include "Protocols/IdURI.h"
#include "app/ContentCoding.h"
#include "app/FolderEntries.h"
#include "app/SessionPage.h"

namespace httpserver {

namespace {

// Joins its arguments as finished HTML and escapes nothing, so callers must encode `href` and
// escape `text` first.
std::string Row(const std::string& href, const std::string& text, const std::string& size,
                const std::string& modified) {
  return "<tr><td><a href=\"" + href + "\">" + text + "</a></td><td>" + size + "</td><td>" + modified +
         "</td></tr>\n";
}

}  // namespace

std::string ArchiveLinksParagraph() {
  // Relative to the folder's own address, which ends with its slash.
  return "<p class=\"archives\"><a href=\"?download=zip\">Download as .zip</a> "
         "<a href=\"?download=tar\">Download as .tar</a></p>\n";
}

std::string FolderListingPage(const std::string& folderPath, std::string_view documentPath,
                              const TProtectedFiles& protectedFiles, bool showHidden, bool archiveLinks) {
  const std::string title = "Index of " + HtmlEscape(documentPath);
  std::string page = "<!DOCTYPE html>\n<html>\n<head>\n<meta charset=\"utf-8\">\n<title>" + title +
                     "</title>\n</head>\n<body>\n<h1>" + title + "</h1>\n";
  if (archiveLinks) page += ArchiveLinksParagraph();
  page += "<table>\n<tr><th>Name</th><th>Size</th><th>Modified (GMT)</th></tr>\n";
  // The root has no parent to link to.
  if (documentPath != "/") page += Row("../", "../", "", "");
  for (const TFolderEntry& entry :
       WithoutPrecompressedSiblings(ReadFolderEntries(folderPath, protectedFiles, showHidden))) {
    // Goes on the link as well as the text: relative links in the opened folder's page resolve
    // below that folder only when its address ends with a slash.
    const std::string slash = entry.Folder ? "/" : "";
    const std::string size = entry.Folder ? "" : std::to_string(entry.Size);
    page += Row(PercentEncode(entry.Name, kUnreservedMarks) + slash, HtmlEscape(entry.Name) + slash, size,
                GmtMinuteText(entry.Modified));
  }
  page += "</table>\n</body>\n</html>\n";
  return page;
}

}  // namespace httpserver
