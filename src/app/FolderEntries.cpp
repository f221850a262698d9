#include "app/FolderEntries.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <memory>

#include "app/WebRoot.h"
#include "platform/Classes.h"

namespace httpserver {

namespace {

struct TDirCloser {
  void operator()(DIR* dir) const { ::closedir(dir); }
};
using TDirHandle = std::unique_ptr<DIR, TDirCloser>;

constexpr off_t kMostReserved = 1 << 20;

}  // namespace

void VisitFolderEntries(const std::string& folderPath, const TProtectedFiles& protectedFiles, bool showHidden,
                        const TFolderEntryVisitor& visit) {
  const TDirHandle dir(::opendir(folderPath.c_str()));
  if (!dir) return;
  // The expanded name of each entry is the folder's with the entry's name after it; one text serves
  // them all. (A backslash is a separator to ExpandFileName: such a name takes the long way.)
  std::string expanded = ExpandFileName(folderPath);
  if (!expanded.ends_with('/')) expanded += '/';
  const std::size_t folderLength = expanded.size();
  const int dirFd = ::dirfd(dir.get());
  const TProtectedFiles::TSnapshot protectedNow = protectedFiles.Snapshot();
  while (const dirent* item = ::readdir(dir.get())) {
    const std::string_view name = item->d_name;
    if (name.empty() || name == "." || name == "..") continue;
    if (name.front() == '.' && !showHidden) continue;
    // Links are followed, as when the entry is requested; one that leads nowhere is left out.
    struct stat info {};
    if (::fstatat(dirFd, item->d_name, &info, 0) != 0) continue;
    if (!S_ISDIR(info.st_mode) && !S_ISREG(info.st_mode)) continue;
    expanded.resize(folderLength);
    expanded += name;
    const TFileFacts facts = FileFactsFrom(info);
    const bool covered = name.find('\\') == std::string_view::npos
                             ? protectedNow.Covers(expanded, facts)
                             : protectedNow.Covers(ExpandFileName(expanded), facts);
    if (covered) continue;
    visit(name, info, item->d_type == DT_LNK || item->d_type == DT_UNKNOWN);
  }
}

std::vector<TFolderEntry> ReadFolderEntries(const std::string& folderPath,
                                            const TProtectedFiles& protectedFiles, bool showHidden) {
  std::vector<TFolderEntry> entries;
  // Room for about as many entries as the folder's size suggests, so that a big folder is not
  // copied on every doubling; what stays unused is never touched, so it takes no memory.
  struct stat folderInfo {};
  if (::stat(folderPath.c_str(), &folderInfo) == 0 && folderInfo.st_size > 0)
    entries.reserve(static_cast<std::size_t>(std::min<off_t>(folderInfo.st_size / 16, kMostReserved)));
  VisitFolderEntries(
      folderPath, protectedFiles, showHidden,
      [&entries](std::string_view name, const struct stat& info, bool /*mayBeLink*/) {
        entries.push_back({std::string(name), S_ISDIR(info.st_mode), static_cast<std::int64_t>(info.st_size),
                           info.st_mtim.tv_sec, TFileStream::ModifiedNanoseconds(info)});
      });
  std::sort(entries.begin(), entries.end(), [](const TFolderEntry& a, const TFolderEntry& b) {
    if (a.Folder != b.Folder) return a.Folder;
    return a.Name < b.Name;
  });
  return entries;
}

std::string GmtMinuteText(std::time_t time) {
  std::tm parts{};
  if (::gmtime_r(&time, &parts) == nullptr) return {};
  char text[32];
  const std::size_t length = std::strftime(text, sizeof text, "%Y-%m-%d %H:%M", &parts);
  return std::string(text, length);
}

}  // namespace httpserver
