// The one component that changes files under the shared folder: uploads, new folders and removals,
// each resolved strictly below the web root and safe on its own against any path.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "app/sharing/BeneathRoot.h"
#include "app/sharing/PendingFile.h"
#include "app/sharing/SiteNames.h"
#include "app/sharing/TreeRemoval.h"
#include "app/sharing/WriteRefused.h"

namespace httpserver {

struct TWriterSettings {
  std::string WebRoot;             // absolute folder
  std::int64_t MaxUploadSize = 0;  // bytes per file, 0 = none -> 413 past it
  std::int64_t MinFreeSpace = -1;  // bytes kept free on the file system; -1 = default:
                                   // min(1% of the file system's size, 256 MiB) -> 507 past it
  /// True for files that may never be written or removed whatever their name (the server's own
  /// configuration and key files); called with the absolute name (web root + "/" + relative path),
  /// and again with the name the file has with links resolved when that differs.
  std::function<bool(const std::string& absoluteName)> IsProtected;
  /// False: files are always received under a hidden temporary name, as on file systems without
  /// O_TMPFILE (where that fallback is taken by itself).
  bool UnnamedFiles = true;
  /// False: paths are resolved by the segment walk that kernels without openat2 get (every link
  /// refused), instead of openat2.
  bool KernelResolution = true;
};

enum class TEntryKind { Missing, File, Folder, Other };

struct TEntryFacts {
  TEntryKind Kind = TEntryKind::Missing;
  std::int64_t Size = 0;
  std::int64_t ModifiedNanoseconds = 0;  // since the epoch
};

/// Every change to the shared folder goes through here. Paths are relative to the web root
/// ("inbox/photo.jpg"; "" is the root itself), segments joined by single slashes, each one a name
/// NameProblem accepts; anything else is refused (400) before the disk is touched. Names are opened
/// below a descriptor of the root held for the writer's life: with openat2(RESOLVE_BENEATH |
/// RESOLVE_NO_MAGICLINKS), so links on the way are followed only while they stay below the root, or,
/// where the kernel lacks openat2, one segment at a time refusing every link. A final name is never
/// followed: files are linked in with linkat or renamed in, and neither follows a link at the new
/// name, so a link there (dangling or not) is a taken name for New and FreeName, and Replace replaces
/// the link itself, never the file it points to. Protected files are asked by their name under the root and by the name links resolve
/// them to, so a link to a folder cannot reach one by another path.
///
/// One writer serves every connection thread at once; it keeps no state besides the root.
class TSiteWriter {
 public:
  /// Opens the web root (O_PATH|O_DIRECTORY), kept for life; raises EFOpenError when it is missing or
  /// not an absolute path.
  explicit TSiteWriter(TWriterSettings settings);
  TSiteWriter(const TSiteWriter&) = delete;
  TSiteWriter& operator=(const TSiteWriter&) = delete;

  const TWriterSettings& Settings() const { return settings_; }

  /// What is at the relative path now (links followed only beneath the root). Missing for anything
  /// that cannot be resolved beneath the root, and for a path no change could name.
  TEntryFacts Look(std::string_view relativePath) const;

  /// Starts receiving a file. `announcedLength` (-1 unknown) is checked against MaxUploadSize (413)
  /// and the free-space floor (507) before anything is created. `makeParents`: missing folders on the
  /// way are made (a browser's folder upload; they stay if the file is dropped, since another upload
  /// may be on its way into them); otherwise a missing parent is 409. A name problem is 400, a
  /// protected file 403, a link on the way leading out of the root 403, a folder at that name 409
  /// (New and Replace; for FreeName it is a taken name like any other). New is refused with 412 here
  /// already when the name exists, so that no body is received in vain (and again at Commit).
  std::unique_ptr<TPendingFile> BeginFile(std::string_view relativePath, TCreateMode mode, bool makeParents,
                                          std::int64_t announcedLength);

  /// Makes a folder (0755 less umask): 405 when the name exists, 409 when the parent is missing,
  /// 400/403 as above.
  void MakeFolder(std::string_view relativePath, bool makeParents = false);

  /// Removes a file, or a folder with all it holds; symbolic links are removed, never followed; the
  /// web root itself is refused (403); a missing name 404; a protected file named itself 403.
  /// Protected files inside a folder are never removed (they and the folders holding them stay), nor
  /// is anything deeper than kMaxRemovalDepth folders. Answers the relative paths that could not be
  /// removed (empty: all gone); a folder that stayed only for what it still holds is not listed.
  std::vector<std::string> Remove(std::string_view relativePath);

  /// Bytes that may still be written in that folder's file system before the free-space floor;
  /// 404 when the folder is missing.
  std::int64_t SpaceLeft(std::string_view relativeFolder) const;

 private:
  friend class TPendingFile;

  TOpened Open(std::string_view relativePath, int flags) const;
  // The folder holding the last segment: `parents` are the segments before it.
  TOpenFolder OpenParent(const std::vector<std::string>& parents, bool makeParents,
                         std::int64_t announcedLength) const;
  std::string AbsoluteName(std::string_view relativePath) const;
  bool IsProtectedNamed(const std::string& relativePath, const std::string& currentName) const;
  bool IsProtectedIn(const TOpenFolder& folder, std::string_view name) const;
  void CheckRoom(int fd, std::int64_t announcedLength) const;

  TWriterSettings settings_;
  TDescriptor root_;
  TBeneathMethod method_ = TBeneathMethod::Kernel;
};

}  // namespace httpserver
