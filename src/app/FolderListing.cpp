#include "app/FolderListing.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <ctime>
#include <memory>

#include "app/SessionPage.h"
#include "app/WebRoot.h"

namespace httpserver {

namespace {

struct TListedEntry {
  std::string Name;
  bool Folder = false;
  std::int64_t Size = 0;
  std::time_t Modified = 0;
};

struct TDirCloser {
  void operator()(DIR* dir) const { ::closedir(dir); }
};
using TDirHandle = std::unique_ptr<DIR, TDirCloser>;

/// The folder's visible entries, folders first, then files, each group in byte order of the names.
std::vector<TListedEntry> ReadEntries(const std::string& folderPath, const TProtectedFiles& protectedFiles,
                                      bool showHidden) {
  std::vector<TListedEntry> entries;
  const TDirHandle dir(::opendir(folderPath.c_str()));
  if (!dir) return entries;
  const std::string folder = ExpandFileName(folderPath);
  const int dirFd = ::dirfd(dir.get());
  while (const dirent* item = ::readdir(dir.get())) {
    const std::string name = item->d_name;
    if (name.empty() || name == "." || name == "..") continue;
    if (name.front() == '.' && !showHidden) continue;
    // Links are followed, as when the entry is requested; one that leads nowhere is left out.
    struct stat info {};
    if (::fstatat(dirFd, name.c_str(), &info, 0) != 0) continue;
    const bool isFolder = S_ISDIR(info.st_mode);
    if (!isFolder && !S_ISREG(info.st_mode)) continue;
    if (protectedFiles.Covers(ExpandFileName(folder + "/" + name), FileFactsFrom(info))) continue;
    entries.push_back({name, isFolder, static_cast<std::int64_t>(info.st_size), info.st_mtim.tv_sec});
  }
  std::sort(entries.begin(), entries.end(), [](const TListedEntry& a, const TListedEntry& b) {
    if (a.Folder != b.Folder) return a.Folder;
    return a.Name < b.Name;
  });
  return entries;
}

/// Every byte but the unreserved characters as %XX: safe in an attribute and as one path segment.
std::string PercentEncoded(std::string_view name) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string result;
  result.reserve(name.size());
  for (const char c : name) {
    const auto byte = static_cast<unsigned char>(c);
    if ((byte >= 'A' && byte <= 'Z') || (byte >= 'a' && byte <= 'z') || (byte >= '0' && byte <= '9') ||
        byte == '-' || byte == '.' || byte == '_' || byte == '~') {
      result += c;
    } else {
      result += '%';
      result += kHex[byte >> 4];
      result += kHex[byte & 0x0F];
    }
  }
  return result;
}

std::string GmtText(std::time_t time) {
  std::tm parts{};
  if (::gmtime_r(&time, &parts) == nullptr) return {};
  char text[32];
  const std::size_t length = std::strftime(text, sizeof text, "%Y-%m-%d %H:%M", &parts);
  return std::string(text, length);
}

std::string Row(const std::string& href, const std::string& text, const std::string& size,
                const std::string& modified) {
  return "<tr><td><a href=\"" + href + "\">" + text + "</a></td><td>" + size + "</td><td>" + modified +
         "</td></tr>\n";
}

}  // namespace

std::string FolderListingPage(const std::string& folderPath, std::string_view documentPath,
                              const TProtectedFiles& protectedFiles, bool showHidden) {
  const std::string title = "Index of " + HtmlEscape(documentPath);
  std::string page = "<!DOCTYPE html>\n<html>\n<head>\n<meta charset=\"utf-8\">\n<title>" + title +
                     "</title>\n</head>\n<body>\n<h1>" + title +
                     "</h1>\n<table>\n<tr><th>Name</th><th>Size</th><th>Modified (GMT)</th></tr>\n";
  if (documentPath != "/") page += Row("../", "../", "", "");
  for (const TListedEntry& entry : ReadEntries(folderPath, protectedFiles, showHidden)) {
    const std::string slash = entry.Folder ? "/" : "";
    const std::string size = entry.Folder ? "" : std::to_string(entry.Size);
    page += Row(PercentEncoded(entry.Name) + slash, HtmlEscape(entry.Name) + slash, size,
                GmtText(entry.Modified));
  }
  page += "</table>\n</body>\n</html>\n";
  return page;
}

}  // namespace httpserver
