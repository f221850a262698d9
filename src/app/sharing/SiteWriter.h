// The one component that changes files under the shared folder: uploads, new folders, removals, moves
// and copies, each resolved strictly below the web root and safe on its own against any path.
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
#include "app/sharing/TreeFacts.h"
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
  /// True (with WebDAV): the last name of a path may be one a Mac's Finder writes (".DS_Store",
  /// "._name") despite its dot.
  bool FinderFiles = false;
};

enum class TEntryKind { Missing, File, Folder, Other };

struct TEntryFacts {
  TEntryKind Kind = TEntryKind::Missing;
  std::int64_t Size = 0;
  std::int64_t ModifiedNanoseconds = 0;  // since the epoch
};

/// What a copy did: whether something at the target was replaced, and the relative paths below the
/// target that could not be copied (an empty list: everything was).
struct TCopyResult {
  bool Replaced = false;
  std::vector<std::string> Failed;
};

/// Every change to the shared folder goes through here. Paths are relative to the web root
/// ("inbox/photo.jpg"; "" is the root itself), segments joined by single slashes, each one a name
/// NameProblem accepts; anything else is refused (400) before the disk is touched. Names are opened
/// below a descriptor of the root held for the writer's life: with openat2(RESOLVE_BENEATH |
/// RESOLVE_NO_MAGICLINKS), so links on the way are followed only while they stay below the root, or,
/// where the kernel lacks openat2, one segment at a time refusing every link. A final name is never
/// followed: files are linked in with linkat or renamed in, and neither follows a link at the new
/// name, so a link there (dangling or not) is a taken name for New and FreeName, and Replace replaces
/// the link itself, never the file it points to. Protected files are asked by their name under the root and
/// by the name links resolve them to, so a link to a folder cannot reach one by another path.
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

  /// Renames `from` to `to` (neither the root: 403); a folder moves in one step with all it holds, and
  /// extended attributes (dead properties) go along. `overwrite` false: 412 when `to` exists, decided by
  /// the rename itself (RENAME_NOREPLACE). `overwrite` true: a file replaces a file atomically; any
  /// other existing `to` is removed first (a folder with all it holds, links never followed), then the
  /// rename. Answers whether something was replaced. 404 when `from` is missing, 409 when `to`'s
  /// parent is; 403 for a protected name at either end, a folder holding a protected file (at either
  /// end: nothing is removed then), a folder into itself, a target holding the source, the same entry
  /// at both ends, a link out of the root on either path, and a target on another file system.
  bool Move(std::string_view from, std::string_view to, bool overwrite);

  /// Copies `from` to `to`: a file with its bytes and user.* attributes (the dead properties), into an
  /// unnamed file linked in when whole, under MaxUploadSize (413) and the free-space floor (507); a
  /// folder with its attributes, and with everything below it when `infinite`. `overwrite` as for
  /// Move (a file over a file is replaced atomically). `from` is read as GET would serve it: links
  /// are followed while they stay beneath the root (copied as what they point to); below `from`, a
  /// link that leads out of the root (or any link, where the kernel lacks openat2), a folder entered
  /// before (a loop, or a second way to the same folder), anything but files and folders, names the
  /// writer never writes (hidden ones too), protected files, a file over MaxUploadSize and anything
  /// deeper than kMaxRemovalDepth are not copied and are listed in Failed by their target path. When
  /// the floor or the disk stops a copy, what it made is removed again and 507 raised. Refusals of
  /// the whole as for Move (404, 409, 412, 403), and 403 for a source other than a file or folder.
  TCopyResult Copy(std::string_view from, std::string_view to, bool infinite, bool overwrite);

  /// Opens the file or folder at `relativePath` for its extended attributes (O_RDONLY, never a device
  /// or FIFO opened for more than that): links on the way are followed only beneath the root, a link at
  /// the final name never. Answers an invalid descriptor when the name is a link (or, for the walk
  /// without openat2, goes through one) or is neither file nor folder: such names hold no properties.
  /// 400 for a bad path, 404 when missing, 403 for a protected file or a link out of the root.
  TDescriptor OpenForAttributes(std::string_view relativePath) const;
  /// Opens the folder at `relativePath` for the attributes of its members (ReadMemberDeadProperties):
  /// links on the way and at the final name are followed beneath the root, as on the way to a member.
  /// Answers an invalid descriptor when the name is not a folder (or, for the walk without openat2,
  /// goes through a link); refusals as OpenForAttributes.
  TDescriptor OpenFolderForMembers(std::string_view relativePath) const;

  /// Bytes that may still be written in that folder's file system before the free-space floor;
  /// 404 when the folder is missing.
  std::int64_t SpaceLeft(std::string_view relativeFolder) const;

 private:
  friend class TPendingFile;

  // An entry named by a change: the folder holding it, opened, and its name there.
  struct TNamedEntry {
    TOpenFolder Folder;
    std::string Name;
    std::string RelativePath;
  };
  // Refuses the root (403: `rootRefusal`) and protected names (403: `refusal`); a missing folder on the
  // way is `missingStatus` (404 for what must exist, 409 for where something is to be made).
  TNamedEntry OpenHolder(std::string_view relativePath, int missingStatus, const char* rootRefusal,
                         const char* refusal) const;
  // O_RDONLY without blocking on a FIFO or taking a terminal; `followFinalLink` false adds O_NOFOLLOW.
  TOpened OpenReadable(std::string_view relativePath, bool followFinalLink) const;
  TFileIdentity RootIdentity() const;
  bool HoldsProtected(const TNamedEntry& folder) const;
  // Removes what an overwriting move or copy replaces; 403 when anything of it stays.
  void RemoveForReplacement(const TNamedEntry& entry, bool folder) const;
  std::unique_ptr<TPendingFile> CopyFileInto(int source, std::int64_t size, TOpenFolder folder,
                                             const std::string& name, TCreateMode mode);
  // Copies what the open folder `source` holds into `target`, adding what failed to `failed`; raises
  // only EWriteRefused(507), when nothing more fits.
  void CopyTree(TDescriptor source, const std::string& sourcePath, const std::string& sourceName,
                TOpenFolder target, std::vector<std::string>& failed);

  TOpened Open(std::string_view relativePath, int flags) const;
  // The folder holding the last segment: `parents` are the segments before it.
  TOpenFolder OpenParent(const std::vector<std::string>& parents, bool makeParents,
                         std::int64_t announcedLength) const;
  std::string AbsoluteName(std::string_view relativePath) const;
  bool IsProtectedNamed(const std::string& relativePath, const std::string& currentName) const;
  bool IsProtectedIn(const TOpenFolder& folder, std::string_view name) const;
  void CheckRoom(int fd, std::int64_t announcedLength) const;

  // Folders are made 0755 less umask.
  static constexpr unsigned kNewFolderMode = 0755;

  TWriterSettings settings_;
  TDescriptor root_;
  TBeneathMethod method_ = TBeneathMethod::Kernel;
};

}  // namespace httpserver
