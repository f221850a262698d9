// The members of a folder archive: what a GET could serve below the folder, walked from the disk.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "app/ArchiveLayout.h"

namespace httpserver {

class TProtectedFiles;

/// What the walk leaves out, by the rules GET and the listings follow.
struct TArchiveWalkRules {
  /// Never included, whatever name reaches them.
  const TProtectedFiles* ProtectedFiles = nullptr;
  /// Names starting with a dot are included.
  bool ShowHidden = false;
  /// Whether the entry at this path below the web root ("/a/b") may be read; unset: all may.
  std::function<bool(const std::string& below)> MayRead;
};

/// Every file and folder below `folderPath` (a folder; `below` is its path below the web root, "/"
/// for the root), as members named `topName` + "/" + their path, the folder itself first as
/// `topName`. Links are followed as GET follows them; a folder reached a second time (by device and
/// inode, through a link or a loop) is left out, and so are entries that are neither files nor
/// folders, links that lead nowhere, hidden names unless shown, protected files and what may not be
/// read. Each folder's entries come in byte order of their names, depth first. Runs on the
/// connection's thread; walks without recursion, so any depth fits its stack.
std::vector<TArchiveMember> CollectArchiveMembers(const std::string& folderPath, const std::string& below,
                                                  const std::string& topName, const TArchiveWalkRules& rules);

}  // namespace httpserver
