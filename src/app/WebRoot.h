// Mapping of request paths onto files under the web root, and the files that are never served.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <mutex>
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
/// The same test for two names that are expanded already.
bool IsInsideFolder(std::string_view name, std::string_view root);

/// The web root that the WEBROOT value names: an absolute path as it stands, anything else appended to
/// `homePath` (the home folder with its trailing slash).
std::string WebRootFromSetting(std::string_view homePath, std::string_view value);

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
/// What a look-up that succeeded found.
TFileFacts FileFactsFrom(const struct stat& info);

/// The configuration and key files that are never served, whatever name reaches them: the same
/// expanded name, or the same file through another name (a link). Their identities are looked up
/// when the set is made and again when asked after `refreshInterval`, so that a file made or
/// replaced while the server runs is known within that time without a look per request. Safe to
/// use from any thread.
class TProtectedFiles {
 public:
  TProtectedFiles() = default;
  explicit TProtectedFiles(const std::vector<std::string>& fileNames,
                           std::chrono::milliseconds refreshInterval = std::chrono::seconds(1));
  /// Copies and moves are for setting up, while no other thread changes either set.
  TProtectedFiles(const TProtectedFiles& other);
  TProtectedFiles(TProtectedFiles&& other) noexcept;
  TProtectedFiles& operator=(TProtectedFiles&& other) noexcept;

  /// True when `expandedName`, whose look-up found `facts`, is one of the files.
  bool Covers(const std::string& expandedName, const TFileFacts& facts) const;
  /// The same for any name, looked up here.
  bool Covers(const std::string& fileName) const;

 private:
  struct TIdentity {
    bool Exists = false;
    dev_t Device = 0;
    ino_t Inode = 0;
  };

 public:
  /// The files as they are at one moment, for many questions in a row (the entries of a folder)
  /// without the set's lock and a look at the clock for each. Valid while the set lives.
  class TSnapshot {
   public:
    /// As TProtectedFiles::Covers.
    bool Covers(const std::string& expandedName, const TFileFacts& facts) const;

   private:
    friend class TProtectedFiles;
    const std::vector<std::string>* names_ = nullptr;
    std::vector<TIdentity> identities_;
  };
  TSnapshot Snapshot() const;

 private:
  static bool Matches(const std::vector<std::string>& names, const std::vector<TIdentity>& identities,
                      const std::string& expandedName, const TFileFacts& facts);
  /// The identities, looked up again first when they are older than the refresh interval; under lock_.
  const std::vector<TIdentity>& CurrentIdentities() const;
  std::vector<TIdentity> LookUp() const;

  std::vector<std::string> names_;  // expanded
  std::chrono::milliseconds refreshInterval_{0};
  mutable std::mutex lock_;
  mutable std::vector<TIdentity> identities_;
  mutable std::chrono::steady_clock::time_point lookedUp_;
};

/// A regular file (after following links) exists under `fileName`.
bool FileExists(const std::string& fileName);
/// A folder exists under `fileName`.
bool DirectoryExists(const std::string& fileName);

}  // namespace httpserver
