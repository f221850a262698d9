// What a folder tree holds and where a folder lies, told without following a link.
#pragma once

#include <sys/stat.h>

#include <string>

#include "app/sharing/TreeRemoval.h"

namespace httpserver {

/// A file's identity: its device and inode.
struct TFileIdentity {
  dev_t Device = 0;
  ino_t Inode = 0;
  bool operator==(const TFileIdentity&) const = default;
  auto operator<=>(const TFileIdentity&) const = default;
};

inline TFileIdentity IdentityOf(const struct stat& info) {
  return {info.st_dev, info.st_ino};
}

/// True when the folder open under `folder` is `ancestor` or lies anywhere below it, told by climbing
/// ".." up to `top` (the web root) or the top of the file system. When the climb cannot be finished it
/// answers true, so that a caller refusing a move into itself refuses rather than guesses.
bool FolderLiesWithin(int folder, const TFileIdentity& ancestor, const TFileIdentity& top);

/// True when some entry below the folder `name` in the open folder `parent` is one that `match` names
/// (given its path relative to the web root and its current absolute name, "" when unknown); links are
/// asked about, never followed. A tree deeper than kMaxRemovalDepth, or a folder that cannot be read,
/// answers true too: what could not be searched may hold anything.
bool TreeHolds(int parent, const std::string& name, const std::string& relativePath,
               const std::string& currentName, const TKeepEntry& match);

}  // namespace httpserver
