/*
 * Answers two questions about folders through open descriptors: whether one folder lies inside
 * another, by climbing from it through "..", and whether an entry below a folder matches, by a
 * depth-first walk. A climb that cannot go on, or a subfolder that is too deep or cannot be
 * opened, answers true, so callers must read true as "possibly". The walk keeps its open folders
 * in a vector, holding one descriptor a level, and never recurses.
 */
#include "app/sharing/TreeFacts.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <vector>

#include "app/sharing/BeneathRoot.h"

namespace httpserver {

namespace {

// Deeper than any path Linux can name (PATH_MAX / 2): a climb this long has lost its way.
constexpr int kMaxClimb = 2048;

struct TCloseFolder {
  void operator()(DIR* folder) const { ::closedir(folder); }
};
using TFolderReader = std::unique_ptr<DIR, TCloseFolder>;

struct TSearchLevel {
  TFolderReader Reader;
  std::string RelativePath;
  std::string CurrentName;
};

TFolderReader OpenFolder(int parent, const char* name) {
  const int fd = ::openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return nullptr;
  DIR* reader = ::fdopendir(fd);
  // On success the stream owns the descriptor and closedir closes it; only a failed fdopendir
  // leaves it to be closed here.
  if (reader == nullptr) ::close(fd);
  return TFolderReader(reader);
}

bool IsFolderEntry(int folder, const dirent& entry) {
  // Some file systems do not fill in d_type, and only then is the extra stat paid for.
  if (entry.d_type != DT_UNKNOWN) return entry.d_type == DT_DIR;
  struct stat info {};
  return ::fstatat(folder, entry.d_name, &info, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(info.st_mode);
}

}  // namespace

bool FolderLiesWithin(int folder, const TFileIdentity& ancestor, const TFileIdentity& top) {
  // O_PATH lets the climb pass through folders the process may not list.
  TDescriptor current(::openat(folder, ".", O_PATH | O_DIRECTORY | O_CLOEXEC));
  for (int step = 0; step < kMaxClimb && current.Valid(); ++step) {
    struct stat info {};
    if (::fstat(current.Get(), &info) != 0) return true;
    const TFileIdentity here = IdentityOf(info);
    // Tested before `top`, so a folder that is both gives true.
    if (here == ancestor) return true;
    if (here == top) return false;
    TDescriptor above(::openat(current.Get(), "..", O_PATH | O_DIRECTORY | O_CLOEXEC));
    struct stat aboveInfo {};
    if (!above.Valid() || ::fstat(above.Get(), &aboveInfo) != 0) return true;
    // At the root, ".." leads back to the root itself.
    if (IdentityOf(aboveInfo) == here) return false;  // the top of the file system
    current = std::move(above);
  }
  return true;
}

bool TreeHolds(int parent, const std::string& name, const std::string& relativePath,
               const std::string& currentName, const TKeepEntry& match) {
  std::vector<TSearchLevel> levels;
  TFolderReader top = OpenFolder(parent, name.c_str());
  if (!top) return true;
  levels.push_back(TSearchLevel{std::move(top), relativePath, currentName});
  while (!levels.empty()) {
    const int folderFd = ::dirfd(levels.back().Reader.get());
    const dirent* entry = ::readdir(levels.back().Reader.get());
    if (entry == nullptr) {
      levels.pop_back();
      continue;
    }
    if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0) continue;
    const TSearchLevel& level = levels.back();
    std::string childPath = level.RelativePath + "/" + entry->d_name;
    std::string childName =
        level.CurrentName.empty() ? std::string() : level.CurrentName + "/" + entry->d_name;
    if (match(childPath, childName)) return true;
    if (!IsFolderEntry(folderFd, *entry)) continue;
    // The top folder counts as level 1, so a folder found while 256 are open is not entered.
    if (levels.size() >= kMaxRemovalDepth) return true;
    TFolderReader child = OpenFolder(folderFd, entry->d_name);
    if (!child) return true;
    // The push may move the vector's elements, so `level` must not be used after it.
    levels.push_back(TSearchLevel{std::move(child), std::move(childPath), std::move(childName)});
  }
  return false;
}

}  // namespace httpserver
