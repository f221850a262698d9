// Mapping of request paths onto files under the web root, and the files that are never served.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace httpserver {

/// `path` as an absolute path in normal form: slash and backslash both separate, repeated separators
/// merge, "." and ".." segments are resolved, no trailing separator (except for "/" itself). A
/// relative path is taken from the current folder. Purely textual: links are not followed.
std::string ExpandFileName(std::string_view path);

/// True when `fileName` (expanded) is the web root or lies below it. The web root is expanded the same
/// way first; the comparison is exact (Linux file names are case-sensitive) and a name that merely
/// begins with the root's text ("/srv/www2" for "/srv/www") is outside.
bool IsInsideWebRoot(std::string_view fileName, std::string_view webRoot);

/// The expanded file name of `documentPath` under `webRoot`: both texts joined as they are.
std::string MapDocumentPath(std::string_view webRoot, std::string_view documentPath);

/// What one look at a name (links followed) found.
struct TFileFacts {
  bool Exists = false;
  bool Regular = false;
  bool Directory = false;
  dev_t Device = 0;
  ino_t Inode = 0;
  std::int64_t Size = 0;
};

/// Looks `fileName` up once; a name with a NUL byte names nothing.
TFileFacts FileFactsOf(const std::string& fileName);

/// True when `fileName` is one of `protectedFiles` (configuration and key files): the same expanded
/// name, or the same file reached through another name (a link).
bool IsProtectedFile(const std::string& fileName, const std::vector<std::string>& protectedFiles);
/// The same, for a file already looked up (`facts` of `fileName`).
bool IsProtectedFile(const std::string& fileName, const TFileFacts& facts,
                     const std::vector<std::string>& protectedFiles);

/// A regular file (after following links) exists under `fileName`.
bool FileExists(const std::string& fileName);
/// A folder exists under `fileName`.
bool DirectoryExists(const std::string& fileName);

}  // namespace httpserver
