// Removing a folder with everything it holds, without following a link and without deep recursion.
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace httpserver {

/// How many folders deep a removal goes; what lies deeper stays (and is reported).
inline constexpr std::size_t kMaxRemovalDepth = 256;

/// Says whether an entry must stay, given its path relative to the web root and its current absolute
/// name ("" when unknown).
using TKeepEntry = std::function<bool(const std::string& relativePath, const std::string& currentName)>;

/// Removes the folder `name` in the open folder `parent`, with all it holds. Links are removed, never
/// followed; entries `keep` names stay, and so do the folders holding them. `relativePath` and
/// `currentName` name the folder itself. Answers the relative paths that could not be removed; a
/// folder that stayed only because something inside it did is not listed again (its entry is).
std::vector<std::string> RemoveFolderTree(int parent, const std::string& name,
                                          const std::string& relativePath, const std::string& currentName,
                                          const TKeepEntry& keep);

}  // namespace httpserver
