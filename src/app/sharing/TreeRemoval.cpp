#include "app/sharing/TreeRemoval.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

namespace httpserver {

namespace {

struct TCloseFolder {
  void operator()(DIR* folder) const { ::closedir(folder); }
};
using TFolderReader = std::unique_ptr<DIR, TCloseFolder>;

// One open folder of the walk. The walk keeps these in a vector rather than on the call stack, so a
// deep tree costs heap, not the connection thread's small stack.
struct TLevel {
  TFolderReader Reader;
  std::string Name;          // in the level above
  std::string RelativePath;  // from the web root
  std::string CurrentName;   // absolute, "" when unknown
  bool KeptSome = false;     // something inside stayed, so this folder cannot go
};

TFolderReader OpenFolder(int parent, const char* name) {
  const int fd = ::openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return nullptr;
  DIR* reader = ::fdopendir(fd);
  if (reader == nullptr) ::close(fd);
  return TFolderReader(reader);
}

}  // namespace

std::vector<std::string> RemoveFolderTree(int parent, const std::string& name,
                                          const std::string& relativePath, const std::string& currentName,
                                          const TKeepEntry& keep) {
  std::vector<std::string> stayed;
  std::vector<TLevel> levels;
  TFolderReader top = OpenFolder(parent, name.c_str());
  if (!top) return {relativePath};
  levels.push_back(TLevel{std::move(top), name, relativePath, currentName});

  while (!levels.empty()) {
    const int folderFd = ::dirfd(levels.back().Reader.get());
    const dirent* entry = ::readdir(levels.back().Reader.get());
    if (entry == nullptr) {
      // Everything below was handled: the folder itself goes now, from the level above.
      TLevel done = std::move(levels.back());
      levels.pop_back();
      done.Reader.reset();
      const int above = levels.empty() ? parent : ::dirfd(levels.back().Reader.get());
      if (::unlinkat(above, done.Name.c_str(), AT_REMOVEDIR) != 0) {
        const bool heldByKept = done.KeptSome && (errno == ENOTEMPTY || errno == EEXIST);
        if (!heldByKept) stayed.push_back(done.RelativePath);
        if (!levels.empty()) levels.back().KeptSome = true;
      }
      continue;
    }
    const char* entryName = entry->d_name;
    if (std::strcmp(entryName, ".") == 0 || std::strcmp(entryName, "..") == 0) continue;

    TLevel& level = levels.back();
    std::string childPath = level.RelativePath + "/" + entryName;
    std::string childName = level.CurrentName.empty() ? std::string() : level.CurrentName + "/" + entryName;
    auto stay = [&] {
      stayed.push_back(childPath);
      level.KeptSome = true;
    };
    if (keep(childPath, childName)) {
      stay();
      continue;
    }
    struct stat info {};
    if (::fstatat(folderFd, entryName, &info, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno != ENOENT) stay();
      continue;
    }
    if (!S_ISDIR(info.st_mode)) {
      if (::unlinkat(folderFd, entryName, 0) != 0 && errno != ENOENT) stay();
      continue;
    }
    if (levels.size() >= kMaxRemovalDepth) {
      stay();
      continue;
    }
    TFolderReader child = OpenFolder(folderFd, entryName);
    if (!child) {
      if (errno != ENOENT) stay();
      continue;
    }
    // `level` is not used past this point: the push may move it.
    levels.push_back(TLevel{std::move(child), entryName, std::move(childPath), std::move(childName)});
  }
  return stayed;
}

}  // namespace httpserver
